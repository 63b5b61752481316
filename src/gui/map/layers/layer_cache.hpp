#pragma once
// The map's layers kept between draws, in device pixels, a margin larger than the map on
// every side: the ocean, graticule, land and boundaries for one zoom, and the openings for
// one zoom and set of openings. A pan within the margin copies them shifted by whole pixels.
// Any other change draws them anew on a worker thread; until one is back the map shows the
// last one moved and scaled to the new view, so no step of a pan, zoom, drag or toggle
// waits for them. What a draw asks for comes back as one job: both layers together, the
// view alone first and its margins after, unseen. Drawn with cairo; no toolkit: a worker's
// result is handed to the owner's thread through `post`.
#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gui/map/layers/kept_threads.hpp"
#include "gui/map/model/map_view.hpp"

namespace live_map {

// A band's colour as the map paints it.
Rgb band_colour(const MapView& v, std::size_t band);

class LayerCache {
  public:
    // Runs a function on the owner's thread, later (a main loop's idle turn).
    using Post = std::function<void(std::function<void()>)>;

    struct Layer {
        cairo_surface_t* surface = nullptr;
        int width = 0, height = 0;
        double scale = 0, zoom = 0;
        double origin_x = 0, origin_y = 0;  // the projected point at the surface's corner
        std::uint64_t generation = 0;
        bool drawing = false;  // a worker is drawing this layer anew
        bool wanted = false;   // a draw found it unfit while it was being drawn
        Layer() = default;
        Layer(const Layer&) = delete;
        Layer& operator=(const Layer&) = delete;
        ~Layer();
        void drop();
    };

    // What came back of a job of layers, for the owner to act on.
    struct Back {
        bool repaint = false;  // the map shows something new
        bool step = false;     // a step's repaint may be waiting for it
        bool land_margins = false, openings_margins = false;  // layers drawn without margins
    };

    LayerCache(MapView& view, Post post);
    LayerCache(const LayerCache&) = delete;
    LayerCache& operator=(const LayerCache&) = delete;
    ~LayerCache();

    // Called on the owner's thread as jobs come back.
    std::function<void(const Back&)> on_layers;
    // The openings worked out: `repaint` when the view took them, `margins` when their
    // layer came with them (drawn for the view alone).
    std::function<void(bool repaint, bool margins)> on_openings;

    // Below the window's priority: what no repaint waits for, and everything while out of sight.
    void set_shown(bool on) { shown_ = on; }
    // The device scale of the last draw; 0 before the first.
    void set_scale(double scale) { scale_ = scale; }
    double scale() const { return scale_; }

    // Paints a layer for the view on cr; true when it does not fit and a new one is wanted.
    bool paint(cairo_t* cr, bool openings, double scale);
    // Draws the layers asked for (the view alone or with its margins) on a worker; `quiet`
    // when what the map shows stays as it is, so their coming needs no repaint.
    void draw(bool land_too, bool openings_too, bool margins, bool quiet);
    // A zoom's layers asked for at once, before its repaint rather than after it; true when
    // some were asked for.
    bool for_zoom();
    // The margins of layers drawn for the view alone, unless they are being drawn anew.
    void draw_margins(bool land_too, bool openings_too);
    // The openings of new dots, worked out on a worker with their layer drawn for the view of
    // the moment, so that they come back as one repaint; true when started now. A newer set
    // asked for meanwhile waits (false), and the result of one it replaced is dropped unpainted.
    bool ask_openings(OpeningsAsk ask);

    const Layer& land() const { return land_; }
    const Layer& openings() const { return openings_; }
    // Whether a layer was drawn for the view as it is now (and, for the openings, for them).
    bool fits(const Layer& layer) const;
    bool working() const { return openings_working_; }
    // A layer being drawn, openings being worked out, or a layer unfit for the view.
    bool pending() const;
    // Jobs of layers a draw or a zoom asked for, each a repaint when it is back.
    std::uint64_t asked() const { return asked_; }

  private:
    struct Job;
    struct OpeningsJob;
    void layers_back(Job& job);
    void openings_back(OpeningsJob& job);
    void work_out(OpeningsAsk ask);

    MapView& view_;
    Post post_;
    Layer land_, openings_;
    bool shown_ = false;
    double scale_ = 0;
    std::uint64_t asked_ = 0;
    bool openings_working_ = false;
    std::optional<OpeningsAsk> openings_next_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Workers workers_;
};

}  // namespace live_map
