// A step of the map on its own, with a clock of the test's and the real layer cache: a step
// asked, a wait of at most the step's wait for its layers, one repaint, the settled word.
#include "gui/map/model/map_step.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "gui/map/layers/layer_cache.hpp"
#include "gui/map/layers/map_drawing.hpp"
#include "map_fixture.hpp"

namespace {

struct Step : ::testing::Test {
    map_fixture::Loop loop;
    live_map::MapView view;
    live_map::LayerCache cache{view, loop.post()};
    double clock = 100;
    std::optional<double> wake_at;  // when the host would wake the step
    bool queued = false;  // a repaint asked, as a toolkit queues one
    int repaints = 0, readied = 0;
    std::vector<std::uint32_t> said;
    live_map::MapStep step{{[this] { return clock; }, [this](double s) { wake_at = clock + s; },
                            [this] { wake_at.reset(); }, [this] { queued = true; }, [this] { return cache.pending(); },
                            [this] { ++readied; }, [this](std::uint32_t t) { said.push_back(t); }}};

    void SetUp() override {
        view.show(map_fixture::with_openings());
        view.prepare_view(800, 500);
        cache.set_shown(true);
        cache.set_scale(1);
        cache.draw(true, true, true, true);
        ASSERT_TRUE(loop.run_one());
        ASSERT_FALSE(cache.pending());
        cache.on_layers = [this](const live_map::LayerCache::Back& back) {
            if (back.repaint) step.repaint();
            if (back.step) step.release();
            step.work_back();
        };
    }
    // A wheel notch as the map takes it: the zoom's layers asked, then the map's repaint.
    void notch() {
        view.map_scroll(400, 250, 1);
        if (cache.for_zoom())
            step.hold();
        else
            step.release();
        step.repaint();
    }
    // The host's timer firing at its time.
    void time_passes(double seconds) {
        clock += seconds;
        if (wake_at && *wake_at <= clock + 1e-9) {
            wake_at.reset();
            step.wake();
        }
    }
    // The toolkit's next frame: the map drawn when a repaint was asked, for a step whose last
    // pointer event had the time `input`.
    void frame(std::uint32_t input) {
        if (!queued) return;
        queued = false;
        ++repaints;
        step.drawn(input);
    }
};

}  // namespace

// Layers back within the wait: the step is one repaint, with them, and that draw says settled.
TEST_F(Step, LayersBackWithinTheWaitMakeOneRepaintThatSaysSettled) {
    notch();
    EXPECT_TRUE(step.holding());
    EXPECT_EQ(readied, 1);
    ASSERT_TRUE(wake_at.has_value());
    EXPECT_NEAR(*wake_at - clock, step.wait(), 1e-9);
    step.repaint();  // a motion meanwhile
    frame(4242);
    EXPECT_EQ(repaints, 0);
    time_passes(0.02);
    ASSERT_TRUE(loop.run_one());  // the zoom's layers
    EXPECT_FALSE(step.holding());
    EXPECT_FALSE(wake_at.has_value());
    frame(4242);
    frame(4242);
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(said, std::vector<std::uint32_t>{4242});
    EXPECT_EQ(step.settled(), 1u);
}

// Layers later than the wait: the repaint goes at the wait's end (not before, however early the
// timer fires), that draw does not say settled, and the layers' coming brings the one that does.
TEST_F(Step, LayersLaterThanTheWaitRepaintAtItsEndAndSettleWhenBack) {
    notch();
    const double wait = step.wait();
    clock += wait / 2;
    step.wake();  // early
    EXPECT_TRUE(step.holding());
    frame(7);
    EXPECT_EQ(repaints, 0);
    ASSERT_TRUE(wake_at.has_value());
    EXPECT_NEAR(*wake_at, clock + wait / 2, 1e-9);
    time_passes(wait / 2);
    EXPECT_FALSE(step.holding());
    frame(7);
    EXPECT_EQ(repaints, 1);
    EXPECT_TRUE(said.empty()) << "said settled before the zoom's layers were shown";
    ASSERT_TRUE(loop.run_one());
    frame(7);
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(said, std::vector<std::uint32_t>{7});
}

// With no wait, or nothing to wait for, the step repaints at once; a step that started nothing
// settles with its first draw.
TEST_F(Step, WithoutAWaitOrAnythingToWaitForTheStepRepaintsAtOnce) {
    struct Case {
        double wait;
        bool zoom;
    };
    for (const Case c : {Case{0.045, false}, Case{0, true}}) {
        repaints = 0;
        said.clear();
        step.set_wait(c.wait);
        if (c.zoom) {
            notch();
        } else {
            view.centre_x += 10 / view.zoom;  // a pan within the margins
            step.release();
            step.repaint();
        }
        EXPECT_FALSE(step.holding()) << c.wait;
        EXPECT_FALSE(wake_at.has_value()) << c.wait;
        frame(9);
        EXPECT_EQ(repaints, 1) << c.wait;
        EXPECT_EQ(said.size(), c.zoom ? 0u : 1u) << c.wait;
        if (c.zoom) {
            ASSERT_TRUE(loop.run_one());
            frame(9);
            EXPECT_EQ(repaints, 2);
            EXPECT_EQ(said.size(), 1u);
        }
    }
}

namespace {

// The step beside the real drawing of the map, wired as the tab wires them, on a picture of
// the test's: every repaint asked is one draw of the map at the next frame.
struct Drawn : ::testing::Test {
    map_fixture::Loop loop;
    live_map::MapView view;
    live_map::Missiles none;
    live_map::MapDrawing drawing{view, none, loop.post()};
    double clock = 100;
    bool queued = false;
    int repaints = 0;
    bool land_margins = false, openings_margins = false;  // drawn after the next frame
    live_map::MapStep step{{[this] { return clock; }, [](double) {}, [] {}, [this] { queued = true; },
                            [this] { return drawing.pending(); }, [] {}, [](std::uint32_t) {}}};
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 800, 500);

    void SetUp() override {
        step.set_wait(60);  // no wait ends before what it waits for: the clock stands still
        view.openings_elsewhere = [this](live_map::OpeningsAsk ask) {
            if (drawing.layers.ask_openings(std::move(ask)))
                step.hold();
            else
                step.release();
        };
        drawing.layers.set_shown(true);
        drawing.layers.on_layers = [this](const live_map::LayerCache::Back& back) {
            if (back.repaint) queued = true;
            if (back.step) step.release();
            land_margins = land_margins || back.land_margins;
            openings_margins = openings_margins || back.openings_margins;
            step.work_back();
        };
        drawing.layers.on_openings = [this](bool repaint, bool margins) {
            if (repaint) queued = true;
            openings_margins = openings_margins || margins;
            step.release();
            step.work_back();
        };
        drawing.dots.sprites.on_made = [this] { step.repaint(); };
        view.show(map_fixture::with_openings(), false);
        view.prepare_view(800, 500);
        done();
        ASSERT_FALSE(view.openings.empty());
    }
    void TearDown() override { cairo_surface_destroy(picture); }
    void frame() {
        if (!queued) return;
        queued = false;
        ++repaints;
        cairo_t* cr = cairo_create(picture);
        drawing.draw_map(cr, false);
        cairo_destroy(cr);
        step.drawn(1);
        // The margins once the frame is shown, as the tab draws them.
        if (land_margins || openings_margins) drawing.layers.draw_margins(land_margins, openings_margins);
        land_margins = openings_margins = false;
    }
    // Frames and hand-backs until nothing is on its way, each repaint drawn before the next
    // hand-back, so that no two of them become one.
    void done() {
        queued = true;
        frame();
        for (int i = 0; i < 1000 && (drawing.pending() || step.holding() || queued); ++i) {
            frame();
            if (drawing.pending() || step.holding()) {
                ASSERT_TRUE(loop.run_one());
            }
        }
        frame();
        repaints = 0;
    }
    // A step: the view changed by `change`, then the map's repaint, as the pointer asks it.
    template <typename F>
    void a_step(F change) {
        change();
        step.repaint();
        frame();
    }
};

}  // namespace

// A step of the timeline or a band's pill, or a wheel notch, whose openings or layers are made
// on a worker repaints once, with them: no layer asked for by a draw meanwhile, and nothing
// painted for the openings of a step that a newer one replaced before they were back (the newer
// step repaints at once).
TEST_F(Drawn, AStepsOpeningsComeBackWithTheirLayerAsOneRepaint) {
    const auto asked = drawing.layers.asked();
    // The frames and hand-backs until nothing is on its way.
    auto settle = [&] {
        for (int i = 0; i < 1000 && (drawing.pending() || step.holding() || queued); ++i) {
            frame();
            if (drawing.pending() || step.holding()) {
                ASSERT_TRUE(loop.run_one());
            }
        }
        frame();
    };
    // One step of the window's left end: the map waits for its openings.
    view.timeline_geometry(800, 96);
    const double start = view.axis_x(view.window_start);
    view.timeline_press(start + 1, 50);
    a_step([&] { view.timeline_motion(start + 40); });
    EXPECT_TRUE(step.holding());
    EXPECT_EQ(repaints, 0);
    settle();
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(drawing.layers.openings().generation, view.generation);
    // Two more, the second before the first's openings are back: it repaints at once, and
    // again with its own openings.
    repaints = 0;
    a_step([&] { view.timeline_motion(start + 60); });
    a_step([&] { view.timeline_motion(start + 90); });
    view.timeline_release();
    settle();
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(drawing.layers.asked(), asked);
    EXPECT_EQ(drawing.layers.openings().generation, view.generation);
    // A band switched off and on again, then the same without waiting: its dots at once, its
    // openings after.
    for (int k = 0; k < 4; ++k) {
        if (k == 2) step.set_wait(0);
        repaints = 0;
        a_step([&] { view.toggle_band("20m"); });
        EXPECT_EQ(view.band_on("20m"), k % 2 == 1);
        settle();
        EXPECT_EQ(repaints, k < 2 ? 1 : 2) << k;
        EXPECT_EQ(drawing.layers.asked(), asked) << k;
    }
    // A wheel notch over openings wants both layers at the new zoom: they are asked for as one
    // job before its repaint, and come with that one repaint.
    step.set_wait(60);
    view.set_window(map_fixture::noon - 7200, map_fixture::noon, map_fixture::noon);
    step.repaint();
    settle();
    ASSERT_FALSE(view.openings.empty());
    ASSERT_TRUE(drawing.layers.fits(drawing.layers.openings()));
    repaints = 0;
    const auto before_notch = drawing.layers.asked();
    view.map_scroll(500, 400, 1);
    if (drawing.layers.for_zoom()) step.hold();
    EXPECT_TRUE(drawing.layers.land().drawing && drawing.layers.openings().drawing);
    step.repaint();
    frame();
    settle();
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(drawing.layers.asked(), before_notch + 1);
    EXPECT_TRUE(drawing.layers.fits(drawing.layers.land()));
    EXPECT_TRUE(drawing.layers.fits(drawing.layers.openings()));
}
