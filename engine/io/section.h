// One array of an index's stored data, either owned or borrowed from a
// memory-mapped file: the storage behind every large per-row array (rows,
// list vectors, codes and ids, graph links, custom ids).
//
// Owned: a std::vector<T>, grown and changed through owned(). Borrowed:
// size() elements at data() inside a read-only mapping that `keep` holds
// alive for as long as any copy of the section exists; nothing may change
// it, and owned() throws std::logic_error (an index checks memory_mapped()
// first and refuses the change before touching anything).
//
// A borrowed array is generally not aligned to alignof(T) (file sections
// start at arbitrary offsets): data() may be handed to kernels that read
// through vector loads or memcpy only, and single elements are read through
// operator[] and the iterators, which load through load_unaligned and return
// values, never references.
//
// Threading: const members may run concurrently; owned() and assignment need
// the owner's exclusive access.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/unaligned.h"

namespace tarn::detail {

template <class T>
class Section {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // Random-access reads by value (load_unaligned), for std algorithms and
    // range-for over either form.
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = T;

        Iterator() = default;
        explicit Iterator(const T* p) : p_(p) {}
        T operator*() const { return load_unaligned(p_); }
        T operator[](difference_type i) const { return load_unaligned(p_ + i); }
        Iterator& operator++() { ++p_; return *this; }
        Iterator operator++(int) { Iterator t = *this; ++p_; return t; }
        Iterator& operator--() { --p_; return *this; }
        Iterator operator--(int) { Iterator t = *this; --p_; return t; }
        Iterator& operator+=(difference_type d) { p_ += d; return *this; }
        Iterator& operator-=(difference_type d) { p_ -= d; return *this; }
        friend Iterator operator+(Iterator a, difference_type d) { return a += d; }
        friend Iterator operator+(difference_type d, Iterator a) { return a += d; }
        friend Iterator operator-(Iterator a, difference_type d) { return a -= d; }
        friend difference_type operator-(Iterator a, Iterator b) { return a.p_ - b.p_; }
        friend bool operator==(Iterator a, Iterator b) { return a.p_ == b.p_; }
        friend auto operator<=>(Iterator a, Iterator b) { return a.p_ <=> b.p_; }

    private:
        const T* p_ = nullptr;
    };

    Section() = default;
    // Owns v.
    Section(std::vector<T>&& v) : owned_(std::move(v)) {}  // NOLINT: implicit, like assigning the vector
    // Borrows count elements at p, kept alive by keep (not null).
    static Section borrowed(const T* p, std::size_t count, std::shared_ptr<const void> keep) {
        Section s;
        s.ptr_ = p;
        s.count_ = count;
        s.keep_ = std::move(keep);
        return s;
    }

    bool mapped() const { return keep_ != nullptr; }
    const T* data() const { return keep_ ? ptr_ : owned_.data(); }
    std::size_t size() const { return keep_ ? count_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    // Elements of room: the owned vector's capacity, or the borrowed count.
    std::size_t capacity() const { return keep_ ? count_ : owned_.capacity(); }
    T operator[](std::size_t i) const { return load_unaligned(data() + i); }
    Iterator begin() const { return Iterator(data()); }
    Iterator end() const { return Iterator(data() + size()); }

    // An owned copy of the elements (aligned, whatever the form).
    operator std::vector<T>() const {  // NOLINT: implicit, so a section reads like the vector it was
        std::vector<T> out(size());
        if (!out.empty()) std::memcpy(out.data(), data(), out.size() * sizeof(T));
        return out;
    }

    // Equal elements, whatever the forms (tests compare stored arrays).
    friend bool operator==(const Section& a, const std::vector<T>& b) {
        return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size() * sizeof(T)) == 0);
    }

    // The owned vector, to change. Throws std::logic_error when borrowed.
    std::vector<T>& owned() {
        if (keep_) throw std::logic_error("a memory-mapped array cannot be changed");
        return owned_;
    }

private:
    std::vector<T> owned_;
    const T* ptr_ = nullptr;
    std::size_t count_ = 0;
    std::shared_ptr<const void> keep_;
};

}  // namespace tarn::detail
