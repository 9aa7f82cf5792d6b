/*
 * Carries either a success value or an error out of a function. err wraps an error in Err, and the
 * implicit constructors of Result accept a plain value or an Err, so a function can return either
 * one directly. Reading the side that is not held throws std::logic_error, so callers test ok()
 * first. Result<void, E>, also named Status, stores just an optional error.
 */
#pragma once
// A value or an error. Configuration, credential and file layers use Result<T> (error = message
// text); network and sync code uses Result<T, error::AppError>.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace util {

// The wrapper keeps errors apart from values even when both are strings: in Result<std::string> a
// bare string is the value, an Err the error.
template <class E>
struct Err {
    E value;
};

// util::err("message") or util::err(app_error): converts into any Result with that error type.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// String literals pick this overload over the template, so the error owns its text; the template
// would decay the literal to a const char*.
inline Err<std::string> err(const char* e) { return Err<std::string>{e}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    // Alternatives are chosen by index, 0 for the value and 1 for the error, because T and E may
    // be the same type.
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    // Lets the value be moved out of an expiring Result. The variant stays at index 0, so ok()
    // remains true afterwards.
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& {
        if (ok()) throw std::logic_error("Result holds a value, not an error");
        return std::get<1>(v_);
    }
    E&& error() && {
        if (ok()) throw std::logic_error("Result holds a value, not an error");
        return std::get<1>(std::move(v_));
    }
    template <class U>
    T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

private:
    void check() const {
        if (!ok()) throw std::logic_error("Result holds an error, not a value");
    }
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // No error held means success, so a default-constructed result is a success.
    Result() = default;
    Result(Unit) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
    Result(Err<E2> e) : e_(std::in_place, E(std::move(e.value))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& {
        if (ok()) throw std::logic_error("Result holds a value, not an error");
        return *e_;
    }
    E&& error() && {
        if (ok()) throw std::logic_error("Result holds a value, not an error");
        return std::move(*e_);
    }

private:
    std::optional<E> e_;
};

template <class E = std::string>
using Status = Result<void, E>;

}  // namespace util
