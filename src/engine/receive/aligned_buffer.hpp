#pragma once
// Zero-filled arrays on an aligned block; large frames sit on 2 MiB boundaries so
// that the kernel can back them with huge pages. Blocks on page boundaries (large
// frames and the buffers written every frame) are also left out of forked children:
// children start through the launcher, but where it is missing a forked copy stands in,
// and while it shares them every write of the engine to them would copy a page first.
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
    // Blocks on page boundaries or larger are left out of forked children.
    static constexpr std::size_t page = 4096;

    AlignedBuffer() = default;
    ~AlignedBuffer() { release(); }
    AlignedBuffer(AlignedBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), unforked_(std::exchange(o.unforked_, 0)),
          capacity_(std::exchange(o.capacity_, 0)), alignment_(std::exchange(o.alignment_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(unforked_, o.unforked_);
        std::swap(capacity_, o.capacity_);
        std::swap(alignment_, o.alignment_);
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // Replaces the contents with `count` zeros; throws std::bad_alloc.
    void assign(std::size_t count, std::size_t alignment) {
        std::size_t bytes = count * sizeof(T);
        bytes = (bytes + alignment - 1) / alignment * alignment;
        if (bytes == 0) bytes = alignment;
        // A layout of about the same size keeps the block: its pages are mapped already, and
        // faulting in fresh ones at every channel change costs more than the layout itself.
        if (data_ && alignment == alignment_ && bytes <= capacity_ && bytes >= capacity_ / 2) {
            std::memset(static_cast<void*>(data_), 0, bytes);
            return;
        }
        release();
        void* p = std::aligned_alloc(alignment, bytes);
        if (!p) throw std::bad_alloc();
        if (alignment >= huge) ::madvise(p, bytes, MADV_HUGEPAGE);
        if (alignment >= page && ::madvise(p, bytes, MADV_DONTFORK) == 0) unforked_ = bytes;
        std::memset(p, 0, bytes);
        data_ = static_cast<T*>(p);
        capacity_ = bytes;
        alignment_ = alignment;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }

private:
    void release() {
        // The block goes back to the allocator as ordinary memory again.
        if (unforked_ != 0) ::madvise(data_, unforked_, MADV_DOFORK);
        unforked_ = 0;
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    std::size_t unforked_ = 0;  // bytes left out of forked children
    std::size_t capacity_ = 0, alignment_ = 0;
};

}  // namespace receive_detail
