/*
 * Puts the timeline and the map into one page as two drawing areas, and wires toolkit signals,
 * timers and worker results to the view, the drawing and the step that paces the map's repaints. A
 * spot set goes from take() through the sets' worker to use(), which gives it to the view and asks
 * for a redraw; the "draw" signal then paints into a picture and copies that to the window. Each
 * timer or idle turn is a source id in the area, zero when none is due, cleared by its own
 * callback and removed by the destructor. Reading and writing activity.ini, as well as the missile
 * animation, depend on `persist`.
 */
#include "gui/map/map_area.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "gtk_shared/ui_scale.hpp"
#include "gui/planner/profile.hpp"
#include "platform/owned_file.hpp"

namespace live_map_gui {
namespace {

constexpr const char* group = "LiveMap";

// Reads activity.ini; false when it exists but does not parse.
bool load_ini(GKeyFile* file, const std::string& path, GKeyFileFlags flags, bool* missing) {
    // `missing` sets a file that is not there yet, which remember() may create, apart from one
    // that failed to load for another reason. Both return false.
    GError* error = nullptr;
    bool ok = g_key_file_load_from_file(file, path.c_str(), flags, &error);
    *missing = !ok && error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (error) g_error_free(error);
    return ok;
}

// The widget's picture at its allocated size, made again when missing or of another size:
// one the display takes without a copy of its own (shared memory on X) where it can.
bool fit_picture(GtkWidget* widget, cairo_surface_t*& picture) {
    // Allocations are in logical pixels, the picture in device pixels: 400 by 300 at a scale
    // factor of 2 needs 800 by 600.
    const int factor = gtk_widget_get_scale_factor(widget);
    const int width = gtk_widget_get_allocated_width(widget) * factor,
              height = gtk_widget_get_allocated_height(widget) * factor;
    // Without an area the picture stays as it was, and callers skip their drawing.
    if (width <= 0 || height <= 0) return false;
    // An image surface cannot change its size, so one that no longer fits is dropped. The caller's
    // pointer is nulled along with it, since it is held by reference and destroyed again later if
    // set.
    if (picture && (cairo_image_surface_get_width(picture) != width ||
                    cairo_image_surface_get_height(picture) != height)) {
        cairo_surface_destroy(picture);
        picture = nullptr;
    }
    if (picture) return true;
    // A widget not yet realized has no window of its own; the top level's does for creating a
    // surface of the same kind, so that a page never opened can have its picture too.
    GdkWindow* window = gtk_widget_get_window(widget);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!window && gtk_widget_is_toplevel(top)) window = gtk_widget_get_window(top);
    if (window)
        picture = gdk_window_create_similar_image_surface(window, CAIRO_FORMAT_RGB24, width, height,
                                                          factor);
    // The size check above reads the picture as an image surface, so one of any other type, or one
    // in error, is given up for plain memory.
    if (picture && (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS ||
                    cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE)) {
        cairo_surface_destroy(picture);
        picture = nullptr;
    }
    if (!picture) {
        // Plain memory knows nothing of the scale, which the window's call got as its last
        // argument, so it is set by hand here.
        picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_surface_set_device_scale(picture, factor, factor);
    }
    return true;
}

// A comma-separated list's items, empty ones kept.
std::vector<std::string> comma_items(const std::string& text) {
    // "a,,b" gives "a", an empty item and "b". The loop runs while `at` is at most the size, so
    // "a," still yields its last, empty item; after the final item `at` is size + 1 and the loop
    // ends.
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        items.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

}  // namespace

// The step, the sets and the input know nothing of the area: they reach it through these
// callbacks. All of them hold `this`, so the area has to stay at one address. `map` is null until
// build(), hence the checks before drawing.
MapArea::MapArea()
    : step({[] { return static_cast<double>(g_get_monotonic_time()) / 1e6; },
            [this](double seconds) {
                // One wake-up at a time: a new one replaces the one before it.
                if (step_timer) g_source_remove(step_timer);
                // Rounded up so that the timer does not fire before the time asked for: 0.0123 s
                // becomes 13 ms, where cutting off would give 12.
                step_timer = g_timeout_add(
                    static_cast<guint>(std::ceil(seconds * 1000)),
                    +[](gpointer d) -> gboolean {
                        auto* a = static_cast<MapArea*>(d);
                        // Cleared before wake(), which may ask for another wake-up: with the old
                        // id still there the callback above would remove the source now running,
                        // and clearing it afterwards would lose the new id.
                        a->step_timer = 0;
                        a->step.wake();
                        return G_SOURCE_REMOVE;
                    },
                    this);
            },
            [this] {
                if (step_timer) g_source_remove(step_timer);
                step_timer = 0;
            },
            [this] {
                if (map) gtk_widget_queue_draw(map);
            },
            // What the step asked for: a spot set on its way is no step's, and the draw
            // that shows it says settled again when it comes.
            [this] { return drawing.pending(); }, [this] { ready_dots_soon(); },
            [this](std::uint32_t time) { say_settled(time); }}),
      sets({[this] { return shown && input.busy(); },
            [this](MapSets::Ready set) { use(std::move(set)); }, [this] { step.work_back(); }}),
      input(view, {[this] { redraw(); }, [this] { redraw_map(); },
                   [this] {
                       // A zoom that has layers to wait for holds the step's repaint, and
                       // layers_back() lets it go; otherwise it is released at once.
                       if (drawing.layers.for_zoom())
                           hold_step();
                       else
                           step.release();
                   },
                   [this] { drawing.clear_hover(); }}) {
    // The same bargain for openings the view wants worked out elsewhere: held when the ask is
    // taken up, released by openings_back().
    view.openings_elsewhere = [this](live_map::OpeningsAsk ask) {
        if (drawing.layers.ask_openings(std::move(ask)))
            hold_step();
        else
            step.release();
    };
    drawing.layers.on_layers = [this](const live_map::LayerCache::Back& back) {
        layers_back(back);
    };
    drawing.layers.on_openings = [this](bool repaint, bool margins_too) {
        openings_back(repaint, margins_too);
    };
    drawing.dots.sprites.on_made = [this] { redraw(); };
}

MapArea::~MapArea() {
    // Destroyed first, while the members are still there: its "destroy" handler writes to
    // `targets_dialog`.
    if (targets_dialog) gtk_widget_destroy(targets_dialog);
    // The callbacks of these sources get the area as a bare pointer, so none of them may outlive
    // it.
    for (guint source :
         {tick_timer, animation_timer, ready_idle, step_timer, dots_idle, settled_idle})
        if (source) g_source_remove(source);
    if (frame) cairo_surface_destroy(frame);
    if (timeline_frame) cairo_surface_destroy(timeline_frame);
}

void on_main_loop(std::function<void()> work) {
    // The work moves to the heap because it outlives this call. The idle turn takes ownership and
    // frees it after its one run, and G_SOURCE_REMOVE keeps that turn from coming twice.
    g_idle_add(
        +[](gpointer d) -> gboolean {
            std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(d));
            (*done)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

// Before build() there is no map whose repaint could wait.
void MapArea::hold_step() {
    if (map) step.hold();
}

// The margins are extra work, so when they are drawn depends on the page: out of sight they are
// owed until it is shown, with a repaint due they wait for it, and otherwise they are drawn now.
// The repaint is queued on the widget itself rather than through the step, so a hold does not stop
// it.
void MapArea::layers_back(const live_map::LayerCache::Back& back) {
    if (back.repaint && map) gtk_widget_queue_draw(map);
    if (back.step) step.release();  // margins are no step's
    if (!shown)
        // A page out of sight keeps layers of its view alone, half the memory: their margins
        // are drawn after its first view.
        margins.owe(back.land_margins, back.openings_margins);
    else if (back.repaint)
        margins.after_repaint(map, back.land_margins, back.openings_margins);
    else
        drawing.layers.draw_margins(back.land_margins, back.openings_margins);
    step.work_back();
}

// Unlike layers_back() this releases the step without a condition, and passes false for the land's
// margins, as only openings came.
void MapArea::openings_back(bool repaint, bool margins_too) {
    if (repaint && map) gtk_widget_queue_draw(map);
    if (margins_too) margins.after_repaint(map, false, true);
    step.release();
    step.work_back();
}

// One turn at a time, and only for a mapped page, as an unseen one has no repaint to hurry.
void MapArea::ready_dots_soon() {
    if (dots_idle || !map || !gtk_widget_get_mapped(map)) return;
    dots_idle = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->dots_idle = 0;
            // Asked again in the turn itself: the step may have been released, or its repaint
            // done, since the turn was queued, and then the dots need no head start.
            if (!a->step.holding() || !a->step.repaint_owed() || !fit_picture(a->map, a->frame))
                return G_SOURCE_REMOVE;
            // A context on the map's own picture, so that the dots are laid at the scale the
            // coming draw will have.
            cairo_t* cr = cairo_create(a->frame);
            ui_scale::begin(a->map, cr);
            a->drawing.dots.draw(cr, live_map::device_scale(cr), true);
            cairo_destroy(cr);
            return G_SOURCE_REMOVE;
        },
        this);
}

bool MapArea::ready_pictures() {
    // Nothing to show before the first set; a page never opened costs nothing.
    if (shown || !map || !timeline || !sets.any()) return false;
    // Pairs of a widget and the address of its picture, so that fit_picture() changes the member
    // itself. A picture that already fits keeps its pointer and the loop goes on to the next.
    for (auto [widget, picture] : {std::pair{map, &frame}, std::pair{timeline, &timeline_frame}}) {
        const cairo_surface_t* had = *picture;
        if (!fit_picture(widget, *picture) || *picture == had) continue;
        ++pictures_made;
        // Every page of a new one touched here rather than in the first view's draw.
        cairo_t* cr = cairo_create(*picture);
        cairo_set_source_rgb(cr, 0.05, 0.10, 0.16);
        cairo_paint(cr);
        cairo_destroy(cr);
        // One picture a turn: making one waits on the X server, slow on a busy machine.
        return true;
    }
    // Still null when the map has no area yet.
    if (!frame) return false;
    // The dots' own layer as well, made by a step's first draw otherwise.
    if (drawing.dots.ready_layer(cairo_image_surface_get_width(frame),
                                 cairo_image_surface_get_height(frame))) {
        ++pictures_made;
        return true;
    }
    // A page never drawn is drawn once out of sight: its view fitted to the dots, the layers
    // for that view started and the fonts loaded, where its first view would do it all and
    // then draw again when the layers come.
    if (view.fitted) return false;
    // Allocations are divided by the interface's scale to get the units the view works in: 1000
    // pixels at 1.25 are 800 units. The view is prepared before draw_map(), the same order as in
    // the "draw" handler, but nothing is copied to a window here.
    const double f = ui_scale::factor();
    view.prepare_view(gtk_widget_get_allocated_width(map) / f,
                      gtk_widget_get_allocated_height(map) / f);
    cairo_t* cr = cairo_create(frame);
    ui_scale::begin(map, cr);
    draw_map(cr);
    cairo_destroy(cr);
    return false;
}

void MapArea::ready_pictures_soon() {
    if (shown || ready_idle) return;
    // At low priority the turns come after input and redraws. The source goes on while
    // ready_pictures() has a turn left, and ends by itself once the page is shown, as that returns
    // false then.
    ready_idle = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            if (a->ready_pictures()) return G_SOURCE_CONTINUE;
            a->ready_idle = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// `draw` paints in interface units on the picture's own context, while `cr` stays in the widget's.
// As the picture carries its device scale, painting it at 0, 0 covers the widget pixel for pixel.
void MapArea::draw_framed(GtkWidget* widget, cairo_t* cr, cairo_surface_t*& picture,
                          void (MapArea::*draw)(cairo_t*)) {
    if (!fit_picture(widget, picture)) return;
    cairo_t* inside = cairo_create(picture);
    ui_scale::begin(widget, inside);
    (this->*draw)(inside);
    cairo_destroy(inside);
    // Finishes any drawing still pending on the picture before it serves as a source.
    cairo_surface_flush(picture);
    cairo_save(cr);
    cairo_set_source_surface(cr, picture, 0, 0);
    // Replaces what is underneath instead of blending with it. The save and restore around it give
    // the toolkit its context back with its own source and operator.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The step hears of the draw only afterwards, because drawing may itself ask for layers, which
// decides whether anything is still pending. The pointer's last time goes along for the settled
// word.
void MapArea::draw_map(cairo_t* cr) {
    drawing.draw_map(cr, sets.on_the_way(false), !shown);
    step.drawn(input.last_time());
}

void MapArea::draw_timeline(cairo_t* cr) {
    drawing.draw_timeline(cr, gtk_widget_get_allocated_width(timeline) / ui_scale::factor(),
                          gtk_widget_get_allocated_height(timeline) / ui_scale::factor());
}

void MapArea::say_settled(std::uint32_t time) {
    // Stored even when a turn is already queued, so that several calls before it runs say one
    // word, with the latest time.
    settled_for = time;
    if (settled_idle) return;
    // An idle turn runs after this frame's paint has gone to the window.
    settled_idle = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->settled_idle = 0;
            GtkWidget* top = a->map ? gtk_widget_get_toplevel(a->map) : nullptr;
            GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
            // No window, or one drawn off screen, has nobody watching its properties.
            if (!window || gdk_window_get_window_type(window) == GDK_WINDOW_OFFSCREEN)
                return G_SOURCE_REMOVE;
            // A property of format 32 is passed as an array of C longs, 8 bytes each on 64-bit
            // Linux, so the 32-bit time is widened before its address is taken.
            const gulong time = a->settled_for;
            gdk_property_change(window, gdk_atom_intern_static_string("_MORLITH_MAP_SETTLED"),
                                gdk_atom_intern_static_string("CARDINAL"), 32,
                                GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&time), 1);
            return G_SOURCE_REMOVE;
        },
        this);
}

// Makes the widgets, so it comes before page() and before anything is to be seen; until then the
// other methods find null pointers and skip their drawing.
GtkWidget* MapArea::build() {
    widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    timeline = gtk_drawing_area_new();
    map = gtk_drawing_area_new();
    gtk_widget_set_size_request(timeline, static_cast<int>(300 * ui_scale::factor()),
                                static_cast<int>(96 * ui_scale::factor()));
    gtk_widget_set_tooltip_text(
        timeline,
        "The last 24 hours of spots on every band, UTC. Drag the two ends to choose what the map "
        "shows; drag the middle to slide the window. The right end follows the clock until it is "
        "dragged back.");
    gtk_box_pack_start(GTK_BOX(widget), timeline, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(widget), map, TRUE, TRUE, 0);
    // A drawing area gets no pointer events unless it asks for them.
    const auto events = GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                        GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK;
    gtk_widget_add_events(timeline, events);
    gtk_widget_add_events(map, events);
    view.measure = [](const std::string& text) { return live_map::text_width(text); };
    view.remember = [this] { remember(); };
    // Read from the file at each call. No names come back when state is not kept, or when the file
    // or its key is missing.
    view.bands_off = [this] {
        std::vector<std::string> names;
        if (!persist) return names;
        GKeyFile* file = g_key_file_new();
        bool missing = false;
        if (load_ini(file, launcher::config_path("activity.ini"), G_KEY_FILE_NONE, &missing))
            if (gchar* value = g_key_file_get_string(file, group, "bands-off", nullptr)) {
                names = comma_items(value);
                g_free(value);
            }
        g_key_file_unref(file);
        return names;
    };
    g_signal_connect(timeline, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto* a = static_cast<MapArea*>(d);
                         a->draw_framed(w, cr, a->timeline_frame, &MapArea::draw_timeline);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(map, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto* a = static_cast<MapArea*>(d);
                         const double f = ui_scale::factor();
                         // The view has to fit the widget's current size before the map is drawn
                         // from it.
                         a->view.prepare_view(gtk_widget_get_allocated_width(w) / f,
                                              gtk_widget_get_allocated_height(w) / f);
                         a->draw_framed(w, cr, a->frame, &MapArea::draw_map);
                         // Counts draws for the window only; the one ready_pictures() makes out of
                         // sight is left out.
                         ++a->draws;
                         return FALSE;
                     }),
                     this);
    input.connect(timeline, map);
    // A window resized while the page is out of sight.
    g_signal_connect(map, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) {
                         static_cast<MapArea*>(d)->ready_pictures_soon();
                     }),
                     this);
    // The page on screen or not: the same as the owner's page-switch calls, which do
    // nothing when they agree.
    g_signal_connect(
        widget, "map",
        G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<MapArea*>(d)->visible(true); }), this);
    g_signal_connect(widget, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         static_cast<MapArea*>(d)->visible(false);
                     }),
                     this);
    // Before the widgets are shown, so that the first draw already has the kept window length.
    restore();
    gtk_widget_show_all(widget);
    return widget;
}

// May be called twice with the same value, by the owner and by the "map" and "unmap" signals; the
// second call does nothing.
void MapArea::visible(bool on) {
    if (on == shown) return;
    shown = on;
    drawing.layers.set_shown(on);
    // Stopped on either change, so a hidden page does not tick and a shown one has a single timer.
    if (tick_timer) {
        g_source_remove(tick_timer);
        tick_timer = 0;
    }
    if (!on) return;
    // Takes up the margins that layers_back() left owing while the page was hidden.
    margins.in_sight(map);
    if (refresh) refresh();
    // Not a seconds timer: those fire at one instant of the second with the Stats refresh's.
    tick_timer = g_timeout_add(
        60000,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->view.tick(static_cast<double>(g_get_real_time()) / 1e6);
            a->redraw();
            return G_SOURCE_CONTINUE;
        },
        this);
}

// The direct way, with no worker: the view works from the bare spots, where use() also hands over
// places made ready beforehand.
void MapArea::show(stats::MapSpots spots) {
    sets.shown();
    view.show(std::move(spots));
    redraw();
}

void MapArea::take(stats::MapSpots spots) {
    sets.take(std::move(spots));
}

// Runs when a set from take() is ready. The view gets it first, since the dots are placed and
// their pictures chosen from the view.
void MapArea::use(MapSets::Ready set) {
    view.show(std::move(set.spots), std::move(set.places), false);
    drawing.dots.place();  // here rather than in the page's first draw
    ready_pictures_soon();
    expect_pictures();
    // When make() returns true the redraw is left to `on_made`, set in the constructor.
    if (!drawing.dots.sprites.make(view)) redraw();
}

// The pictures are made for device pixels, so both scales count: 1.25 for the interface times 2
// for the display is 2.5.
void MapArea::expect_pictures() {
    if (map)
        drawing.dots.sprites.expect(ui_scale::factor() * gtk_widget_get_scale_factor(map),
                                    live_map::colours_of(view));
}

void MapArea::redraw() {
    // The timeline needs no layer: drawn while the map's repaint waits for them, it is off the
    // step's way rather than a part of that repaint.
    if (timeline) gtk_widget_queue_draw(timeline);
    redraw_map();
}

// Only asks: the step decides when the widget's draw is queued, so a repaint can wait for layers
// on their way.
void MapArea::redraw_map() {
    step.repaint();
}

void MapArea::restore() {
    if (!persist) return;
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    if (load_ini(file, launcher::config_path("activity.ini"), G_KEY_FILE_NONE, &missing) &&
        g_key_file_has_key(file, group, "window", nullptr)) {
        gchar* value = g_key_file_get_string(file, group, "window", nullptr);
        // Read with a point as the decimal sign whatever the locale. Text that is no number gives
        // 0.
        double seconds = value ? g_ascii_strtod(value, nullptr) : 0;
        g_free(value);
        // A NaN would pass through the clamp unchanged, as every comparison with it is false, so
        // anything not finite becomes 0 first. Thus "inf" ends as 600 and "100000" as 86400.
        view.window_length = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 600.0, 86400.0);
    }
    g_key_file_unref(file);
}

// Reads the whole file, changes two keys and writes it all back, so that other groups and the
// comments survive.
void MapArea::remember() {
    if (!persist) return;
    const std::string path = launcher::config_path("activity.ini");
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    // A file that exists but does not parse is left alone: its other groups stay.
    if (load_ini(file, path, static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &missing) ||
        missing) {
        // Whole seconds, 3599.6 as "3600", which leaves no decimal sign for a locale to alter.
        g_key_file_set_string(file, group, "window",
                              std::to_string(std::lround(view.window_length)).c_str());
        std::string off;
        // Joined with bare commas, the way comma_items() takes them apart.
        for (const auto& name : view.bands_switched_off()) off += (off.empty() ? "" : ",") + name;
        g_key_file_set_string(file, group, "bands-off", off.c_str());
        gsize length = 0;
        gchar* data = g_key_file_to_data(file, &length, nullptr);
        if (data) platform::write_private_file(path, std::string_view(data, length));
        g_free(data);
    }
    g_key_file_unref(file);
}

// The missiles see each key first. Beyond ignored and used there is the answer that calls for
// targets; that key counts as used even if no launch follows or the dialog is already open.
bool MapArea::typed(guint keyval) {
    const auto key = missiles.typed(keyval);
    if (key == live_map::Key::ignored) return false;
    if (key == live_map::Key::used) {
        redraw();
        return true;
    }
    // Takes the dialog's place when set; an empty answer launches nothing.
    if (ask_targets) {
        if (std::optional<std::string> targets = ask_targets()) launch(*targets);
    } else if (!targets_dialog) {
        GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            "Launch", top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            "Cancel", GTK_RESPONSE_CANCEL, "Launch", GTK_RESPONSE_OK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(content), 12);
        gtk_box_set_spacing(GTK_BOX(content), 8);
        GtkWidget* text = gtk_label_new("Target grid square (several with commas):");
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "FN42, JO62");
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_start(GTK_BOX(content), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
        // Lets the response handler find the entry from the dialog alone.
        g_object_set_data(G_OBJECT(dialog), "targets", entry);
        targets_dialog = dialog;
        // However the dialog goes, by an answer, with its parent or from the destructor, the
        // pointer is cleared, and the next such key can open a new one.
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<MapArea*>(data)->targets_dialog = nullptr;
                         }),
                         this);
        // The answer comes back here; the dialog goes with the window that holds the map.
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                // Copied before the dialog is destroyed, because the entry owns the text it
                // returns. Any answer but OK, such as closing the window, only destroys the
                // dialog.
                std::string targets;
                if (response == GTK_RESPONSE_OK)
                    targets =
                        gtk_entry_get_text(GTK_ENTRY(g_object_get_data(G_OBJECT(d), "targets")));
                gtk_widget_destroy(GTK_WIDGET(d));
                if (response == GTK_RESPONSE_OK) static_cast<MapArea*>(data)->launch(targets);
            }),
            this);
        gtk_widget_show_all(dialog);
    }
    return true;
}

void MapArea::launch(const std::string& targets) {
    missiles.launch(view.spot_set.home, targets, static_cast<double>(g_get_real_time()) / 1e6);
    redraw();
    // A timer already running carries the new missiles too; a second would animate them twice as
    // often.
    if (!persist || animation_timer) return;
    animation_timer = g_timeout_add(
        30,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            const double now = static_cast<double>(g_get_real_time()) / 1e6;
            // Moved on and queued for drawing before asking whether any still run, so the final
            // state reaches the screen as well.
            a->animate(now);
            if (a->missiles.running(now)) return G_SOURCE_CONTINUE;
            a->animation_timer = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

void MapArea::animate(double now) {
    missiles.animate(now);
    // Past the step, so that the flight goes on while a repaint waits for layers.
    if (map) gtk_widget_queue_draw(map);
}

bool MapArea::pending(bool held_too) const {
    return drawing.pending() || sets.on_the_way(held_too);
}

// Turns the main loop without blocking, sleeping 1 ms when it has nothing to do, so that the time
// limit holds even if no event comes. The last check counts work that finished right at the end.
bool MapArea::wait_for_layers(double seconds) {
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (g_get_monotonic_time() < until) {
        if (!pending()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return !pending();
}

// Takes the event over: callers must not touch it afterwards.
void MapProbe::send(GtkWidget* on, GdkEvent* e) {
    gtk_widget_event(on, e);
    gdk_event_free(e);
}

void MapProbe::button(GtkWidget* on, GdkEventType type, double x, double y) {
    GdkEvent* e = gdk_event_new(type);
    // Freeing the event drops a reference to its window, so it is given one of its own. The other
    // events do the same.
    e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(on)));
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    // An event's state tells of the buttons before it: a press from rest carries 0, its release
    // GDK_BUTTON1_MASK. So `button_down_` changes only after it is read.
    e->button.state = button_down_ ? GDK_BUTTON1_MASK : 0;
    button_down_ = type != GDK_BUTTON_RELEASE;
    send(on, e);
}

void MapProbe::press(GtkWidget* on, double x, double y, bool twice) {
    button(on, twice ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS, x, y);
}

void MapProbe::motion(GtkWidget* on, double x, double y) {
    GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
    e->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(on)));
    e->motion.x = x;
    e->motion.y = y;
    e->motion.state = button_down_ ? GDK_BUTTON1_MASK : 0;
    send(on, e);
}

void MapProbe::release(GtkWidget* on, double x, double y) {
    button(on, GDK_BUTTON_RELEASE, x, y);
}

void MapProbe::wheel(double x, double y, double steps, guint32 time) {
    GdkEvent* e = gdk_event_new(GDK_SCROLL);
    e->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(a_.map)));
    e->scroll.x = x;
    e->scroll.y = y;
    e->scroll.time = time;
    // One notch is sent as a wheel click with a direction, anything else as a smooth scroll. There
    // a positive delta means down, so 2.5 steps in become a delta_y of -2.5.
    if (steps == 1 || steps == -1) {
        e->scroll.direction = steps > 0 ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
    } else {
        e->scroll.direction = GDK_SCROLL_SMOOTH;
        e->scroll.delta_y = -steps;
    }
    send(a_.map, e);
}

bool MapProbe::click_pill(const std::string& label) {
    // The first pill whose key or label matches; false when none does, with nothing sent.
    const auto& pills = a_.view.pills;
    const auto pill = std::find_if(pills.begin(), pills.end(), [&](const live_map::Pill& p) {
        return p.key == label || p.label == label;
    });
    if (pill == pills.end()) return false;
    // The pill's middle, from interface units to widget pixels: x 10 and width 40 at a scale of
    // 1.25 give 37.5. Worked out before the press, whose handling may change the pills.
    const double f = ui_scale::factor(), x = (pill->x + pill->width / 2) * f,
                 y = (pill->y + pill->height / 2) * f;
    press(a_.map, x, y);
    release(a_.map, x, y);
    return true;
}

}  // namespace live_map_gui
