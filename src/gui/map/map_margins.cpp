/*
 * Merges owed margins into two flags and draws them together after the frame clock's next paint,
 * through a handler that is dropped once it has fired.
 */
#include "gui/map/map_margins.hpp"

namespace live_map_gui {

void MapMargins::owe(bool land_too, bool openings_too) {
    land_due_ = land_due_ || land_too;
    openings_due_ = openings_due_ || openings_too;
}

void MapMargins::after_repaint(GtkWidget* map, bool land_too, bool openings_too) {
    if (!land_too && !openings_too) return;
    owe(land_too, openings_too);
    GdkFrameClock* clock = map ? gtk_widget_get_frame_clock(map) : nullptr;
    if (!clock) {
        draw_due();
        return;
    }
    // The handler already waiting on this clock will draw the merged flags too; a different clock
    // needs a new wait.
    if (after_paint_ && clock_ == clock && g_signal_handler_is_connected(clock, after_paint_))
        return;
    stop_waiting();
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    after_paint_ = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer d) { static_cast<MapMargins*>(d)->draw_due(); }),
        this);
}

void MapMargins::stop_waiting() {
    // The window's going may have taken the handler with it.
    if (clock_ && after_paint_ && g_signal_handler_is_connected(clock_, after_paint_))
        g_signal_handler_disconnect(clock_, after_paint_);
    if (clock_) g_object_unref(clock_);
    clock_ = nullptr;
    after_paint_ = 0;
}

void MapMargins::draw_due() {
    // The wait and the flags are cleared before drawing, so anything owed while draw_margins()
    // runs is kept for a later round.
    stop_waiting();
    const bool land_too = land_due_, openings_too = openings_due_;
    land_due_ = openings_due_ = false;
    if (land_too || openings_too) layers_.draw_margins(land_too, openings_too);
}

}  // namespace live_map_gui
