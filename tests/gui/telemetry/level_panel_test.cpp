// A receiver's level panel on an Xvfb display: the meter's lit segments for a level, the
// overload's red top, the stale and stopped states, and the badge's text, class and
// tooltip in each state (a screenshot of each).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "gui/telemetry/level_panel.hpp"

using namespace telemetry_gui;

namespace {

// Each test gets its own panel in an offscreen window, so the widgets are realized and styled
// without a place on the screen. TearDown destroys the widgets; the LevelPanel object goes later,
// with the fixture.
struct Panel : ::testing::Test {
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    std::unique_ptr<LevelPanel> panel;
    void SetUp() override {
        gtk_init(nullptr, nullptr);
        window = gtk_offscreen_window_new();
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_container_add(GTK_CONTAINER(window), box);
        panel = level_panel(box, "RSP1A · 0001");
        gtk_widget_show_all(window);
    }
    void TearDown() override { gtk_widget_destroy(window); }
    // The meter drawn 408 wide: 40 segments of 10 pixels from x = 4.
    std::array<int, 3> segment(int i) {
        // The panel paints straight into this surface, so a segment shows the last reading at
        // once, without waiting for GTK to redraw.
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 408, 34);
        cairo_t* cr = cairo_create(s);
        panel->draw(cr, 408);
        cairo_destroy(cr);
        // Cairo may hold drawing back, so it must be flushed before the pixels are read directly.
        cairo_surface_flush(s);
        // The stride counts bytes, so the step to row 10 is made on the byte pointer, before the
        // cast to 32-bit pixels.
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + 10 * cairo_image_surface_get_stride(s));
        // Four pixels into the segment, away from its edges: segment 0 is read at x = 8, segment
        // 39 at x = 398.
        std::uint32_t p = row[4 + 10 * i + 4];
        cairo_surface_destroy(s);
        // RGB24 holds red in bits 16-23, green in 8-15 and blue in 0-7, so 0x42D19E gives 66, 209,
        // 158.
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
    }
    // An owned receiver with levels 0.1 s old, the baseline that tests alter one field at a time.
    // The time since the overload keeps its default here; tests that depend on it set it
    // themselves.
    LevelPanel::Reading reading(const char* overload, std::uint64_t episodes, double rms) {
        LevelPanel::Reading r;
        r.owned = true;
        r.have_levels = true;
        r.levels_age = 0.1;
        r.snapshot.levels.state = "ready";
        r.snapshot.levels.rms = rms;
        r.snapshot.levels.hold = rms;
        r.overload.owned = true;
        r.overload.state = overload;
        r.overload.episodes = episodes;
        return r;
    }
    // Gives the first match in this order, so an rf-overload class left behind by an earlier state
    // is reported ahead of the newer class and fails the comparison.
    std::string badge_class() {
        for (const char* c : {"rf-overload", "rf-recovered", "muted"})
            if (gtk_style_context_has_class(gtk_widget_get_style_context(panel->badge), c)) return c;
        return "";
    }
    // Pending events run first, so the picture shows the state just set and not the frame before
    // it. A failed save is ignored: the pictures are for people, not part of the pass criteria.
    void shot(const std::string& name) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        // The caller owns the returned pixbuf, hence the unref; with no pixbuf the picture is
        // skipped.
        if (GdkPixbuf* p = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window))) {
            gdk_pixbuf_save(p, (std::string(MORLITH_BUILD_DIR) + "/" + name).c_str(), "png", nullptr, nullptr);
            g_object_unref(p);
        }
    }
};

const std::array<int, 3> green{66, 209, 158}, amber{255, 199, 82}, dark{33, 56, 74}, red{255, 64, 64};

// Two steps of slack per channel absorb rounding between the drawing colours and 8-bit pixels.
void near(std::array<int, 3> got, std::array<int, 3> want, int i) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 2) << "segment " << i;
}

}  // namespace

// An rms of 0.5 is 20 log10(0.5) = -6.02 dB. On a 60 dB scale that fills 1 - 6.02/60 = 0.8997 of
// the meter, or 35.99 of 40 segments, so the partly covered segment 35 is lit and 36 is not. Amber
// starts at 30.
TEST_F(Panel, HalfFullScaleLightsSegmentsUpTo35) {
    panel->show(reading("clear", 0, 0.5));
    EXPECT_TRUE(panel->meter_active);
    for (int i : {0, 29}) near(segment(i), green, i);
    for (int i : {30, 35}) near(segment(i), amber, i);
    for (int i : {36, 39}) near(segment(i), dark, i);
    shot("level-clear.png");
}

TEST_F(Panel, BadgeStatesAndMeterStates) {
    struct Case {
        const char* overload;
        std::uint64_t episodes;
        // The rows with 59 and 61 sit on either side of the one-minute limit after which a
        // recovered badge goes back to muted.
        double since;
        bool owned;
        const char* text;
        const char* style;
        const char* tooltip_start;
        const char* file;
    };
    const Case cases[] = {
        {"detected", 2, 0, true, "RF !", "rf-overload", "SDR input overloaded. Reduce RF Gain. Episodes: 2", "badge-overload.png"},
        {"clear", 2, 59, true, "RF !", "rf-recovered", "Receiver reports recovery. Overload episodes this session: 2",
         "badge-recovered.png"},
        {"clear", 2, 61, true, "RF", "muted", "No recent RF overload. Overload episodes this session: 2", "badge-clear.png"},
        {"unknown", 0, 0, true, "RF", "muted", "Waiting for an SDR input overload or recovery notification",
         "badge-waiting.png"},
        {"clear", 0, 0, false, "RF", "muted", "Receiver is stopped", "badge-stopped.png"},
    };
    // One panel goes through all the rows, so each row also checks that the text, class and
    // tooltip of the row before were replaced.
    for (const auto& c : cases) {
        auto r = reading(c.overload, c.episodes, 0.5);
        r.owned = r.overload.owned = c.owned;
        r.overload.since_overload = c.since;
        panel->show(r);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(panel->badge)), c.text) << c.file;
        EXPECT_EQ(badge_class(), c.style) << c.file;
        gchar* tip = gtk_widget_get_tooltip_text(panel->badge);
        // A position of 0 from rfind(..., 0) means "starts with"; the tooltip may continue after
        // the checked part.
        EXPECT_EQ(std::string(tip ? tip : "").rfind(c.tooltip_start, 0), 0u) << (tip ? tip : "");
        g_free(tip);
        shot(c.file);
    }
    // Overload: the top six segments red, lit or not; a stale or stopped meter is dark.
    auto r = reading("detected", 1, 0.5);
    // The level is still 0.5, so without the overload segments 34 and 35 would be amber and 39
    // dark; segment 33 stays amber just below the red block.
    panel->show(r);
    EXPECT_TRUE(panel->overload_shown);
    near(segment(33), amber, 33);
    near(segment(34), red, 34);
    near(segment(39), red, 39);
    r = reading("clear", 1, 0.5);
    // Only the age makes this reading stale: its state is still "ready" and its level would light
    // 36 segments.
    r.levels_age = 6;
    panel->show(r);
    EXPECT_FALSE(panel->meter_active);
    EXPECT_EQ(panel->state, "stale");
    // Segment 0 is the first to light, so finding it dark shows the level is no longer drawn.
    near(segment(0), dark, 0);
    gchar* tip = gtk_widget_get_tooltip_text(panel->meter);
    EXPECT_NE(std::string(tip).find("State: stale"), std::string::npos);
    g_free(tip);
}

namespace {

// GObject notifies on a property write by default, even when the value is equal, so this counts
// writes and not just changes of text. The counter is updated through its address and must live as
// long as notifications can arrive.
int count_tooltip_changes(GtkWidget* widget, int* counter) {
    return static_cast<int>(g_signal_connect(widget, "notify::tooltip-text",
                                             G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
                                             counter));
}

// Copies the string GTK allocated and frees it; a widget without a tooltip gives an empty string.
std::string tooltip(GtkWidget* widget) {
    gchar* tip = gtk_widget_get_tooltip_text(widget);
    std::string text = tip ? tip : "";
    g_free(tip);
    return text;
}

}  // namespace

// Meter replies arrive many times a second with the same overload state: the tooltips stay
// as they are, so the toolkit's tooltip can show; a new state still reaches them.
TEST_F(Panel, IdenticalReadingsLeaveTheTooltipsAlone) {
    auto r = reading("clear", 2, 0.5);
    // Two minutes is past the recovered period, so the badge is in its steady muted state and no
    // time limit is crossed during the repeats.
    r.overload.since_overload = 120;
    // Shown once before the counters are connected, so the first writing of the tooltips is not
    // counted.
    panel->show(r);
    int badge_changes = 0, meter_changes = 0;
    count_tooltip_changes(panel->badge, &badge_changes);
    count_tooltip_changes(panel->meter, &meter_changes);
    for (int i = 0; i < 20; ++i) panel->show(r);
    EXPECT_EQ(badge_changes, 0);
    EXPECT_EQ(meter_changes, 0);

    panel->show(reading("detected", 3, 0.5));
    EXPECT_EQ(badge_changes, 1);
    EXPECT_EQ(tooltip(panel->badge).rfind("SDR input overloaded. Reduce RF Gain. Episodes: 3", 0), 0u);
    // The level and its age did not change, so the new overload state must reach the badge's
    // tooltip alone.
    EXPECT_EQ(meter_changes, 0);
    auto stale = reading("detected", 3, 0.5);
    // Now the overload part repeats and only the levels age, which must write the meter's tooltip
    // exactly once.
    stale.levels_age = 6;
    panel->show(stale);
    EXPECT_EQ(meter_changes, 1);
    EXPECT_NE(tooltip(panel->meter).find("State: stale"), std::string::npos);
}

// The same readings again ask the window for no frame of restyling: such a frame would
// hold back the next repaint of whatever page is shown (the Live Map's steps among them).
// A new state still restyles the badge.
TEST_F(Panel, IdenticalReadingsAskTheWindowForNoFrame) {
    auto r = reading("clear", 2, 0.5);
    r.overload.since_overload = 120;
    panel->show(r);
    // A widget has a frame clock only once it is realized, which showing the window in SetUp has
    // done.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    ASSERT_NE(clock, nullptr);
    int updates = 0, frames = 0;
    // The clock emits "update" only in frames where that phase was asked for, while "after-paint"
    // marks the end of a frame. The first counter finds restyling, the second tells when a frame
    // is over.
    g_signal_connect(clock, "update", G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &updates);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &frames);
    // A frame of our own, waited for (bounded): whatever the readings asked for runs in it.
    auto next_frame = [&] {
        const int before = frames;
        // A queued draw asks for a paint but not for the update phase, so the helper's own frame
        // does not disturb the count.
        gtk_widget_queue_draw(window);
        const gint64 until = g_get_monotonic_time() + 20000000;
        while (frames == before && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
        return frames > before;
    };
    // This frame uses up whatever the window's first display and the first reading asked for; the
    // count starts from zero after it.
    ASSERT_TRUE(next_frame());
    updates = 0;
    // The main loop does not run between these calls, so any request they make is still pending
    // for the next frame.
    for (int i = 0; i < 20; ++i) panel->show(r);
    ASSERT_TRUE(next_frame());
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(badge_class(), "muted");

    panel->show(reading("detected", 3, 0.5));
    ASSERT_TRUE(next_frame());
    EXPECT_GT(updates, 0);
    EXPECT_EQ(badge_class(), "rf-overload");
}

// In a window on the display, with readings arriving every 50 ms and the pointer resting
// on the badge, the toolkit shows the badge's tooltip (screenshot of the screen).
TEST(PanelOnScreen, TooltipShowsWhileReadingsArrive) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 80);
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    auto panel = level_panel(box, "RSP1A · 0001");
    gtk_widget_show_all(window);

    // The timer gets this struct by address, so panel and reading travel together as one user-data
    // pointer.
    struct Feed {
        LevelPanel* panel;
        LevelPanel::Reading r;
    } feed{panel.get(), {}};
    feed.r.owned = feed.r.have_levels = true;
    feed.r.levels_age = 0.1;
    feed.r.snapshot.levels.state = "ready";
    feed.r.snapshot.levels.rms = feed.r.snapshot.levels.hold = 0.3;
    feed.r.overload.owned = true;
    feed.r.overload.state = "detected";
    feed.r.overload.episodes = 1;
    // The callback runs on this thread, and only while pump_until iterates the main loop, so it
    // needs no lock around the panel.
    const guint timer = g_timeout_add(50, +[](gpointer d) -> gboolean {
        auto* f = static_cast<Feed*>(d);
        f->panel->show(f->r);
        return G_SOURCE_CONTINUE;
    }, &feed);

    auto visible_tooltip = [] {
        // GTK shows tooltips in a toplevel of its own private type, so it is found by type name.
        // The mapped check matters because a hidden tooltip window can stay in the list. Only the
        // list is freed, not the windows.
        GList* all = gtk_window_list_toplevels();
        bool shown = false;
        for (GList* l = all; l; l = l->next)
            if (std::string(G_OBJECT_TYPE_NAME(l->data)) == "GtkTooltipWindow" && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                shown = true;
        g_list_free(all);
        return shown;
    };
    // Wait (bounded) for the badge to be on screen, then rest the pointer on it.
    const gint64 start = g_get_monotonic_time();
    // Limits count from the common start, not from each call. To wait a further 100 ms a caller
    // therefore passes the time elapsed so far plus 100000, with a condition that is always false.
    auto pump_until = [&](auto done, gint64 limit_us) {
        while (!done() && g_get_monotonic_time() - start < limit_us) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(10000);
        }
        return done();
    };
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(panel->badge) && gtk_widget_get_allocated_width(panel->badge) > 1; },
                           20000000));
    gint x = 0, y = 0;
    // A label has no window of its own: this is the origin of the window it is drawn in, and the
    // allocation's x and y must be added to reach the badge on the screen.
    gdk_window_get_origin(gtk_widget_get_window(panel->badge), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(panel->badge, &a);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    GdkScreen* screen = gdk_screen_get_default();
    // The pointer lands 3 pixels beside the centre and moves there after 100 ms, so the badge sees
    // motion inside it and not just an arrival.
    gdk_device_warp(pointer, screen, x + a.x + a.width / 2 - 3, y + a.y + a.height / 2);
    pump_until([] { return false; }, g_get_monotonic_time() - start + 100000);
    gdk_device_warp(pointer, screen, x + a.x + a.width / 2, y + a.y + a.height / 2);
    const bool shown = pump_until(visible_tooltip, 30000000);
    // Let the tooltip live through several more readings before the screenshot.
    pump_until([] { return false; }, g_get_monotonic_time() - start + 600000);
    EXPECT_TRUE(shown) << "the badge's tooltip never appeared";
    // Some 600 ms after the first check, about twelve readings later, the tooltip must still be
    // mapped.
    EXPECT_TRUE(visible_tooltip()) << "the tooltip went away while readings arrived";
    GdkWindow* root = gdk_get_default_root_window();
    // Taken from the root window because the tooltip is a separate window that a picture of the
    // panel would miss.
    if (GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, 700, 300)) {
        gdk_pixbuf_save(p, (std::string(MORLITH_BUILD_DIR) + "/level-badge-tooltip.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(p);
    }
    // The timer goes before the window, since its callback writes to the panel's widgets.
    g_source_remove(timer);
    gtk_widget_destroy(window);
}
