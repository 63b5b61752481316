#pragma once
// Zero-filled arrays on an aligned block; large frames sit on 2 MiB boundaries so
// that the kernel can back them with huge pages.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace receive_detail {

template <class T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t huge = 2097152;

    AlignedBuffer() = default;
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(AlignedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // Replaces the contents with `count` zeros; throws std::bad_alloc.
    void assign(std::size_t count, std::size_t alignment) {
        std::free(data_);
        data_ = nullptr;
        std::size_t bytes = count * sizeof(T);
        bytes = (bytes + alignment - 1) / alignment * alignment;
        if (bytes == 0) bytes = alignment;
        void* p = std::aligned_alloc(alignment, bytes);
        if (!p) throw std::bad_alloc();
        if (alignment >= huge) ::madvise(p, bytes, MADV_HUGEPAGE);
        std::memset(p, 0, bytes);
        data_ = static_cast<T*>(p);
    }

    T* data() { return data_; }
    const T* data() const { return data_; }

private:
    T* data_ = nullptr;
};

}  // namespace receive_detail
