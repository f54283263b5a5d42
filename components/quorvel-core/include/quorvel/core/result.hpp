#pragma once
// A small result type: a value or an error, never an exception across components.
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvel/core/panic.hpp"

namespace quorvel::core {

template <class E>
struct Failure {
    E error;
};

// fail(e) converts to any Result<T, E> in its error state.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return Failure<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, Failure<E>>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Failure<G> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return check_value(), *std::get_if<0>(&v_); }
    const T& value() const& { return check_value(), *std::get_if<0>(&v_); }
    T&& value() && { return check_value(), std::move(*std::get_if<0>(&v_)); }
    E& error() & { return check_error(), *std::get_if<1>(&v_); }
    const E& error() const& { return check_error(), *std::get_if<1>(&v_); }
    E&& error() && { return check_error(), std::move(*std::get_if<1>(&v_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    void check_value() const {
        if (!ok()) fatal("Result::value() on an error");
    }
    void check_error() const {
        if (ok()) fatal("Result::error() on a value");
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Failure<G> f) : e_(std::move(f.error)) {}

    bool ok() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (!ok()) fatal("Result::value() on an error");
    }
    E& error() & { return check_error(), *e_; }
    const E& error() const& { return check_error(), *e_; }
    E&& error() && { return check_error(), std::move(*e_); }

  private:
    void check_error() const {
        if (ok()) fatal("Result::error() on a value");
    }
    std::optional<E> e_;
};

// The general error of code that has no error type of its own: a message, with outer context
// added in front ("could not open the store: sqlite: disk I/O error").
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    Error context(std::string_view outer) const {
        return Error(std::string(outer) + ": " + message);
    }
    const std::string& text() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Res = Result<T, Error>;

// A system error as the text every component shows: "No such file or directory (os error 2)".
inline std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace quorvel::core
