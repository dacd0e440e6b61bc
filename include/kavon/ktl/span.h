// A non-owning view of contiguous elements, like std::span, for freestanding code.
#pragma once
#include <kavon/ktl/types.h>

namespace ktl {

template <class T> class span {
public:
    constexpr span() = default;
    constexpr span(T *data, size_t size) : data_(data), size_(size) {}
    template <size_t N> constexpr span(T (&array)[N]) : data_(array), size_(N) {}

    constexpr T *data() const { return data_; }
    constexpr size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr T &operator[](size_t i) const { return data_[i]; }
    constexpr T *begin() const { return data_; }
    constexpr T *end() const { return data_ + size_; }

    // Sub-views are clamped to the view, so a bad offset yields an empty view, never a wild one.
    constexpr span subspan(size_t offset, size_t count = ~size_t{0}) const
    {
        if (offset > size_)
            return {};
        size_t left = size_ - offset;
        return span(data_ + offset, count < left ? count : left);
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace ktl
