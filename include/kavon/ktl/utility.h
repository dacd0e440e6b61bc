// The few pieces of <utility> and <type_traits> freestanding code needs, over compiler built-ins.
#pragma once
#include <kavon/ktl/types.h>

namespace ktl {

// Recasts values for moving and forwarding by stripping the reference from a type first, and adds
// compile-time type checks, min/max, array length and power-of-two rounding, all without state.
template <class T> struct remove_reference { using type = T; };
template <class T> struct remove_reference<T &> { using type = T; };
template <class T> struct remove_reference<T &&> { using type = T; };
template <class T> using remove_reference_t = typename remove_reference<T>::type;

template <class T> constexpr remove_reference_t<T> &&move(T &&t) noexcept
{
    return static_cast<remove_reference_t<T> &&>(t);
}
// The parameter type blocks deduction, so callers must name T: X& collapses to an lvalue
// reference, plain X yields an rvalue.
template <class T> constexpr T &&forward(remove_reference_t<T> &t) noexcept
{
    return static_cast<T &&>(t);
}
template <class T> constexpr T &&forward(remove_reference_t<T> &&t) noexcept
{
    return static_cast<T &&>(t);
}

template <class T, class U> inline constexpr bool is_same_v = __is_same(T, U);
template <class T> inline constexpr bool is_trivially_copyable_v = __is_trivially_copyable(T);

// Ties return a; the result is a reference, so it must not outlive a temporary argument.
template <class T> constexpr const T &min(const T &a, const T &b) { return b < a ? b : a; }
template <class T> constexpr const T &max(const T &a, const T &b) { return a < b ? b : a; }

template <class T, size_t N> constexpr size_t size(const T (&)[N]) { return N; }

// Rounding for power-of-two alignments.
constexpr u64 align_down(u64 v, u64 a) { return v & ~(a - 1); }
// align_up(0x1001, 0x1000) is 0x2000 & ~0xfff = 0x2000; an aligned v stays unchanged, and a sum
// past 64 bits wraps.
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }
constexpr bool is_aligned(u64 v, u64 a) { return (v & (a - 1)) == 0; }

} // namespace ktl
