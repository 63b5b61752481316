// A receiver's level panel on an Xvfb display: the meter's lit segments for a level, the
// overload's red top, the stale and stopped states, and the badge's text, class and
// tooltip in each state (a screenshot of each).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "gui/telemetry/level_panel.hpp"

using namespace telemetry_gui;

namespace {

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
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 408, 34);
        cairo_t* cr = cairo_create(s);
        panel->draw(cr, 408);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + 10 * cairo_image_surface_get_stride(s));
        std::uint32_t p = row[4 + 10 * i + 4];
        cairo_surface_destroy(s);
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
    }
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
    std::string badge_class() {
        for (const char* c : {"rf-overload", "rf-recovered", "muted"})
            if (gtk_style_context_has_class(gtk_widget_get_style_context(panel->badge), c)) return c;
        return "";
    }
    void shot(const std::string& name) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (GdkPixbuf* p = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window))) {
            gdk_pixbuf_save(p, (std::string(MORLITH_BUILD_DIR) + "/" + name).c_str(), "png", nullptr, nullptr);
            g_object_unref(p);
        }
    }
};

const std::array<int, 3> green{66, 209, 158}, amber{255, 199, 82}, dark{33, 56, 74}, red{255, 64, 64};

void near(std::array<int, 3> got, std::array<int, 3> want, int i) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 2) << "segment " << i;
}

}  // namespace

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
    for (const auto& c : cases) {
        auto r = reading(c.overload, c.episodes, 0.5);
        r.owned = r.overload.owned = c.owned;
        r.overload.since_overload = c.since;
        panel->show(r);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(panel->badge)), c.text) << c.file;
        EXPECT_EQ(badge_class(), c.style) << c.file;
        gchar* tip = gtk_widget_get_tooltip_text(panel->badge);
        EXPECT_EQ(std::string(tip ? tip : "").rfind(c.tooltip_start, 0), 0u) << (tip ? tip : "");
        g_free(tip);
        shot(c.file);
    }
    // Overload: the top six segments red, lit or not; a stale or stopped meter is dark.
    auto r = reading("detected", 1, 0.5);
    panel->show(r);
    EXPECT_TRUE(panel->overload_shown);
    near(segment(33), amber, 33);
    near(segment(34), red, 34);
    near(segment(39), red, 39);
    r = reading("clear", 1, 0.5);
    r.levels_age = 6;
    panel->show(r);
    EXPECT_FALSE(panel->meter_active);
    EXPECT_EQ(panel->state, "stale");
    near(segment(0), dark, 0);
    gchar* tip = gtk_widget_get_tooltip_text(panel->meter);
    EXPECT_NE(std::string(tip).find("State: stale"), std::string::npos);
    g_free(tip);
}
