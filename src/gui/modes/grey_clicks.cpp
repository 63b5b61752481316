// A press on a grey box of the Modes / Frequencies grid says why it cannot be ticked: the
// toolkit gives an insensitive box no click, so the grid's wrapper looks first.
#include "gui/modes/mode_table.hpp"

#include "engine/core/band_presets.hpp"
#include "gui/support/label_text.hpp"

namespace modes_gui {
namespace {

// Tells whether the point (x, y), given in the coordinates of `from`, falls on `box`. An unmapped
// box, such as one inside a closed expander, never matches, and neither does one whose coordinates
// cannot be translated.
bool under(GtkWidget* box, GtkWidget* from, double x, double y) {
    if (!gtk_widget_get_mapped(box)) return false;
    int bx = 0, by = 0;
    if (!gtk_widget_translate_coordinates(from, box, static_cast<int>(x), static_cast<int>(y), &bx,
                                          &by))
        return false;
    // The far edges are excluded: a box 20 pixels wide matches bx 0 to 19, so a point on the
    // border of two touching boxes belongs to one of them.
    return bx >= 0 && by >= 0 && bx < gtk_widget_get_allocated_width(box) &&
           by < gtk_widget_get_allocated_height(box);
}

}  // namespace

// Before build() has set hover_box there is nothing to look under, and the answer is "".
std::string ModeTable::grey_reason_at(double x, double y) const {
    if (!hover_box) return "";
    auto not_ticked = [](const std::string& band) {
        return band_label(band) + " is not ticked. Tick it first, then choose its modes.";
    };
    for (const auto& [row, bands] : cells)
        for (const auto& [band, box] : bands) {
            if (gtk_widget_is_sensitive(box) || !under(box, hover_box, x, y)) continue;
            // The row's own reason goes before the band's: when the row cannot run, ticking the
            // band would not free this cell.
            if (auto reason = unavailable.find(row); reason != unavailable.end())
                return reason->second;
            return not_ticked(band);
        }
    // refresh() greys a column box exactly when its band is not covered, so no other reason is
    // looked up.
    for (const auto& [band, box] : column_boxes)
        if (!gtk_widget_is_sensitive(box) && under(box, hover_box, x, y)) return not_ticked(band);
    for (const auto& [row, box] : row_boxes)
        if (!gtk_widget_is_sensitive(box) && under(box, hover_box, x, y))
            if (auto reason = unavailable.find(row); reason != unavailable.end())
                return reason->second;
    return "";
}

// Answers true when a message was put up. A press elsewhere answers false and leaves the message
// that is already showing.
bool ModeTable::explain_grey_press(double x, double y) {
    std::string reason = grey_reason_at(x, y);
    if (reason.empty() || !bars_message) return false;
    support_gui::set_label_text(GTK_LABEL(bars_message), reason.c_str());
    gtk_widget_show(bars_message);
    return true;
}

// Needs hover_box, so build() calls it after wrap_for_hover(). The gesture never claims the press,
// which still reaches a box that can be ticked.
void ModeTable::explain_grey_boxes() {
    // Capture phase: the wrapper sees the press before the grey box swallows it.
    gtk_widget_add_events(hover_box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    GtkGesture* press = gtk_gesture_multi_press_new(hover_box);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), GDK_BUTTON_PRIMARY);
    g_signal_connect(press, "pressed",
                     G_CALLBACK(+[](GtkGestureMultiPress*, gint, gdouble x, gdouble y, gpointer d) {
                         static_cast<ModeTable*>(d)->explain_grey_press(x, y);
                     }),
                     this);
    // In GTK 3 a widget does not own its gestures; storing the reference on hover_box keeps this
    // one alive as long as the widget and releases it with it.
    g_object_set_data_full(G_OBJECT(hover_box), "grey-presses", press, g_object_unref);
}

}  // namespace modes_gui
