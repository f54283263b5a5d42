#pragma once
// A GoogleMock matcher for the text of an error, of any error type in the tree.
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>

namespace quorvel::core::testing {

// The text a person would read: text() (core::Error, db::DbError, json::ParseError, the rule
// engine's error), display() (platform::PlatformError, platform::HttpError), a `text` or
// `message` member, or the error itself when it is a string.
template <class E>
std::string error_text(const E& error) {
    if constexpr (requires {
                      { error.text() } -> std::convertible_to<std::string>;
                  }) {
        return error.text();
    } else if constexpr (requires {
                             { error.display() } -> std::convertible_to<std::string>;
                         }) {
        return error.display();
    } else if constexpr (requires {
                             { error.text } -> std::convertible_to<std::string>;
                         }) {
        return error.text;
    } else if constexpr (requires {
                             { error.message } -> std::convertible_to<std::string>;
                         }) {
        return error.message;
    } else {
        static_assert(std::convertible_to<const E&, std::string_view>,
                      "error_text: this error has no text");
        return std::string(std::string_view(error));
    }
}

namespace detail {

template <class R>
concept ResultLike = requires(const R& r) {
    { r.ok() } -> std::convertible_to<bool>;
    r.error();
};

class ErrorTextMatcher {
  public:
    explicit ErrorTextMatcher(::testing::Matcher<const std::string&> text)
        : text_(std::move(text)) {}

    template <class T>
    bool MatchAndExplain(const T& value, ::testing::MatchResultListener* listener) const {
        if constexpr (ResultLike<T>) {
            if (value.ok()) {
                *listener << "which holds a value, not an error";
                return false;
            }
            return match(error_text(value.error()), listener);
        } else {
            return match(error_text(value), listener);
        }
    }
    void DescribeTo(std::ostream* os) const {
        *os << "is an error whose text ";
        text_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const {
        *os << "is no error, or an error whose text ";
        text_.DescribeNegationTo(os);
    }

  private:
    bool match(const std::string& text, ::testing::MatchResultListener* listener) const {
        *listener << "whose error text is " << ::testing::PrintToString(text);
        ::testing::StringMatchResultListener inner;
        const bool matched = text_.MatchAndExplain(text, &inner);
        if (!inner.str().empty()) *listener << ", " << inner.str();
        return matched;
    }
    ::testing::Matcher<const std::string&> text_;
};

}  // namespace detail

// Matches a failed result, or an error, whose text matches `text`: a string to compare with
// or a string matcher.
//   EXPECT_THAT(store.get("k"), ErrorText(HasSubstr("not supported")));
//   EXPECT_THAT(result.error(), ErrorText("sqlite: database is locked"));
template <class M>
::testing::PolymorphicMatcher<detail::ErrorTextMatcher> ErrorText(M text) {
    return ::testing::MakePolymorphicMatcher(
        detail::ErrorTextMatcher(::testing::MatcherCast<const std::string&>(std::move(text))));
}

}  // namespace quorvel::core::testing
