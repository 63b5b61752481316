#pragma once
// The dots' pictures by band, radius and place within a device pixel, for one device scale
// and set of band colours, let go when either changes. Those a new spot set's dots need are
// made on a worker: a few hundred take the owner's thread most of a frame. No toolkit: what a
// worker made is handed to the owner's thread through `post`.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "gui/map/layers/kept_threads.hpp"
#include "gui/map/model/map_view.hpp"

namespace live_map {

// The band colours of the view's spot set, as one text the pictures are kept for.
std::string colours_of(const MapView& v);

class DotSprites {
  public:
    using Post = std::function<void(std::function<void()>)>;
    explicit DotSprites(Post post) : post_(std::move(post)) {}
    DotSprites(const DotSprites&) = delete;
    DotSprites& operator=(const DotSprites&) = delete;
    ~DotSprites();

    // On the owner's thread, when pictures made on a worker were kept.
    std::function<void()> on_made;

    // Before the first draw: the scale and colours it will have, so that pictures can be
    // made while the map is out of sight. Nothing once a scale is known.
    void expect(double scale, const std::string& colours);
    // For a draw at `scale` with `colours`: the pictures of another scale or colours let go.
    void fit(double scale, const std::string& colours);
    // The pictures the view's dots need and lack, made on a worker; false when none were
    // needed, some are being made, or no scale is known yet.
    bool make(const MapView& v);
    // A picture kept under `key` (dot_key), or null.
    cairo_surface_t* find(std::uint64_t key) const;
    // The picture made here and now, and kept.
    cairo_surface_t* make_now(std::uint64_t key, const Rgb& colour, std::uint64_t qr,
                              std::uint64_t qx, std::uint64_t qy);

    bool working() const { return working_; }
    bool empty() const { return sprites_.empty(); }
    std::size_t size() const { return sprites_.size(); }
    // Counts the times the pictures were let go: a draw's dots differ across them.
    std::uint64_t generation() const { return let_go_; }

  private:
    void clear();

    Post post_;
    std::unordered_map<std::uint64_t, cairo_surface_t*> sprites_;
    std::uint64_t let_go_ = 0;
    double scale_ = 0;
    std::string colours_;
    bool working_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Workers workers_;
};

}  // namespace live_map
