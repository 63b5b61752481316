// The Live Map tab on an Xvfb display: what the map shows (status line, ocean and land
// pixels, dots), the wheel and the timeline driven by real toolkit events, and the
// window length and bands kept in activity.ini.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "engine/history/activity_history.hpp"
#include "gui/map/layers/map_drawing.hpp"
#include "gui/map/map_area.hpp"
#include "gui/planner/profile.hpp"
#include "map_fixture.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

using map_fixture::noon;

stats::MapSpots fixture() { return map_fixture::three_stations(); }

// The fixture and `extra` spots more, near Sydney.
stats::MapSpots fixture_with(int extra) {
    stats::MapSpots set = fixture();
    for (int i = 0; i < extra; ++i)
        set.spots.push_back(map_fixture::spot(noon - 5000 + i * 7, -33.9f + float(i % 9), 151.2f, 1, 3));
    return set;
}

// The fixture and 2,400 dots more, some overlapping, of every radius and sub-pixel place,
// with openings over much of the world.
stats::MapSpots crowded() {
    stats::MapSpots set = fixture();
    for (int i = 0; i < 2400; ++i)
        set.spots.push_back(map_fixture::spot(noon - 60.0 * (i % 100), float(-40 + (i * 7) % 90 + 0.37 * (i % 5)),
                                              float(-150 + (i * 13) % 300 + 0.29 * (i % 7)), std::uint32_t(i % 60),
                                              std::uint8_t(i % 2)));
    return set;
}

void settle() {
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

// The main loop run until `done`, a minute bounding only a hang.
template <typename F>
bool pump_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    return done();
}

// The map drawn from scratch by a drawing of its own, on a copy of a view: what a fresh tab
// with that view shows.
struct FreshMap {
    live_map::MapView view;
    live_map::Missiles none;
    live_map::MapDrawing drawing{view, none, &live_map_gui::on_main_loop};
    explicit FreshMap(const live_map::MapView& like) : view(like) {
        view.openings_elsewhere = nullptr;
        view.remember = nullptr;
    }
    // The map on `s` once its layers and dot pictures are back (two minutes bound only a hang).
    void draw(cairo_surface_t* s) {
        for (int i = 0; i < 1200; ++i) {
            cairo_t* cr = cairo_create(s);
            drawing.draw_map(cr, false);
            cairo_destroy(cr);
            if (!drawing.pending()) break;
            pump_until([&] { return !drawing.pending(); });
        }
        EXPECT_FALSE(drawing.pending());
        cairo_surface_flush(s);
    }
};

struct Tab : ::testing::Test {
    TempDir dir;
    ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    live_map_gui::MapArea area;
    live_map_gui::MapProbe probe{area};
    GtkWidget* window = nullptr;

    void open(int width = 1120, int height = 916) {
        gtk_init(nullptr, nullptr);
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), area.build());
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_widget_set_size_request(area.page(), width, height);
        gtk_widget_show_all(window);
        settle();
    }
    // A real top-level window, where the map says when a step has settled.
    void open_on_screen() {
        gtk_init(nullptr, nullptr);
        area.keep_state(false);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
        gtk_container_add(GTK_CONTAINER(window), area.build());
        gtk_widget_show_all(window);
    }
    // The time the map last said it settled at, on the top-level window.
    std::optional<gulong> settled_word() {
        GdkAtom type = nullptr;
        gint format = 0, length = 0;
        guchar* data = nullptr;
        std::optional<gulong> value;
        if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("_MORLITH_MAP_SETTLED"),
                             gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE, &type, &format, &length, &data) &&
            data && format == 32)
            value = *reinterpret_cast<gulong*>(data);
        g_free(data);
        return value;
    }
    // A wheel step towards the map's point (300, 300), as the X server would time it.
    void wheel_in(guint32 time) { probe.wheel(300, 300, 1, time); }
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
        settle();
    }
    // The map as drawn now, as pixels, once the layers drawn on workers are back.
    cairo_surface_t* picture() {
        gtk_widget_queue_draw(probe.map());
        settle();
        // Two minutes bound only a hang: a busy machine takes seconds over the workers' layers.
        for (int i = 0; i < 1200 && probe.pending(); ++i) {
            probe.wait_for_layers(0.1);
            settle();
        }
        EXPECT_FALSE(probe.pending());
        int w = gtk_widget_get_allocated_width(probe.map()), h = gtk_widget_get_allocated_height(probe.map());
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(s);
        gtk_widget_draw(probe.map(), cr);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        return s;
    }
    static std::array<int, 3> pixel(cairo_surface_t* s, int x, int y) {
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
        std::uint32_t p = row[x];
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
    }
    // Pixels of every `step`th row and column with a channel more than `tolerance` apart.
    static int differing(cairo_surface_t* a, cairo_surface_t* b, int step, int tolerance) {
        int count = 0;
        for (int y = 0; y < cairo_image_surface_get_height(a); y += step)
            for (int x = 0; x < cairo_image_surface_get_width(a); x += step) {
                const auto p = pixel(a, x, y), q = pixel(b, x, y);
                for (int c = 0; c < 3; ++c)
                    if (std::abs(p[c] - q[c]) > tolerance) {
                        ++count;
                        break;
                    }
            }
        return count;
    }
    // What a new tab with the same view draws, at the size of `like`.
    cairo_surface_t* fresh_picture(cairo_surface_t* like) {
        FreshMap fresh(probe.view());
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(like),
                                                        cairo_image_surface_get_height(like));
        fresh.draw(s);
        return s;
    }
    void scroll(GtkWidget*, double x, double y, GdkScrollDirection direction) {
        probe.wheel(x, y, direction == GDK_SCROLL_UP ? 1 : -1);
    }
    void button(GtkWidget* w, GdkEventType type, double x, double y) {
        if (type == GDK_BUTTON_RELEASE)
            probe.release(w, x, y);
        else
            probe.press(w, x, y, type == GDK_2BUTTON_PRESS);
    }
    void motion(GtkWidget* w, double x, double y) { probe.motion(w, x, y); }
};

}  // namespace

TEST_F(Tab, DrawsOceanLandDotsAndTheStatusLine) {
    open();
    cairo_surface_t* empty = picture();
    EXPECT_EQ(probe.view().status(), "Waiting for decodes");
    cairo_surface_destroy(empty);
    area.show(fixture());
    cairo_surface_t* s = picture();
    const double w = probe.view().map_width, h = probe.view().map_height;
    EXPECT_EQ(w, 1120);
    EXPECT_EQ(probe.view().status(), "13 spots · 3 stations · 10:00–12:00 UTC (2 h) · live");
    // The middle of the South Atlantic is ocean: 0.05, 0.10, 0.16 of full scale.
    auto at = [&](double lat, double lon) {
        auto p = probe.view().to_screen(live_map::project(lat, lon), 0, w, h);
        return p;
    };
    auto ocean_point = at(-30, -20);
    if (ocean_point.x >= 0 && ocean_point.x < w && ocean_point.y >= 0 && ocean_point.y < h) {
        auto ocean = pixel(s, int(ocean_point.x), int(ocean_point.y));
        EXPECT_NEAR(ocean[0], 13, 3);
        EXPECT_NEAR(ocean[1], 26, 3);
        EXPECT_NEAR(ocean[2], 41, 3);
    } else {
        ADD_FAILURE() << "the fitted view does not show the South Atlantic";
    }
    // Southern Africa, in daylight at noon, is land: 0.13, 0.22, 0.31.
    auto land_point = at(-28, 24);
    if (land_point.x >= 0 && land_point.x < w && land_point.y >= 0 && land_point.y < h) {
        auto land = pixel(s, int(land_point.x), int(land_point.y));
        EXPECT_NEAR(land[0], 33, 4);
        EXPECT_NEAR(land[1], 56, 4);
        EXPECT_NEAR(land[2], 79, 4);
    } else {
        ADD_FAILURE() << "the fitted view does not show southern Africa";
    }
    // The dot over London is drawn in the 20m colour (readable #f2c40c).
    ASSERT_EQ(probe.drawn().size(), 3u);
    bool london = false;
    for (const auto& d : probe.drawn()) {
        auto c = pixel(s, int(std::lround(d.x)), int(std::lround(d.y)));
        if (probe.view().dots[d.dot].band == 5) {
            EXPECT_GT(c[0], 180);
            EXPECT_GT(c[1], 140);
            EXPECT_LT(c[2], 80);
            london = london || probe.view().dots[d.dot].lat > 50;
        }
    }
    EXPECT_TRUE(london);
    cairo_surface_write_to_png(s, (std::string(MORLITH_BUILD_DIR) + "/map-tab.png").c_str());
    cairo_surface_destroy(s);
    // Hovering a dot labels it.
    const auto& d = probe.drawn()[0];
    motion(probe.map(), d.x + 2, d.y);
    cairo_surface_destroy(picture());
    EXPECT_NE(probe.hover_text().find(" spots · best -5 dB · "), std::string::npos) << probe.hover_text();
}

TEST_F(Tab, WheelZoomsAboutThePointer) {
    open();
    area.show(fixture());
    cairo_surface_destroy(picture());
    const double w = probe.view().map_width, h = probe.view().map_height;
    const double zoom = probe.view().zoom;
    const auto before = probe.view().to_world(300, 400, w, h);
    const auto asked = probe.layers_asked();
    scroll(probe.map(), 300, 400, GDK_SCROLL_UP);
    // The new zoom's layers are on their way before its first draw, which needs them.
    EXPECT_EQ(probe.layers_asked(), asked + 1);
    scroll(probe.map(), 300, 400, GDK_SCROLL_UP);
    EXPECT_NEAR(probe.view().zoom, zoom * 1.5625, 1e-9);
    const auto after = probe.view().to_world(300, 400, w, h);
    EXPECT_NEAR(after.x, before.x, 1e-9);
    EXPECT_NEAR(after.y, before.y, 1e-9);
}

TEST_F(Tab, DraggingTheTimelinesRightEndFreezesTheWindowAndKeepsItsLength) {
    const std::string ini = launcher::config_path("activity.ini");
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    write_file(ini, "[Display]\ninterface-size=125\n");
    open();
    area.show(fixture());
    settle();
    cairo_surface_destroy(picture());
    const double end = probe.view().axis_x(probe.view().window_end);
    button(probe.timeline(), GDK_BUTTON_PRESS, end - 3, 50);
    motion(probe.timeline(), end - 30, 50);
    button(probe.timeline(), GDK_BUTTON_RELEASE, end - 30, 50);
    EXPECT_FALSE(probe.view().live);
    EXPECT_EQ(probe.view().status().find("· live"), std::string::npos);
    const long length = std::lround(probe.view().window_length);
    EXPECT_LT(length, 7200);
    std::string saved = read_file(ini);
    EXPECT_NE(saved.find("window=" + std::to_string(length)), std::string::npos) << saved;
    EXPECT_NE(saved.find("interface-size=125"), std::string::npos);  // other groups stay
    // A band switched off by its pill is remembered, and read back by a new tab.
    ASSERT_TRUE(probe.click_pill("20m"));
    EXPECT_NE(read_file(ini).find("bands-off=20m"), std::string::npos);
    live_map_gui::MapArea again;
    live_map_gui::MapProbe seen(again);
    again.build();
    again.show(fixture());
    EXPECT_FALSE(seen.view().band_on("20m"));
    EXPECT_EQ(std::lround(seen.view().window_length), length);
}

TEST_F(Tab, AnActivityFileThatDoesNotParseIsNotRewritten) {
    const std::string ini = launcher::config_path("activity.ini");
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    const std::string broken = "[Display\ninterface-size=125\nnot a key file line\n";
    write_file(ini, broken);
    open();
    area.show(fixture());
    cairo_surface_destroy(picture());
    ASSERT_TRUE(probe.click_pill("20m"));
    EXPECT_EQ(read_file(ini), broken);
}

TEST_F(Tab, APanShowsWhatAFreshMapDrawsForTheNewView) {
    open();
    area.show(fixture());
    cairo_surface_t* before = picture();
    // 30 pixels right and 20 up: the kept layers are copied shifted, not drawn anew.
    button(probe.map(), GDK_BUTTON_PRESS, 500, 400);
    motion(probe.map(), 530, 380);
    button(probe.map(), GDK_BUTTON_RELEASE, 530, 380);
    cairo_surface_t* panned = picture();
    cairo_surface_t* fresh = fresh_picture(panned);
    const int w = cairo_image_surface_get_width(panned), h = cairo_image_surface_get_height(panned);
    int differ = 0, moved = 0;
    for (int y = 0; y < h; y += 5)
        for (int x = 0; x < w; x += 5) {
            differ += pixel(fresh, x, y) != pixel(panned, x, y);
            moved += pixel(before, x, y) != pixel(panned, x, y);
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(moved, 100);
    for (auto* p : {before, panned, fresh}) cairo_surface_destroy(p);
}

TEST_F(Tab, TheKeptGroundFollowsTheViewAndTheSpots) {
    open();
    area.show(fixture());
    cairo_surface_t* first = picture();
    scroll(probe.map(), 300, 400, GDK_SCROLL_UP);
    cairo_surface_t* zoomed = picture();
    // A tab drawing the same view from scratch paints the same pixels.
    cairo_surface_t* s = fresh_picture(zoomed);
    const int w = cairo_image_surface_get_width(zoomed), h = cairo_image_surface_get_height(zoomed);
    int differ = 0, moved = 0;
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 7) {
            differ += pixel(s, x, y) != pixel(zoomed, x, y);
            moved += pixel(first, x, y) != pixel(zoomed, x, y);
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(moved, 100);
    // New spots (a window without the London dots) redraw the openings and dots.
    ASSERT_TRUE(probe.click_pill("20m"));
    cairo_surface_t* fewer = picture();
    EXPECT_EQ(probe.drawn().size(), 1u);
    for (auto* p : {first, zoomed, s, fewer}) cairo_surface_destroy(p);
}

// A zoom's layers are drawn over the ones the last zoom let go, and show what a fresh tab
// draws: nothing of the last zoom's outline or openings is left in them.
TEST_F(Tab, AZoomsLayersDrawnOverTheLastOnesShowNothingOfThem) {
    open();
    area.show(crowded());
    cairo_surface_destroy(picture());
    ASSERT_FALSE(probe.view().openings.empty());
    const int w = gtk_widget_get_allocated_width(probe.map()), h = gtk_widget_get_allocated_height(probe.map());
    for (auto direction : {GDK_SCROLL_UP, GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_UP}) {
        scroll(probe.map(), 300, 400, direction);
        cairo_surface_t* again = picture();
        cairo_surface_t* anew = fresh_picture(again);
        int left = 0;
        for (int y = 0; y < h; y += 3)
            for (int x = 0; x < w; x += 3) {
                const auto a = pixel(anew, x, y), b = pixel(again, x, y);
                // Layers of other origins (the margins for a pan) round an edge's pixel a
                // few levels apart; a layer's leftovers differ by tens.
                for (int c = 0; c < 3; ++c)
                    if (std::abs(a[c] - b[c]) > 8) {
                        ++left;
                        break;
                    }
            }
        EXPECT_EQ(left, 0) << "after the wheel " << (direction == GDK_SCROLL_UP ? "up" : "down");
        for (auto* p : {again, anew}) cairo_surface_destroy(p);
    }
}

// A window made larger than the land's layer reaches shows the dots it last kept moved with
// the map until the new land is back; only then does a draw go over every dot, in a turn of
// its own rather than in the resize's frame. Then it shows what a fresh tab draws.
TEST_F(Tab, AResizeLeavesTheDotsToTheDrawThatShowsItsLand) {
    open();
    // As the statistics give it: the openings follow the dots.
    area.take(crowded());
    ASSERT_TRUE(pump_until([&] { return !probe.pending(); }));
    cairo_surface_destroy(picture());
    struct Draw {
        int width;
        std::uint64_t passes;
    };
    std::vector<Draw> draws;
    struct Watch {
        live_map_gui::MapProbe* probe;
        std::vector<Draw>* draws;
    } watch{&probe, &draws};
    g_signal_connect_after(probe.map(), "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer d) -> gboolean {
                               auto* watch = static_cast<Watch*>(d);
                               watch->draws->push_back({gtk_widget_get_allocated_width(w), watch->probe->dot_passes()});
                               return FALSE;
                           }),
                           &watch);
    const auto passes = probe.dot_passes();
    const int width = gtk_widget_get_allocated_width(probe.map());
    // Wider by more than the land's margins on either side.
    gtk_widget_set_size_request(area.page(), 1800, 1000);
    gtk_window_resize(GTK_WINDOW(window), 1800, 1000);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(probe.map()) > width + 600; }));
    cairo_surface_t* resized = picture();
    ASSERT_GT(cairo_image_surface_get_width(resized), width + 600);
    const auto first = std::find_if(draws.begin(), draws.end(), [&](const Draw& d) { return d.width > width; });
    ASSERT_NE(first, draws.end());
    EXPECT_EQ(first->passes, passes) << "the resize's frame went over every dot";
    EXPECT_GT(probe.dot_passes(), passes);
    cairo_surface_t* fresh = fresh_picture(resized);
    // Layers of other origins round an edge's pixel a few levels apart.
    EXPECT_EQ(differing(fresh, resized, 3, 8), 0);
    for (auto* p : {resized, fresh}) cairo_surface_destroy(p);
}

TEST_F(Tab, TheHiddenWordLaunchesAMissileThatFlashesAndLeavesAMark) {
    area.keep_state(false);
    open();
    auto set = fixture();
    set.home = std::pair{42.5, -71.0};
    area.show(set);
    int asked = 0;
    area.on_ask_targets([&] {
        ++asked;
        return std::optional<std::string>("jo62");
    });
    for (guint key : {GDK_KEY_n, GDK_KEY_u, GDK_KEY_k}) EXPECT_FALSE(area.typed(key));
    EXPECT_TRUE(area.typed(GDK_KEY_E));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(probe.missiles().nukes.size(), 1u);
    EXPECT_EQ(probe.missiles().message.rfind("Nuke away: JO62, ", 0), 0u);
    EXPECT_FALSE(probe.animating());  // no timer in the self tests
    const auto& n = probe.missiles().nukes[0];
    const double w = probe.view().map_width, h = probe.view().map_height;
    cairo_surface_t* base = picture();
    const auto target = probe.view().to_screen(live_map::project(n.target_lat, n.target_lon), 0, w, h);
    ASSERT_GT(target.x, 10);
    ASSERT_LT(target.x, w - 10);
    // Half way: the head glows at the middle of the track.
    area.animate(n.launched + n.flight / 2);
    const auto& mid = n.track[(n.track.size() - 1) / 2];
    const auto head = probe.view().to_screen(live_map::project(mid.first, mid.second), 0, w, h);
    cairo_surface_t* flying = picture();
    auto hot = pixel(flying, int(std::lround(head.x)), int(std::lround(head.y)));
    EXPECT_GT(hot[0], 200);
    EXPECT_GT(hot[1], 150);
    // 0.2 s after impact the whole map flashes; from 3 s on only the mark remains.
    area.animate(n.launched + n.flight + 0.2);
    EXPECT_EQ(probe.missiles().message, "JO62 has been nuked!");
    cairo_surface_t* flash = picture();
    EXPECT_GT(pixel(flash, 5, int(h / 3))[0], pixel(base, 5, int(h / 3))[0] + 60);
    area.animate(n.launched + n.flight + 3.5);
    cairo_surface_t* mark = picture();
    auto centre = pixel(mark, int(std::lround(target.x)), int(std::lround(target.y)));
    EXPECT_LT(centre[0], 60);  // the dark centre of the trefoil
    EXPECT_EQ(pixel(mark, 5, int(h / 3)), pixel(base, 5, int(h / 3)));
    cairo_surface_write_to_png(flying, (std::string(MORLITH_BUILD_DIR) + "/map-missile.png").c_str());
    // c clears the map.
    EXPECT_TRUE(area.typed(GDK_KEY_c));
    EXPECT_TRUE(probe.missiles().nukes.empty());
    for (auto* p : {base, flying, flash, mark}) cairo_surface_destroy(p);
}

// The dots are blended straight into a picture's pixels; on any other surface cairo
// composites them. Both must give the same map, dot edges and overlaps included.
TEST_F(Tab, DotsBlendedIntoPixelsMatchCairosOwnCompositing) {
    open();
    // Enough dots that the pixels are blended in bands of rows by several threads.
    area.show(crowded());
    cairo_surface_t* direct = picture();
    const int w = cairo_image_surface_get_width(direct), h = cairo_image_surface_get_height(direct);
    FreshMap fresh(probe.view());
    auto& dots = fresh.drawing.dots;
    // The same view drawn through a sub-surface, which cairo composites itself.
    cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_t* part = cairo_surface_create_for_rectangle(whole, 0, 0, w, h);
    fresh.draw(part);
    cairo_surface_destroy(part);
    cairo_surface_flush(whole);
    // The dots kept as a layer of their own, as while a step waits for its layers: a draw of
    // the same dots lays it over the map.
    cairo_surface_t* ready = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(ready);
    dots.draw(cr, 1, true);
    cairo_destroy(cr);
    cairo_surface_destroy(ready);
    ASSERT_NE(dots.layer(), nullptr);
    ASSERT_TRUE(dots.layer_kept());
    cairo_surface_t* kept = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    fresh.draw(kept);
    // Without it, the dots are blended into the map's pixels one by one.
    dots.forget_layer();
    cairo_surface_t* again = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    fresh.draw(again);
    EXPECT_FALSE(dots.layer_kept());
    int differ = 0, dot_pixels = 0, kept_differ = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto a = pixel(again, x, y), b = pixel(whole, x, y), k = pixel(kept, x, y), d = pixel(direct, x, y);
            bool moved = false;
            for (int c = 0; c < 3; ++c) {
                if (std::abs(a[c] - b[c]) > 1) ++differ;
                // Overlapping dots laid as one layer round once more.
                if (std::abs(a[c] - k[c]) > 2) ++kept_differ;
                moved = moved || std::abs(k[c] - d[c]) > 2;
            }
            if (moved) ++dot_pixels;  // only the hover and clock may move
        }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(kept_differ, 0);
    EXPECT_LT(dot_pixels, w * h / 100);
    // Once the view moves, the kept dots are of no use: a draw 40 pixels on shows the dots
    // where blending them one by one puts them.
    cr = cairo_create(ready = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    dots.draw(cr, 1, true);
    cairo_destroy(cr);
    cairo_surface_destroy(ready);
    fresh.view.centre_x += 40 / fresh.view.zoom;
    cairo_surface_t* moved = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    fresh.draw(moved);
    dots.forget_layer();
    cairo_surface_t* blended = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    fresh.draw(blended);
    EXPECT_EQ(differing(moved, blended, 1, 2), 0);
    for (auto* p : {moved, blended}) cairo_surface_destroy(p);
    fresh.view.centre_x -= 40 / fresh.view.zoom;
    // The dots are there: the two drawings differ from the map without them.
    fresh.view.band_shown.assign(fresh.view.band_shown.size(), false);
    fresh.view.regather();
    cairo_surface_t* bare = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    fresh.draw(bare);
    int dotted = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (pixel(bare, x, y) != pixel(again, x, y)) ++dotted;
    EXPECT_GT(dotted, 2000);
    for (auto* p : {direct, whole, again, kept, bare}) cairo_surface_destroy(p);
}

// A busy day's dots need a few hundred pictures: the first draw at a scale leaves them to a
// worker (made by the draw they take the main loop 50-120 ms) and the dots follow when they are
// back.
TEST_F(Tab, TheFirstDrawAtAScaleLeavesTheDotPicturesToAWorker) {
    gtk_init(nullptr, nullptr);
    live_map::MapView view;
    view.show(fixture());
    view.prepare_view(1120, 820);
    FreshMap fresh(view);
    auto& sprites = fresh.drawing.dots.sprites;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1120, 820);
    cairo_t* cr = cairo_create(s);
    fresh.drawing.draw_map(cr, false);
    cairo_destroy(cr);
    EXPECT_TRUE(sprites.empty());
    EXPECT_TRUE(sprites.working());
    ASSERT_TRUE(pump_until([&] { return !sprites.working(); }));
    EXPECT_FALSE(sprites.empty());
    fresh.draw(s);
    ASSERT_EQ(fresh.drawing.dots.drawn().size(), 3u);
    const auto& d = fresh.drawing.dots.drawn()[0];
    const auto c = pixel(s, int(std::lround(d.x)), int(std::lround(d.y)));
    EXPECT_GT(c[0] + c[1] + c[2], 300) << "no dot where the map puts one";
    cairo_surface_destroy(s);
}

// A set from the statistics is made ready off the main loop: the map shows it once it is
// (its spots in time order, the dots a plain gathering of them makes), and a set taken or
// shown after it wins over one still being made ready.
TEST_F(Tab, ASetTakenIsShownWhenReadyAndTheLatestWins) {
    open();
    auto out_of_order = [](int extra) {
        stats::MapSpots set = fixture_with(extra);
        std::reverse(set.spots.begin(), set.spots.end());
        return set;
    };
    auto ready = [&] {
        // Two minutes bound only a hang: a busy machine takes seconds over the workers' layers.
        for (int i = 0; i < 1200 && probe.pending(); ++i) {
            probe.wait_for_layers(0.1);
            settle();
        }
        ASSERT_FALSE(probe.pending());
    };
    area.take(out_of_order(5));
    area.take(out_of_order(40));
    EXPECT_TRUE(probe.pending());
    ready();
    const auto& v = probe.view();
    ASSERT_EQ(v.spot_set.spots.size(), fixture().spots.size() + 40);
    EXPECT_TRUE(std::is_sorted(v.spot_set.spots.begin(), v.spot_set.spots.end(),
                               [](const auto& a, const auto& b) { return a.time < b.time; }));
    const auto plain = live_map::gather(v.spot_set.spots, v.window_start, v.window_end, v.band_shown);
    ASSERT_EQ(v.dots.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_TRUE(v.dots[i].lat == plain[i].lat && v.dots[i].band == plain[i].band &&
                    v.dots[i].spots == plain[i].spots && v.dots[i].last_heard == plain[i].last_heard)
            << i;
    EXPECT_NE(v.status().find(live_map::number(fixture().spots.size() + 40) + " spots"), std::string::npos)
        << v.status();
    area.take(out_of_order(60));
    area.show(fixture());
    ready();
    EXPECT_EQ(probe.view().spot_set.spots.size(), fixture().spots.size());
}

// A page out of sight in a real window: the pictures the map, its dots and the timeline are
// drawn into are made while the page is hidden, once its spots are taken, one a main-loop
// turn, and its first view draws into them and lays the layers made out of sight.
TEST_F(Tab, TheFirstViewDrawsIntoPicturesMadeOutOfSight) {
    gtk_init(nullptr, nullptr);
    area.keep_state(false);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
    GtkWidget* notebook = gtk_notebook_new();
    GtkWidget* other = gtk_label_new("another page");
    gtk_widget_show(other);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), other, gtk_label_new("Other"));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), area.build(), gtk_label_new("Map"));
    gtk_container_add(GTK_CONTAINER(window), notebook);
    gtk_widget_show_all(window);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 0);
    // Before any spots, a hidden page makes nothing.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(probe.map()) > 1 && !gtk_events_pending(); }));
    EXPECT_EQ(probe.pictures_made(), 0u);
    area.take(fixture());
    // One picture a main-loop turn: the making of each may wait on the display.
    std::uint64_t most_in_a_turn = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((probe.pending() || probe.pictures_made() < 3 || !probe.view().fitted) &&
           std::chrono::steady_clock::now() < until) {
        const auto before = probe.pictures_made();
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        most_in_a_turn = std::max(most_in_a_turn, probe.pictures_made() - before);
    }
    ASSERT_FALSE(probe.pending());
    EXPECT_EQ(probe.pictures_made(), 3u);  // the map's, the timeline's and the dots' layer
    EXPECT_EQ(most_in_a_turn, 1u);
    EXPECT_EQ(probe.repaints(), 0u);
    // The view is fitted to the dots and its layers drawn before the page is shown.
    EXPECT_TRUE(probe.view().fitted);
    const auto asked = probe.layers_asked();
    EXPECT_GT(asked, 0u);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 1);
    ASSERT_TRUE(pump_until([&] { return probe.repaints() > 0; }));
    EXPECT_EQ(probe.layers_asked(), asked);  // the first view lays the layers made out of sight
    EXPECT_EQ(probe.pictures_made(), 3u);    // and draws into the pictures made out of sight
}

// Whoever watches the window learns when a step has settled: the time of the step's last
// pointer event goes on the top-level window once a draw shows the layers it asked for, and
// not before.
TEST_F(Tab, AStepSaysOnTheWindowWhenItsLayersAreShown) {
    open_on_screen();
    area.show(crowded());
    ASSERT_TRUE(pump_until([&] { return probe.view().zoom > 0 && probe.repaints() > 0 && !probe.pending(); }));
    // Whether each draw of the map had everything of its view.
    std::vector<bool> complete;
    struct Watch {
        live_map_gui::MapProbe* probe;
        std::vector<bool>* complete;
    } watch{&probe, &complete};
    g_signal_connect_after(probe.map(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                               auto* w = static_cast<Watch*>(d);
                               w->complete->push_back(!w->probe->pending(false));
                               return FALSE;
                           }),
                           &watch);
    const auto asked = probe.layers_asked();
    const auto settled = probe.settled();
    wheel_in(4242);
    ASSERT_EQ(probe.layers_asked(), asked + 1);  // the zoom's layers are on their way
    ASSERT_TRUE(pump_until([&] { return settled_word() == gulong{4242}; }));
    EXPECT_EQ(probe.settled(), settled + 1);
    ASSERT_FALSE(complete.empty());
    EXPECT_TRUE(complete.back()) << "said after a draw without the zoom's layers";
}

// A set made ready after a newer one was shown is dropped; the map, settled on the newer,
// still says so on the window once nothing is left on its way.
TEST_F(Tab, ASetOvertakenOnItsWayStillLetsTheMapSaySettled) {
    open_on_screen();
    area.show(crowded());
    ASSERT_TRUE(pump_until([&] { return probe.view().zoom > 0 && !probe.pending(); }));
    wheel_in(5151);
    ASSERT_TRUE(pump_until([&] { return settled_word() && !probe.pending(); }));
    gdk_property_delete(gtk_widget_get_window(window), gdk_atom_intern_static_string("_MORLITH_MAP_SETTLED"));
    ASSERT_TRUE(pump_until([&] { return !settled_word(); }));
    // A large set on its way, overtaken by a small one shown at once.
    area.take(fixture_with(1000000));
    area.show(fixture());
    EXPECT_TRUE(pump_until([&] { return settled_word() == gulong{5151}; })) << "the map never said it settled";
    EXPECT_TRUE(pump_until([&] { return !probe.pending(); }));
    EXPECT_EQ(settled_word(), gulong{5151});
}

// A step is settled once the map shows what the step asked for: a spot set that the owner did
// not ask for, still being made ready, does not hold the step's word back until it comes.
TEST_F(Tab, AStepSettlesWithoutWaitingForASetOnItsWay) {
    open_on_screen();
    area.show(crowded());
    ASSERT_TRUE(pump_until([&] { return probe.view().zoom > 0 && !probe.pending(); }));
    // A large set on its way (a worker's second or so), then a wheel notch whose layers take
    // a small share of that.
    area.take(fixture_with(1000000));
    wheel_in(6262);
    std::optional<bool> set_on_its_way;
    ASSERT_TRUE(pump_until([&] {
        if (settled_word() == gulong{6262} && !set_on_its_way) set_on_its_way = probe.set_on_its_way();
        return set_on_its_way && !probe.pending();
    }));
    EXPECT_TRUE(*set_on_its_way) << "the step said settled only once the set came";
}

// A new spot set that is ready while the owner drags the map waits until the pointer has
// rested, then is shown; a later set replaces the one held.
TEST_F(Tab, ASetReadyDuringADragWaitsForThePointerToRest) {
    open();
    area.take(fixture_with(0));
    ASSERT_TRUE(pump_until([&] { return !probe.pending(); }));
    const std::size_t before = probe.view().spot_set.spots.size();
    button(probe.map(), GDK_BUTTON_PRESS, 300, 300);
    motion(probe.map(), 330, 300);
    ASSERT_NE(probe.view().drag, live_map::Drag::none);
    // Held: made ready (nothing is being made ready), not shown.
    auto held = [&] { return pump_until([&] { return !probe.pending(false); }) && probe.pending(true); };
    area.take(fixture_with(5));
    ASSERT_TRUE(held());
    area.take(fixture_with(40));
    ASSERT_TRUE(held());
    // Still dragging, however long the set has waited.
    for (int i = 0; i < 5; ++i) {
        motion(probe.map(), 330 + i, 300);
        settle();
    }
    EXPECT_EQ(probe.view().spot_set.spots.size(), before);
    EXPECT_TRUE(probe.pending(true));
    button(probe.map(), GDK_BUTTON_RELEASE, 335, 300);
    ASSERT_TRUE(pump_until([&] { return !probe.pending(); }));
    EXPECT_EQ(probe.view().spot_set.spots.size(), before + 40);
}
