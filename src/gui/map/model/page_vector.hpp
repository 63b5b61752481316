#pragma once
// Large blocks the map's workers make for every spot set (its places) on pages of their own, given
// back to the system when freed. Made and freed on many threads, such blocks left in the C
// library's heap stay there as free memory in each thread's arena, pinned by the small results made
// beside them. Small sizes come from the heap.
#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace live_map {

template <class T>
struct PageAllocator {
    using value_type = T;
    static constexpr std::size_t kFromPages = 64 * 1024;  // bytes
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n * sizeof(T) < kFromPages) return std::allocator<T>{}.allocate(n);
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kFromPages)
            std::allocator<T>{}.deallocate(p, n);
        else
            munmap(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace live_map
