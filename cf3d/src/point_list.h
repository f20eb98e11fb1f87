// Lists of the points of a polygon (barycentric weights, positions, or walk
// corners carrying both) that keep the polygons of a triangle walk in inline
// storage: a triangle clipped by the six planes of a cell has at most 9
// corners, so no walk allocates. Only a polygon grown past the inline room by
// rounding moves to the heap, and keeps that storage for the rest of the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kel/types.h"

namespace kel {

template <typename E>
class SmallList {
public:
    static constexpr uint32_t inline_capacity = 16;

    SmallList() = default;
    SmallList(std::initializer_list<E> points) {
        for (const E& p : points)
            push_back(p);
    }
    SmallList(const SmallList& other) { assign(other); }
    SmallList& operator=(const SmallList& other) {
        if (this != &other)
            assign(other);
        return *this;
    }
    ~SmallList() {
        if (data_ != inline_)
            delete[] data_;
    }

    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void push_back(const E& p) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        data_[size_++] = p;
    }
    /// Room for `count` points, to be written through the returned pointer and
    /// then published with set_size: the loops that fill a list know a bound
    /// of its size and skip a capacity check per point.
    E* prepare(size_t count) {
        while (capacity_ < count) [[unlikely]]
            grow();
        return data_;
    }
    /// The size after writing through prepare's pointer (at most its count).
    void set_size(size_t size) { size_ = uint32_t(size); }
    /// Replaces the contents by a copy of `other`'s.
    void assign(const SmallList& other) {
        clear();
        for (const E& p : other)
            push_back(p);
    }

    bool operator==(const SmallList& other) const {
        return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }

    const E& operator[](size_t i) const { return data_[i]; }
    E& operator[](size_t i) { return data_[i]; }
    const E* begin() const { return data_; }
    const E* end() const { return data_ + size_; }

private:
    [[gnu::noinline]] void grow() {
        const uint32_t capacity = capacity_ * 2;
        E* data = new E[capacity];
        std::copy(data_, data_ + size_, data);
        if (data_ != inline_)
            delete[] data_;
        data_ = data;
        capacity_ = capacity;
    }

    E inline_[inline_capacity];
    E* data_ = inline_;
    uint32_t size_ = 0;
    uint32_t capacity_ = inline_capacity;
};

/// Three-value points: barycentric weights of A, B, C, or positions.
template <typename T>
using PointList = SmallList<Vec3<T>>;

}  // namespace kel
