// The waterfall's built-in checks: gestures at the pixels of given frequencies, the bounded
// history ring, and, with a receiver's control socket named, live polling.
#include <cstdlib>
#include <stdexcept>

#include "gtk_shared/ui_scale.hpp"
#include "gui/listening/waterfall.hpp"
#include "gui/selftest/self_tests.hpp"

namespace listening_gui {
namespace {

// The first failure ends the whole run, so later steps may build on the state that earlier checks
// confirmed.
void check(bool condition, const char* text) {
    if (!condition) throw std::runtime_error(text);
}

void settle() {
    while (gtk_events_pending()) gtk_main_iteration();
}

// An upper sideband channel whose passband runs from the carrier at 14250000 up to 14253000. The
// gesture checks take their edge, inside and background positions from these numbers.
AudioChannel test_channel(const char* id) {
    AudioChannel c;
    c.id = id;
    c.modulation = Modulation::USB;
    c.frequency = 14250000;
    c.bandwidth = 3000;
    return c;
}

// The window holds the waterfall's widget, so destroying the window is how the callers end the
// display.
GtkWidget* window_with(AudioWaterfall& w) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
    gtk_container_add(GTK_CONTAINER(window), w.widget());
    return window;
}

// Takes the view's current limits, because a snapshot made for another view is refused. Build it
// after the last change of view.
SpectrumSnapshot frame(const AudioWaterfall::State& s, std::uint64_t number, float value) {
    SpectrumSnapshot f;
    f.sequence = number;
    f.low = s.view_low;
    f.high = s.view_high;
    f.power.assign(512, value);
    return f;
}

// Draws the display into an image of its own, so the result does not depend on what is on screen.
// The flush must precede reading the data. A row is 480 * 4 = 1920 bytes, so pixel (80, 33) is at
// byte 33 * 1920 + 80 * 4 = 63680.
std::uint32_t pixel(AudioWaterfall::State& s, int x, int y) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 96);
    cairo_t* cr = cairo_create(image);
    s.draw_into(cr, 480, 96);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    auto* data = cairo_image_surface_get_data(image);
    std::uint32_t p =
        *reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(image) + x * 4);
    cairo_surface_destroy(image);
    return p;
}

void click(AudioWaterfall::State& st, double f) {
    st.press(st.x_of(f), -1);
    st.release(st.x_of(f), -1);
}

// The target pixel is worked out before the press: a drag that pans changes the view, and the same
// frequency would then lie at another x.
void drag(AudioWaterfall::State& st, double from_f, double to_f) {
    double to_x = st.x_of(to_f);
    st.press(st.x_of(from_f), -1);
    st.motion(to_x, -1);
    st.release(to_x, -1);
}

// Dragging a passband edge sets the bandwidth, or at the carrier moves the tuned frequency.
void passband_edges() {
    // Each drag starts from the passband the previous one left, as configure() is not called again
    // until the sideband changes.
    int tunes = 0;
    double band_frequency = 0, band_width = 0;
    int passbands = 0;
    AudioWaterfall edges(
        [](double) {}, [&](double) { ++tunes; }, [](const std::string&) {}, false,
        [&](double f, double w) { band_frequency = f, band_width = w, ++passbands; });
    auto& e = *edges.state();
    GtkWidget* edge_window = window_with(edges);
    edges.configure(test_channel("edges"), "", 14200000, 14300000, 100, false);
    gtk_widget_show_all(edge_window);
    settle();
    // The carrier stays, so the width becomes 14252400 - 14250000 = 2400.
    drag(e, 14253000, 14252400);
    check(passbands == 1 && band_frequency == 14250000 && band_width == 2400,
          "Dragging the upper edge did not set the bandwidth");
    // Here the top stays at 14252400 while the carrier moves up by 300, which leaves a width of
    // 2100.
    drag(e, 14250000, 14250300);
    check(passbands == 2 && band_frequency == 14250300 && band_width == 2100,
          "Dragging the edge at the carrier did not move the tuned frequency");
    // The target lies far beyond the top, so the carrier stops where 200 Hz remain: 14252400 - 200
    // = 14252200.
    drag(e, 14250300, 14259000);
    check(passbands == 3 && band_frequency == 14252200 && band_width == 200,
          "The carrier edge passed the top of the passband");
    // Configuring again brings back the carrier at 14250000 and the 3000 width, now reaching down
    // to 14247000. Moving that lower edge up by 500 leaves 2500 and does not touch the carrier.
    AudioChannel lsb = test_channel("edges");
    lsb.modulation = Modulation::LSB;
    edges.configure(lsb, "", 14200000, 14300000, 100, false);
    drag(e, 14247000, 14247500);
    check(passbands == 4 && band_frequency == 14250000 && band_width == 2500,
          "Lower sideband edge was not mirrored");
    check(tunes == 0, "Dragging an edge retuned");
    gtk_widget_destroy(edge_window);
}

// With a real engine's socket: the spectrum polls without blocking, keeps coming, and the
// window's end leaves no poll behind. The window goes either way.
void live_polling(AudioWaterfall& gesture, GtkWidget* gesture_window) {
    // A plain reference that is still read after the window is destroyed; the caller keeps the
    // state alive for that.
    auto& s = *gesture.state();
    if (const char* socket = std::getenv("TELLOMAR_WATERFALL_TEST_SOCKET"); socket && *socket) {
        s.live = true;
        gesture.configure(test_channel("gesture"), socket, 14200000, 14300000, 100, true);
        s.poll();
        std::uint64_t accepted = s.accepted;
        gint64 until = g_get_monotonic_time() + 3000000;
        // Waits for an answer accepted after the count above, so data from before this poll cannot
        // satisfy the check.
        while ((s.in_flight || s.latest.empty() || s.accepted == accepted) &&
               g_get_monotonic_time() < until)
            g_main_context_iteration(nullptr, TRUE);
        check(!s.in_flight && s.latest.size() == 512 && s.accepted > accepted,
              "Asynchronous spectrum polling failed");
        accepted = s.accepted;
        // The suite's runs may share a busy machine: there the rate is not judged, only that
        // frames keep coming.
        bool untimed = std::getenv("MORLITH_SELF_TEST_UNTIMED") != nullptr;
        // Times are in microseconds. The timed run always lasts 0.6 s, in which six more frames
        // make 10 per second; the untimed one ends at the sixth frame or after 30 s.
        until = g_get_monotonic_time() + (untimed ? 30000000 : 600000);
        while (g_get_monotonic_time() < until && !(untimed && s.accepted >= accepted + 6))
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        check(s.accepted >= accepted + 6, "Waterfall refresh remains below 10 FPS");
        if (const char* shot = std::getenv("TELLOMAR_GUI_SPECTRUM_SCREENSHOT"); shot && *shot) {
            settle();
            // Stays false when there is no GDK window, no picture or no written file, so the one
            // check below covers them all.
            bool saved = false;
            if (GdkWindow* window = gtk_widget_get_window(gesture_window)) {
                int w = gdk_window_get_width(window), h = gdk_window_get_height(window);
                if (GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, w, h)) {
                    saved = gdk_pixbuf_save(picture, shot, "png", nullptr, nullptr);
                    g_object_unref(picture);
                }
            }
            check(saved, "Could not capture spectrum");
        }
        while (s.in_flight) g_main_context_iteration(nullptr, TRUE);
        // A new poll is started once the last has ended, so that the window is certain to be
        // destroyed with one pending.
        s.poll();
        check(s.in_flight, "Destruction fixture has no pending poll");
        gtk_widget_destroy(gesture_window);
        // Gives the pending poll up to ten seconds to end after its window is gone.
        until = g_get_monotonic_time() + 10000000;
        while (s.in_flight && g_get_monotonic_time() < until)
            g_main_context_iteration(nullptr, TRUE);
    } else {
        gtk_widget_destroy(gesture_window);
    }
}

}  // namespace

// Works through one display in a fixed order: the gestures, the divider, the spans and the history
// each start from the view and settings the steps before them left.
void audio_waterfall_self_test() {
    double last_preview = 0, last_tune = 0;
    int tunes = 0;
    AudioWaterfall gesture([&](double f) { last_preview = f; },
                           [&](double f) {
                               last_tune = f;
                               ++tunes;
                           },
                           [](const std::string&) {}, false);
    auto& s = *gesture.state();
    GtkWidget* gesture_window = window_with(gesture);
    gesture.configure(test_channel("gesture"), "", 14200000, 14300000, 100, false);
    gtk_widget_show_all(gesture_window);
    settle();

    // This lies below the passband, so the click tunes straight to the clicked frequency.
    click(s, 14248000);
    check(tunes == 1 && last_tune == 14248000, "Click did not tune");
    // Pressed inside the passband, the drag moves the dial by the pointer's distance and not to
    // the pointer: 14250000 + 1000 = 14251000. The dial still starts at 14250000 because the click
    // before only reported its frequency. Until the release only the preview may change.
    s.press(s.x_of(14251000), -1);
    s.motion(s.x_of(14252000), -1);
    check(tunes == 1 && last_preview == 14251000, "Drag submitted an intermediate tune");
    s.release(s.x_of(14252000), -1);
    check(tunes == 2 && last_tune == 14251000, "Passband drag did not retune");
    double low_before = s.view_low;
    // Starts outside the passband, so it moves the view: pulling the picture to the left brings in
    // higher frequencies.
    drag(s, 14247000, 14246000);
    check(tunes == 2 && s.view_low > low_before, "Background drag tuned instead of panning");
    s.place(14262000, 10000);
    check(s.view_low > 14250000, "Test setup: the dial should be off-screen after panning");
    double view_low = s.view_low, view_high = s.view_high;
    // The same channel again, as in a periodic refresh: without a change of frequency the panned
    // view has to stay. The changed frequency further down must bring the view along.
    gesture.configure(test_channel("gesture"), "", 14200000, 14300000, 100, false);
    check(s.view_low == view_low && s.view_high == view_high,
          "A refresh snapped the panned waterfall back to the tuned frequency");
    AudioChannel moved = test_channel("gesture");
    moved.frequency = 14285000;
    gesture.configure(moved, "", 14200000, 14300000, 100, false);
    check(s.view_low != view_low && s.view_low <= 14285000 && s.view_high >= 14285000,
          "Tuning to an off-screen frequency did not follow the dial");
    gesture.configure(test_channel("gesture"), "", 14200000, 14300000, 100, false);
    // The whole 3000 Hz passband must fit under the capture's upper limit of 14300000, so a click
    // at that limit tunes to 14297000.
    s.place(14299500, 10000);
    click(s, 14300000);
    check(last_tune == 14297000, "Click escaped complete-passband capture limits");
    int tunes_now = tunes;
    // No button is held here, so the movement may only update the hover position.
    s.motion(s.x_of(14297250), -1);
    check(std::abs(s.frequency_at(s.hover_x) - 14297250) <= 1 && tunes == tunes_now,
          "Hover did not track the pointer frequency");

    int reported = 0;
    gesture.on_layout([&](int h) { reported = h; });
    s.hover_x = -1;
    const double scale = ui_scale::factor();
    double x = s.x_of(14297250);
    double y = s.divider_y();
    s.press(x, y);
    check(s.divider_drag, "The divider was not taken hold of");
    int height = s.spectrum_height;
    // The height is kept in unscaled units and the pointer moves in scaled ones: at a scale of 2,
    // 40 pixels add 20.
    s.motion(x, y + 20 * scale);
    check(s.spectrum_height == height + 20, "Divider drag did not resize the spectrum strip");
    s.release(x, y + 20 * scale);
    check(reported == height + 20 && tunes == tunes_now && !s.divider_drag,
          "Divider drag did not report its height, or tuned");
    s.press(x, s.divider_y());
    // A pointer far above the widget shrinks the strip only to its minimum of 12.
    s.motion(x, -1000);
    s.release(x, -1000);
    check(s.spectrum_height == 12, "Divider drag went above the strip's minimum");
    // This height also decides where the history begins, and so which pixel rows the colour checks
    // below read.
    gesture.set_spectrum_height(30);
    check(gesture.spectrum_height() == 30, "Spectrum height was not set");
    s.press(x, s.divider_y() + 40 * scale);
    bool held = s.divider_drag;
    s.release(x, s.divider_y() + 40 * scale);
    check(!held, "A press below the divider took hold of it");

    // The full span is the capture's width, 14300000 - 14200000 = 100000.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(s.span_combo), "full");
    check(s.span() == 100000 && s.view_high - s.view_low == 100000,
          "Full-capture span did not cover the capture");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(s.span_combo), "10000");
    s.place(14299500, 10000);
    SpectrumSnapshot first = frame(s, 1, -90);
    first.power[300] = -30;
    s.accept(first);
    check(s.rows == 1, "Snapshot missing");
    // The same sequence number a second time must add nothing.
    s.accept(first);
    check(s.rows == 1, "Stale snapshot added a row");
    // These 2051 frames and the first make 2052, four more than the 2048 rows the history keeps.
    for (std::uint64_t n = 2; n <= 2052; ++n) s.accept(frame(s, n, -90));
    check(s.rows == 2048, "Waterfall history is unbounded");
    // A fixed floor makes the colours predictable: -100 gives color(0) and -80 gives color(0.5).
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.auto_level), FALSE);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(s.floor_spin), -100);
    // Rows 33 and 34 lie right under the divider at an interface scale of 1.
    const double scale_before = ui_scale::factor();
    ui_scale::set_factor(1.0);
    s.head = 1;
    s.hover_x = -1;
    // Numbers may skip, here from 2052 to 2058; a frame only has to be newer than the last
    // accepted one.
    s.accept(frame(s, 2058, -100));
    check(pixel(s, 80, 33) == color(0), "Waterfall dropped/interleaved the newest row");
    // Loud and quiet frames alternate, starting loud at 2059, so row 33 must show the newest frame
    // and row 34 the opposite one before it. A lost or swapped row would show the wrong colour.
    for (std::uint64_t n = 2059; n <= 2063; ++n) {
        bool loud = (n - 2059) % 2 == 0;
        s.accept(frame(s, n, loud ? -80 : -100));
        check(pixel(s, 80, 33) == color(loud ? 0.5 : 0),
              "Waterfall dropped/interleaved the newest row");
        check(pixel(s, 80, 34) == color(loud ? 0 : 0.5), "Waterfall history is out of order");
    }
    ui_scale::set_factor(scale_before);

    passband_edges();

    std::uint32_t head = s.head;
    s.accept(frame(s, s.last_accepted - 1, -90));
    check(s.head == head, "Out-of-order response was rendered");
    // The sequence number is acceptable, so only the limit shifted by 1 can cause the refusal.
    SpectrumSnapshot off = frame(s, s.last_accepted + 1, -90);
    off.low += 1;
    s.accept(off);
    check(s.head == head, "Mismatched view was rendered");
    {
        AudioWaterfall third({}, {}, {}, false);
        std::string id = third.state()->view_id;
        gtk_widget_destroy(third.widget());
        check(id != s.view_id, "Two displays share a monitor ID");
    }

    // Stays in scope past the window's destruction, because `s` is only a reference and is read
    // again below.
    auto state = gesture.state();
    live_polling(gesture, gesture_window);
    check(s.stopped && s.timer == 0, "Destroyed waterfall retained timer");
}

}  // namespace listening_gui
