#include "gui/map/layers/layer_pixels.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace live_map {
namespace {

// Freed pixels kept for reuse: a layer drawn anew comes as its last one goes, so two serve
// the map's two layers; more are given back to the system. A layer for the view alone takes
// those of one with margins (up to three times its size), so that the layers of a zoom, drawn
// for the view first and with their margins after, go round the same pixels.
constexpr std::size_t kKeptFree = 2;
constexpr std::size_t kLargerAtMost = 3;

struct Block {
    void* data = nullptr;
    std::size_t bytes = 0;
};

struct Pool {
    std::mutex lock;
    std::vector<Block> free;  // the latest freed last
};

Pool& pool() {
    static Pool* p = new Pool;  // pictures may be freed while the program ends
    return *p;
}

const cairo_user_data_key_t kBlockKey{};

void give_back(void* p) {
    auto* block = static_cast<Block*>(p);
    Block old;
    {
        Pool& pl = pool();
        std::lock_guard<std::mutex> hold(pl.lock);
        pl.free.push_back(*block);
        if (pl.free.size() > kKeptFree) {
            old = pl.free.front();
            pl.free.erase(pl.free.begin());
        }
    }
    if (old.data) munmap(old.data, old.bytes);
    delete block;
}

Block take(std::size_t bytes, bool& fresh) {
    std::vector<Block> unfit;
    {
        Pool& pl = pool();
        std::lock_guard<std::mutex> hold(pl.lock);
        for (auto it = pl.free.rbegin(); it != pl.free.rend(); ++it)
            if (it->bytes >= bytes && it->bytes <= kLargerAtMost * bytes) {
                const Block b = *it;
                pl.free.erase(std::next(it).base());
                fresh = false;
                return b;
            }
        // None fits: the map was resized, and those kept would only hold their memory beside
        // the new layers.
        unfit.swap(pl.free);
    }
    for (const auto& b : unfit) munmap(b.data, b.bytes);
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fresh = true;
    if (data == MAP_FAILED) return {};
    return {data, bytes};
}

}  // namespace

cairo_surface_t* pooled_surface(cairo_format_t format, int width, int height, bool* fresh) {
    bool is_fresh = true;
    const int stride = cairo_format_stride_for_width(format, width);
    if (width <= 0 || height <= 0 || stride <= 0) {
        if (fresh) *fresh = true;
        return cairo_image_surface_create(format, std::max(width, 0), std::max(height, 0));
    }
    const Block b =
        take(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), is_fresh);
    if (fresh) *fresh = is_fresh;
    if (!b.data) return cairo_image_surface_create(format, width, height);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(b.data), format, width, height, stride);
    auto* held = new Block(b);
    if (cairo_surface_set_user_data(surface, &kBlockKey, held, give_back) != CAIRO_STATUS_SUCCESS) {
        // Cairo could not keep it (out of memory): the pixels go with this one.
        cairo_surface_destroy(surface);
        munmap(b.data, b.bytes);
        delete held;
        return cairo_image_surface_create(format, width, height);
    }
    return surface;
}

std::size_t pooled_free_bytes() {
    Pool& pl = pool();
    std::lock_guard<std::mutex> hold(pl.lock);
    std::size_t n = 0;
    for (const auto& b : pl.free) n += b.bytes;
    return n;
}

}  // namespace live_map
