/*
 * Feeds the pointer events of two GTK widgets into the shared map view and asks the host for the
 * repaints they call for. connect() stores the widgets and then hooks its handlers on them; each
 * handler gets this object as its user data, so the object has to outlive those connections. Event
 * positions are divided by the interface scale before the view sees them. Two separate clocks are
 * kept: note() stores the event's own time for last_time(), while pointer_at_ holds monotonic time
 * and, together with the view's drag state, decides busy().
 */
#include "gui/map/map_input.hpp"

#include <utility>

#include "gtk_shared/ui_scale.hpp"

namespace live_map_gui {

MapInput::MapInput(live_map::MapView& view, Host host) : view_(view), host_(std::move(host)) {}

// Meant to run once per pair of widgets: a second call on the same ones would add a second set of
// handlers, and each press or wheel step would count twice. The members are set first because
// connect_timeline() and connect_map() hook onto them.
void MapInput::connect(GtkWidget* timeline, GtkWidget* map) {
    timeline_ = timeline;
    map_ = map;
    connect_timeline();
    connect_map();
    // When the pointer last worked the map or the timeline; hovering alone does not count.
    for (GtkWidget* w : {timeline, map})
        g_signal_connect(
            w, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer d) -> gboolean {
                // GTK emits the general "event" signal before the specific one, so pointer_at_ is
                // already fresh when the press, motion or scroll handlers further down run.
                const GdkEventType type = e->type;
                const bool dragged =
                    type == GDK_MOTION_NOTIFY &&
                    (e->motion.state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK));
                if (type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE || type == GDK_SCROLL ||
                    dragged)
                    static_cast<MapInput*>(d)->pointer_at_ = g_get_monotonic_time();
                // FALSE lets the event go on to its specific signal; TRUE here would silence all
                // the other handlers.
                return FALSE;
            }),
            this);
}

bool MapInput::busy() const {
    // A button held still sends no events, so an open drag counts by itself, however long it
    // lasts. Otherwise the last work has to be under 1,000,000 microseconds old: a wheel step at
    // 5,000,000 keeps this true until just before 6,000,000. The test for zero keeps "nothing yet"
    // from passing as a recent event.
    return view_.drag != live_map::Drag::none ||
           (pointer_at_ > 0 && g_get_monotonic_time() - pointer_at_ < pointer_rest_us);
}

// The timeline's pointer: choosing and sliding the window of time.
void MapInput::connect_timeline() {
    g_signal_connect(timeline_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         if (e->button != 1) return FALSE;
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         double f = ui_scale::factor();
                         a->view_.timeline_press(e->x / f, e->y / f);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(timeline_, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer d) -> gboolean {
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         // Read before timeline_motion() runs, so the repaint follows the state
                         // the motion found. Sliding the window changes what the map shows and
                         // needs both redrawn; plain hovering, or a pan, needs the timeline alone.
                         bool dragging = a->view_.drag != live_map::Drag::none &&
                                         a->view_.drag != live_map::Drag::pan;
                         a->view_.timeline_motion(e->x / ui_scale::factor());
                         if (dragging)
                             a->host_.redraw();
                         else
                             gtk_widget_queue_draw(a->timeline_);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(timeline_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         if (e->button != 1) return FALSE;
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         a->view_.timeline_release();
                         a->host_.redraw();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(timeline_, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* a = static_cast<MapInput*>(d);
                         // No position inside the widget is negative, so -1 stands for no pointer.
                         // Leaving is not passed to note(), so last_time() keeps the time of the
                         // press, motion, release or scroll before it.
                         a->view_.timeline_hover_x = -1;
                         gtk_widget_queue_draw(a->timeline_);
                         return FALSE;
                     }),
                     this);
}

// The map's pointer: panning, zooming, hovering, the pills.
void MapInput::connect_map() {
    g_signal_connect(map_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         if (e->button != 1) return FALSE;
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         double f = ui_scale::factor();
                         // GTK reports a double click as a second ordinary press followed by
                         // GDK_2BUTTON_PRESS, so map_press() has already run twice with false when
                         // it gets true.
                         a->view_.map_press(e->x / f, e->y / f, e->type == GDK_2BUTTON_PRESS);
                         a->host_.redraw();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(map_, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer d) -> gboolean {
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         double f = ui_scale::factor();
                         a->view_.map_motion(e->x / f, e->y / f);
                         gtk_widget_queue_draw(a->map_);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(map_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         if (e->button != 1) return FALSE;
                         auto* a = static_cast<MapInput*>(d);
                         a->note(reinterpret_cast<GdkEvent*>(e));
                         a->view_.map_release();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(map_, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* a = static_cast<MapInput*>(d);
                         a->view_.pointer_x = a->view_.pointer_y = -1;
                         a->host_.left_map();
                         gtk_widget_queue_draw(a->map_);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(map_, "scroll-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer d) -> gboolean {
                         static_cast<MapInput*>(d)->scrolled(e);
                         return TRUE;
                     }),
                     this);
}

// Brings wheels and touchpads to one measure, positive for up. The time is noted even when the
// event then turns out to hold no vertical step.
void MapInput::scrolled(const GdkEventScroll* e) {
    note(reinterpret_cast<const GdkEvent*>(e));
    double steps = 0;
    if (e->direction == GDK_SCROLL_UP)
        steps = 1;
    else if (e->direction == GDK_SCROLL_DOWN)
        steps = -1;
    else if (e->direction == GDK_SCROLL_SMOOTH) {
        double dx = 0;
        double dy = 0;
        gdk_event_get_scroll_deltas(reinterpret_cast<const GdkEvent*>(e), &dx, &dy);
        // GDK's dy grows downward, hence the sign change: a dy of -0.5 becomes half a step up.
        steps = -dy;
    }
    // Sideways scrolling and smooth events with no vertical movement end here, so the host is not
    // told of a zoom.
    if (steps == 0) return;
    double f = ui_scale::factor();
    // The view takes the step before the host hears of it, so zoomed() and the repaint find the
    // new state. The pointer's position goes along with the steps.
    view_.map_scroll(e->x / f, e->y / f, steps);
    host_.zoomed();
    host_.redraw_map();
}

}  // namespace live_map_gui
