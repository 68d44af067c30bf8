// An owned, zero-initialised, 64-byte aligned array of trivially copyable values:
// the storage of every grid-sized table and work buffer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <source_location>
#include <span>
#include <type_traits>
#include <utility>

#include "grid/fatal.hpp"

namespace quvo {

template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Buffer() = default;
    explicit Buffer(std::size_t count, std::source_location where = std::source_location::current())
        : size_(count) {
        const std::size_t bytes = checked_bytes(count, sizeof(T), where);
        if (bytes == 0) return;
        // The size is rounded up to a multiple of 64 because aligned_alloc wants a size that is a
        // multiple of the alignment; three complex128 values, 48 bytes, become 64.
        const std::size_t rounded = (bytes + 63) / 64 * 64;
        data_ = static_cast<T*>(std::aligned_alloc(64, rounded));
        if (data_ == nullptr) allocation_failed(bytes);
        // Only the requested bytes are zeroed, not the rounding tail; with zero bytes, data_ stays
        // null while size_ keeps count.
        std::memset(static_cast<void*>(data_), 0, bytes);
    }
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    // The self-move guard keeps reset from freeing the storage that is about to be taken; either
    // move leaves the source empty and reusable.
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }

    // std::free on null does nothing, so resetting an empty or moved-from buffer is harmless.
    void reset() noexcept {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // No bounds check: i must be below size().
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<T> span() noexcept { return {data_, size_}; }
    std::span<const T> span() const noexcept { return {data_, size_}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quvo
