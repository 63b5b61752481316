// The map's layer cache alone, without a toolkit: which layers a draw or a zoom asks for and
// how they come back, what a pan keeps, openings replaced while they are worked out, and the
// pixels of layers freed.
#include "gui/map/layers/layer_cache.hpp"
#include "gui/map/layers/layer_pixels.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "map_fixture.hpp"

namespace {

using map_fixture::noon;

struct MapLayers : ::testing::Test {
    map_fixture::Loop loop;
    live_map::MapView view;
    live_map::LayerCache cache{view, loop.post()};
    std::vector<live_map::LayerCache::Back> backs;
    void SetUp() override {
        view.show(map_fixture::with_openings());
        view.prepare_view(800, 500);
        cache.set_shown(true);
        cache.set_scale(1);
        cache.on_layers = [this](const live_map::LayerCache::Back& back) { backs.push_back(back); };
    }
    // The view's layers drawn and back, with their margins.
    void drawn() {
        cache.draw(true, true, true, true);
        ASSERT_TRUE(loop.run_one());
        backs.clear();
    }
};

}  // namespace

// A zoom wants both layers anew: they are asked as one job and come back together, as one
// repaint; drawn for the view alone, both owe their margins.
TEST_F(MapLayers, AZoomAsksBothLayersAsOneJobAndTheyComeBackTogether) {
    ASSERT_FALSE(view.openings.empty());
    drawn();
    ASSERT_TRUE(cache.fits(cache.land()) && cache.fits(cache.openings()));
    view.map_scroll(400, 250, 1);
    EXPECT_FALSE(cache.fits(cache.land()));
    const auto asked = cache.asked();
    ASSERT_TRUE(cache.for_zoom());
    EXPECT_EQ(cache.asked(), asked + 1);
    EXPECT_TRUE(cache.land().drawing && cache.openings().drawing);
    EXPECT_TRUE(cache.pending());
    ASSERT_TRUE(loop.run_one());
    EXPECT_EQ(loop.waiting(), 0u);
    ASSERT_EQ(backs.size(), 1u);
    EXPECT_TRUE(backs[0].repaint && backs[0].step);
    EXPECT_TRUE(backs[0].land_margins && backs[0].openings_margins);
    EXPECT_TRUE(cache.fits(cache.land()) && cache.fits(cache.openings()));
    EXPECT_FALSE(cache.pending());
    // Nothing more to ask for the same zoom.
    EXPECT_FALSE(cache.for_zoom());
}

// Layers with margins serve a pan within them, copied at whole pixels; a pan past them does not.
TEST_F(MapLayers, APanWithinTheMarginsKeepsTheLayers) {
    drawn();
    struct Case {
        double pixels;
        bool fits;
    };
    for (const Case c : {Case{30, true}, Case{250, true}, Case{400, false}}) {
        const double x = view.centre_x;
        view.centre_x += c.pixels / view.zoom;
        EXPECT_EQ(cache.fits(cache.land()), c.fits) << c.pixels;
        EXPECT_EQ(cache.fits(cache.openings()), c.fits) << c.pixels;
        view.centre_x = x;
    }
}

// Openings asked for while older ones are worked out wait; the older come back unpainted,
// the newer with their layer.
TEST_F(MapLayers, OpeningsAskedMeanwhileReplaceTheOlderUnpainted) {
    drawn();
    std::vector<std::pair<bool, bool>> came;  // repaint, margins
    cache.on_openings = [&](bool repaint, bool margins) { came.emplace_back(repaint, margins); };
    int started = 0, waiting = 0;
    view.openings_elsewhere = [&](live_map::OpeningsAsk ask) { (cache.ask_openings(std::move(ask)) ? started : waiting)++; };
    view.toggle_band("20m");
    view.toggle_band("20m");
    EXPECT_EQ(started, 1);
    EXPECT_EQ(waiting, 1);
    EXPECT_TRUE(cache.working());
    ASSERT_TRUE(loop.run_one());
    ASSERT_EQ(came.size(), 1u);
    EXPECT_EQ(came[0], std::pair(false, false));
    EXPECT_TRUE(cache.working());  // the newer set's
    ASSERT_TRUE(loop.run_one());
    ASSERT_EQ(came.size(), 2u);
    EXPECT_EQ(came[1], std::pair(true, true));
    EXPECT_FALSE(cache.working());
    EXPECT_TRUE(cache.fits(cache.openings()));
    EXPECT_TRUE(backs.empty());
}

// A layer's pixels freed go to the next layer that fits in them (the view alone after the view
// with margins), still holding what they showed, so that it knows to clear them; only two
// freed ones are kept, none of another size once one is asked for: layers drawn again and
// again on many threads, or at a new size, leave no freed pixels behind.
TEST(LayerPixels, FreedPixelsServeTheNextLayerThatFitsAndOnlyTwoAreKept) {
    const std::size_t kept_before = live_map::pooled_free_bytes();
    bool fresh = false;
    cairo_surface_t* first = live_map::pooled_surface(CAIRO_FORMAT_ARGB32, 640, 400, &fresh);
    ASSERT_EQ(cairo_surface_status(first), CAIRO_STATUS_SUCCESS);
    EXPECT_TRUE(fresh);
    const unsigned char* pixels = cairo_image_surface_get_data(first);
    EXPECT_EQ(pixels[0], 0);
    cairo_t* cr = cairo_create(first);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(first);
    cairo_surface_destroy(first);
    cairo_surface_t* again = live_map::pooled_surface(CAIRO_FORMAT_ARGB32, 640, 400, &fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(cairo_image_surface_get_data(again), pixels);
    EXPECT_EQ(cairo_image_surface_get_width(again), 640);
    cairo_surface_destroy(again);
    cairo_surface_t* smaller = live_map::pooled_surface(CAIRO_FORMAT_ARGB32, 400, 300, &fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(cairo_image_surface_get_data(smaller), pixels);
    EXPECT_EQ(cairo_image_surface_get_width(smaller), 400);
    cairo_surface_destroy(smaller);
    // Far smaller: pages of its own, and those kept that fit no layer of the new size go.
    cairo_surface_t* tiny = live_map::pooled_surface(CAIRO_FORMAT_ARGB32, 100, 100, &fresh);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(live_map::pooled_free_bytes(), kept_before);
    cairo_surface_destroy(tiny);
    std::vector<cairo_surface_t*> many;
    for (int k = 0; k < 12; ++k)
        many.push_back(live_map::pooled_surface(CAIRO_FORMAT_RGB24, 300 + k, 200, nullptr));
    for (auto* s : many) cairo_surface_destroy(s);
    EXPECT_LE(live_map::pooled_free_bytes(), kept_before + 2 * std::size_t{640} * 400 * 4);
    EXPECT_GT(live_map::pooled_free_bytes(), 0u);
}
