// A value-or-error result for freestanding code (no exceptions). The error is the component's own
// convention (a negative error number, a UEFI status): one convention per component.
#pragma once
#include <kavon/ktl/utility.h>

namespace ktl {

template <class E> struct error_value {
    E value;
};
template <class E> constexpr error_value<E> error(E e) { return {e}; }

template <class T, class E = int> class [[nodiscard]] result {
public:
    constexpr result(T value) : value_(ktl::move(value)), ok_(true) {}
    constexpr result(error_value<E> e) : error_(e.value), ok_(false) {}

    constexpr bool ok() const { return ok_; }
    constexpr explicit operator bool() const { return ok_; }
    constexpr T &value() { return value_; }
    constexpr const T &value() const { return value_; }
    constexpr E error() const { return error_; }

private:
    T value_{};
    E error_{};
    bool ok_;
};

// result<void>: success or an error.
template <class E> class [[nodiscard]] result<void, E> {
public:
    constexpr result() : ok_(true) {}
    constexpr result(error_value<E> e) : error_(e.value), ok_(false) {}
    constexpr bool ok() const { return ok_; }
    constexpr explicit operator bool() const { return ok_; }
    constexpr E error() const { return error_; }

private:
    E error_{};
    bool ok_;
};

} // namespace ktl

// Early return of the error of an expression that yields a ktl::result.
#define KTRY(expr)                                                                                 \
    do {                                                                                           \
        auto ktry_result_ = (expr);                                                                \
        if (!ktry_result_.ok())                                                                    \
            return ::ktl::error(ktry_result_.error());                                             \
    } while (0)
