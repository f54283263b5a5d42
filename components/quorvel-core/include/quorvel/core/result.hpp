#pragma once
// A small result type: a value or an error, never an exception across components.
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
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

// The general error: a code that callers decide on, and a text for people that is never
// compared. Each component that has an error type of its own offers one `to_core` of it, found
// next to the type.
struct Error {
    // What went wrong, as far as any caller needs to tell.
    enum class Code : std::uint8_t {
        InvalidArgument,  // the request or its input was refused
        NotFound,         // what it names is not there
        Conflict,         // it clashes with what is there now
        Store,            // the local store could not carry it out
        Unavailable,      // an outside service or a system facility is unreachable or busy
        Denied,           // a service or the system refused this user or device
        Internal,         // anything else
    };

    Code code = Code::Internal;
    std::string message;

    Error() = default;
    Error(Code c, std::string m) : code(c), message(std::move(m)) {}

    static Error invalid_argument(std::string m) { return {Code::InvalidArgument, std::move(m)}; }
    static Error not_found(std::string m) { return {Code::NotFound, std::move(m)}; }
    static Error conflict(std::string m) { return {Code::Conflict, std::move(m)}; }
    static Error store(std::string m) { return {Code::Store, std::move(m)}; }
    static Error unavailable(std::string m) { return {Code::Unavailable, std::move(m)}; }
    static Error denied(std::string m) { return {Code::Denied, std::move(m)}; }
    static Error internal(std::string m) { return {Code::Internal, std::move(m)}; }

    // The same code with outer context in front ("could not open the store: sqlite: ...").
    Error context(std::string_view outer) const {
        return Error(code, std::string(outer) + ": " + message);
    }
    const std::string& text() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
// An error type whose component offers `to_core` for it, found next to the type.
template <class G>
concept ToCore = requires(const G& g) {
    { to_core(g) } -> std::same_as<Error>;
};
}  // namespace detail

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
    // A component's own error where the caller speaks Error: through that component's to_core.
    template <class G>
    requires(std::is_same_v<E, Error> && !std::is_constructible_v<E, G&&> && detail::ToCore<G>)
        Result(Failure<G> f)
        : v_(std::in_place_index<1>, to_core(f.error)) {}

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
    template <class G>
    requires(std::is_same_v<E, Error> && !std::is_constructible_v<E, G&&> && detail::ToCore<G>)
        Result(Failure<G> f)
        : e_(to_core(f.error)) {}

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

template <class T = void>
using Res = Result<T, Error>;

// The error of a failed result, passed up as it is, or through its component's to_core where
// the caller's result carries Error. For returning at once; the error is moved out of `r`:
//   if (!rows) return core::propagate(rows);
template <class T, class E>
Failure<E> propagate(Result<T, E>& r) {
    return Failure<E>{std::move(r).error()};
}
template <class T, class E>
Failure<E> propagate(Result<T, E>&& r) {
    return Failure<E>{std::move(r).error()};
}
template <class T, class E>
Failure<E> propagate(const Result<T, E>& r) {
    return Failure<E>{r.error()};
}

// A system error as the text every component shows: "No such file or directory (os error 2)".
inline std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace quorvel::core
