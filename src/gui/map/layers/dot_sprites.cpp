/*
 * Keeps cairo pictures of dots in a map from key to surface, all for one scale and one text of
 * band colours. A draw calls fit, then looks pictures up with find and fills gaps with make_now.
 * make draws missing ones on a worker that touches only its job; the posted step moves them into
 * the map on the owner's thread, so the map needs no lock.
 */
#include "gui/map/layers/dot_sprites.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "gui/map/layers/dot_pixels.hpp"
#include "gui/map/layers/layer_cache.hpp"

namespace live_map {

std::string colours_of(const MapView& v) {
    std::string colours;
    for (const auto& band : v.spot_set.bands) colours += band.color;
    return colours;
}

DotSprites::~DotSprites() {
    clear();
}

void DotSprites::clear() {
    for (auto& [key, sprite] : sprites_) cairo_surface_destroy(sprite);
    sprites_.clear();
}

void DotSprites::expect(double scale, const std::string& colours) {
    if (scale_ > 0) return;
    scale_ = scale;
    colours_ = colours;
}

void DotSprites::fit(double scale, const std::string& colours) {
    if (scale_ == scale && colours_ == colours) return;
    clear();
    // Counted even when nothing was kept, as at a first draw without expect.
    ++let_go_;
    scale_ = scale;
    colours_ = colours;
}

cairo_surface_t* DotSprites::find(std::uint64_t key) const {
    const auto it = sprites_.find(key);
    return it == sprites_.end() ? nullptr : it->second;
}

// Drawn at scale_, so fit or expect must have set it. The map keeps ownership: the pointer lasts
// until the next clear unless the caller takes a reference.
cairo_surface_t* DotSprites::make_now(std::uint64_t key, const Rgb& colour, std::uint64_t qr,
                                      std::uint64_t qx, std::uint64_t qy) {
    cairo_surface_t*& sprite = sprites_[key];
    if (!sprite) sprite = dot_picture(colour, qr, qx, qy, scale_);
    return sprite;
}

bool DotSprites::make(const MapView& v) {
    if (working_ || scale_ <= 0) return false;
    const std::string colours = colours_of(v);
    // With other colours each kept picture counts as missing; the new ones are kept only if fit
    // has taken those colours by the time they arrive.
    const bool same = colours == colours_;
    // The pictures the dots of the window need, those not made yet.
    const std::size_t last = std::max<std::size_t>(v.spot_set.bands.size(), 1);
    std::vector<std::pair<std::size_t, std::uint64_t>> wanted;
    for (const auto& dot : v.dots) {
        const std::size_t b = std::min<std::size_t>(dot.band, last);
        const std::uint64_t qr = dot_quarters(dot.spots);
        if (same && sprites_.count(dot_key(b, qr, 0, 0))) continue;
        wanted.emplace_back(b, qr);
    }
    // unique drops only neighbours that are equal, hence the sort.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return false;
    struct Job {
        std::weak_ptr<int> alive;
        DotSprites* owner;
        double scale;
        std::string colours;
        std::vector<std::pair<std::size_t, std::uint64_t>> wanted;
        std::vector<Rgb> rgb;
        std::vector<std::pair<std::uint64_t, cairo_surface_t*>> made;
        ~Job() {
            for (auto& [key, sprite] : made)
                if (sprite) cairo_surface_destroy(sprite);
        }
    };
    // The temporary's `made` is empty, so its destructor frees nothing.
    auto job = std::make_shared<Job>(Job{alive_, this, scale_, colours, std::move(wanted), {}, {}});
    // Runs one past the bands: with 3 bands, index 3 holds the fallback colour for dots clamped to
    // `last`.
    for (std::size_t b = 0; b <= last; ++b) job->rgb.push_back(band_colour(v, b));
    working_ = true;
    workers_.start([job, post = post_] {
        for (const auto& [b, qr] : job->wanted)
            for (std::uint64_t qx = 0; qx < 4; ++qx)
                for (std::uint64_t qy = 0; qy < 4; ++qy)
                    rows_of(job->made
                                .emplace_back(dot_key(b, qr, qx, qy),
                                              dot_picture(job->rgb[b], qr, qx, qy, job->scale))
                                .second);
        post([job] {
            if (!job->alive.lock()) return;
            DotSprites* s = job->owner;
            s->working_ = false;
            // Pictures for a scale or colours the map has since left are of no use.
            if (s->scale_ == job->scale && s->colours_ == job->colours)
                for (auto& [key, sprite] : job->made)
                    if (s->sprites_.emplace(key, sprite).second) sprite = nullptr;
            // Also called when the pictures were dropped, with working_ already false, so make may
            // be called from it.
            if (s->on_made) s->on_made();
        });
    });
    return true;
}

}  // namespace live_map
