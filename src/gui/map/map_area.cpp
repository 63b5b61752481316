#include "gui/map/map_area.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "gtk_shared/ui_scale.hpp"
#include "gui/map/model/dot_pixels.hpp"
#include "gui/planner/profile.hpp"
#include "platform/owned_file.hpp"

namespace live_map_gui {
namespace {

using live_map::Point;

constexpr const char* group = "LiveMap";

void rounded(cairo_t* cr, double x, double y, double w, double h, double radius) {
    double r = std::min(std::min(w, h) / 2, radius);
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

double advance(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

void font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

void boxed(cairo_t* cr, double x, double y, double w, double h, const std::string& text) {
    font(cr, 11, false);
    double bw = advance(cr, text) + 12;
    double left = std::clamp(x, 4.0, std::max(4.0, w - bw - 4));
    double top = std::clamp(y, 4.0, std::max(4.0, h - 21 - 4));
    rounded(cr, left, top, bw, 21, 5);
    cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.88);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.93, 0.96, 1, 1);
    cairo_move_to(cr, left + 6, top + 14);
    cairo_show_text(cr, text.c_str());
}

using live_map::band_colour;
using live_map::dot_key;
using live_map::dot_picture;
using live_map::dot_picture_size;
using live_map::dot_quarters;
using live_map::fit_dots_layer;
using live_map::layer_holds;
using live_map::paste_dots;
using live_map::Pasted;
using live_map::Picture;
using live_map::picture_of;
using live_map::pixels_of;
using live_map::rows_of;

// A band pill: filled while its band is shown, outlined while it is not; Fit is outlined.
void draw_pill(cairo_t* cr, const live_map::MapView& v, const live_map::Pill& pill) {
    live_map::Rgb c{0.8, 0.87, 0.94};
    if (!pill.all && !pill.fit) c = band_colour(v, v.band_index(pill.key));
    rounded(cr, pill.x, pill.y, pill.width, pill.height, pill.height / 2);
    if (pill.on && !pill.fit) {
        cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.95);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (live_map::dark(c))
            cairo_set_source_rgba(cr, 0.91, 0.95, 1, 1);
        else
            cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 1);
    } else {
        cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.78);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, pill.fit ? 0.6 : 0.8);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, pill.fit ? 0.9 : 0.75);
    }
    cairo_move_to(cr, pill.x + (pill.width - advance(cr, pill.label)) / 2,
                  pill.y + pill.height / 2 + 4.3);
    cairo_show_text(cr, pill.label.c_str());
}

// The home station, on every copy of the world the map shows.
void draw_home(cairo_t* cr, const live_map::MapView& v, const std::vector<double>& copies) {
    const double w = v.map_width, h = v.map_height;
    Point home = live_map::project(v.spot_set.home->first, v.spot_set.home->second);
    for (double d : copies) {
        Point p = v.to_screen(home, d, w, h);
        if (p.x < -10 || p.x > w + 10) continue;
        cairo_arc(cr, p.x, p.y, 5.5, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 1);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
    }
}

// A message in a box over the middle of the map.
void draw_message(cairo_t* cr, double w, double h, const std::string& message) {
    font(cr, 15, true);
    const double bw = advance(cr, message) + 36, x = (w - bw) / 2, y = h / 2 - 20;
    rounded(cr, x, y, bw, 40, 10);
    cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.92);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 1, 0.95, 0.8, 1);
    cairo_move_to(cr, x + 18, y + 26);
    cairo_show_text(cr, message.c_str());
}

// Reads activity.ini; false when it exists but does not parse.
bool load_ini(GKeyFile* file, const std::string& path, GKeyFileFlags flags, bool* missing) {
    GError* error = nullptr;
    bool ok = g_key_file_load_from_file(file, path.c_str(), flags, &error);
    *missing = !ok && error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (error) g_error_free(error);
    return ok;
}

}  // namespace

MapArea::MapArea() {
    view.openings_elsewhere = [this](live_map::OpeningsAsk ask) {
        if (layers.ask_openings(std::move(ask)))
            hold_repaint();
        else
            release_repaint();
    };
    layers.on_layers = [this](const live_map::LayerCache::Back& back) { layers_back(back); };
    layers.on_openings = [this](bool repaint, bool margins) {
        if (repaint && map) gtk_widget_queue_draw(map);
        if (margins) margins_after_repaint(false, true);
        release_repaint();
        settle_if_owed();
    };
}

// Runs `work` on the main loop's next idle turn; safe from any thread.
void MapArea::post(std::function<void()> work) {
    g_idle_add(
        +[](gpointer d) -> gboolean {
            std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(d));
            (*done)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

void MapArea::layers_back(const live_map::LayerCache::Back& back) {
    if (back.repaint && map) gtk_widget_queue_draw(map);
    if (back.step) release_repaint();  // margins are no step's
    if (!shown) {
        // A page out of sight keeps layers of its view alone, half the memory: their margins
        // are drawn after its first view.
        land_margins_due = land_margins_due || back.land_margins;
        openings_margins_due = openings_margins_due || back.openings_margins;
    } else if (back.repaint)
        margins_after_repaint(back.land_margins, back.openings_margins);
    else
        layers.draw_margins(back.land_margins, back.openings_margins);
    settle_if_owed();
}

void MapArea::hold_repaint() {
    if (!map || step_wait <= 0 || step_wait_timer) return;
    ready_dots_soon();
    step_wait_timer = g_timeout_add(
        static_cast<guint>(std::ceil(step_wait * 1000)),
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->step_wait_timer = 0;
            a->release_repaint();
            a->settle_if_owed();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MapArea::release_repaint() {
    if (step_wait_timer) g_source_remove(step_wait_timer);
    step_wait_timer = 0;
    if (map_owed && map) gtk_widget_queue_draw(map);
    map_owed = false;
}

void MapArea::margins_after_repaint(bool land_too, bool openings_too) {
    if (!land_too && !openings_too) return;
    land_margins_due = land_margins_due || land_too;
    openings_margins_due = openings_margins_due || openings_too;
    GdkFrameClock* clock = map ? gtk_widget_get_frame_clock(map) : nullptr;
    if (!clock) {
        draw_margins_due();
        return;
    }
    if (margins_after_paint && margins_clock == clock &&
        g_signal_handler_is_connected(clock, margins_after_paint))
        return;
    stop_waiting_for_paint();
    margins_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    margins_after_paint =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                             static_cast<MapArea*>(d)->draw_margins_due();
                         }),
                         this);
}

void MapArea::stop_waiting_for_paint() {
    // The window's going may have taken the handler with it.
    if (margins_clock && margins_after_paint &&
        g_signal_handler_is_connected(margins_clock, margins_after_paint))
        g_signal_handler_disconnect(margins_clock, margins_after_paint);
    if (margins_clock) g_object_unref(margins_clock);
    margins_clock = nullptr;
    margins_after_paint = 0;
}

// The margins that were due, once their repaint is on the window.
void MapArea::draw_margins_due() {
    stop_waiting_for_paint();
    const bool land_too = land_margins_due, openings_too = openings_margins_due;
    land_margins_due = openings_margins_due = false;
    if (land_too || openings_too) layers.draw_margins(land_too, openings_too);
}

MapArea::~MapArea() {
    stop_waiting_for_paint();
    if (targets_dialog) gtk_widget_destroy(targets_dialog);
    if (tick_timer) g_source_remove(tick_timer);
    if (animation_timer) g_source_remove(animation_timer);
    if (ready_idle) g_source_remove(ready_idle);
    if (held_timer) g_source_remove(held_timer);
    if (step_wait_timer) g_source_remove(step_wait_timer);
    if (dots_idle) g_source_remove(dots_idle);
    if (settled_idle) g_source_remove(settled_idle);
    for (auto& [key, sprite] : sprites) cairo_surface_destroy(sprite);
    if (frame) cairo_surface_destroy(frame);
    if (timeline_frame) cairo_surface_destroy(timeline_frame);
    if (dots_layer) cairo_surface_destroy(dots_layer);
}

namespace {

// Device pixels per user unit of cr.
double device_scale(cairo_t* cr) {
    double sx = 1, sy = 0;
    cairo_user_to_device_distance(cr, &sx, &sy);
    return std::hypot(sx, sy) > 0 ? std::hypot(sx, sy) : 1;
}

// The widget's picture at its allocated size, made again when missing or of another size:
// one the display takes without a copy of its own (shared memory on X) where it can.
bool fit_picture(GtkWidget* widget, cairo_surface_t*& picture) {
    const int factor = gtk_widget_get_scale_factor(widget);
    const int width = gtk_widget_get_allocated_width(widget) * factor,
              height = gtk_widget_get_allocated_height(widget) * factor;
    if (width <= 0 || height <= 0) return false;
    if (picture && (cairo_image_surface_get_width(picture) != width ||
                    cairo_image_surface_get_height(picture) != height)) {
        cairo_surface_destroy(picture);
        picture = nullptr;
    }
    if (picture) return true;
    GdkWindow* window = gtk_widget_get_window(widget);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!window && gtk_widget_is_toplevel(top)) window = gtk_widget_get_window(top);
    if (window)
        picture = gdk_window_create_similar_image_surface(window, CAIRO_FORMAT_RGB24, width, height,
                                                          factor);
    if (picture && (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS ||
                    cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE)) {
        cairo_surface_destroy(picture);
        picture = nullptr;
    }
    if (!picture) {
        picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_surface_set_device_scale(picture, factor, factor);
    }
    return true;
}

}  // namespace

void MapArea::ready_dots_soon() {
    if (dots_idle || !map || !gtk_widget_get_mapped(map)) return;
    dots_idle = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->dots_idle = 0;
            if (!a->step_wait_timer || !a->map_owed || !fit_picture(a->map, a->frame))
                return G_SOURCE_REMOVE;
            cairo_t* cr = cairo_create(a->frame);
            ui_scale::begin(a->map, cr);
            a->draw_dots(cr, device_scale(cr), true);
            cairo_destroy(cr);
            return G_SOURCE_REMOVE;
        },
        this);
}

bool MapArea::ready_pictures() {
    // Nothing to show before the first set; a page never opened costs nothing.
    if (shown || !map || !timeline || sets_taken == 0) return false;
    for (auto [widget, picture] : {std::pair{map, &frame}, std::pair{timeline, &timeline_frame}}) {
        const cairo_surface_t* had = *picture;
        if (!fit_picture(widget, *picture) || *picture == had) continue;
        // Every page of a new one touched here rather than in the first view's draw.
        cairo_t* cr = cairo_create(*picture);
        cairo_set_source_rgb(cr, 0.05, 0.10, 0.16);
        cairo_paint(cr);
        cairo_destroy(cr);
        // One picture a turn: making one waits on the X server, slow on a busy machine.
        return true;
    }
    if (!frame) return false;
    // The dots' own layer as well, made by a step's first draw otherwise.
    if (fit_dots_layer(dots_layer, cairo_image_surface_get_width(frame),
                       cairo_image_surface_get_height(frame))) {
        dots_layer_sum = 0;
        cairo_t* cr = cairo_create(dots_layer);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_destroy(cr);
        return true;
    }
    // A page never drawn is drawn once out of sight: its view fitted to the dots, the layers
    // for that view started and the fonts loaded, where its first view would do it all and
    // then draw again when the layers come.
    if (view.fitted) return false;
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

void MapArea::draw_framed(GtkWidget* widget, cairo_t* cr, cairo_surface_t*& picture,
                          void (MapArea::*draw)(cairo_t*)) {
    if (!fit_picture(widget, picture)) return;
    cairo_t* inside = cairo_create(picture);
    ui_scale::begin(widget, inside);
    (this->*draw)(inside);
    cairo_destroy(inside);
    cairo_surface_flush(picture);
    cairo_save(cr);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

namespace {

// A comma-separated list's items, empty ones kept.
std::vector<std::string> comma_items(const std::string& text) {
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
    const auto events = GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                        GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK;
    gtk_widget_add_events(timeline, events);
    gtk_widget_add_events(map, events);
    view.measure = [](const std::string& text) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(s);
        font(cr, 12, true);
        double a = advance(cr, text);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        return a;
    };
    view.remember = [this] { remember(); };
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
                         a->view.prepare_view(gtk_widget_get_allocated_width(w) / f,
                                              gtk_widget_get_allocated_height(w) / f);
                         a->draw_framed(w, cr, a->frame, &MapArea::draw_map);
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
    restore();
    gtk_widget_show_all(widget);
    return widget;
}

void MapArea::visible(bool on) {
    if (on == shown) return;
    shown = on;
    layers.set_shown(on);
    if (tick_timer) {
        g_source_remove(tick_timer);
        tick_timer = 0;
    }
    if (!on) return;
    if (land_margins_due || openings_margins_due)
        margins_after_repaint(land_margins_due, openings_margins_due);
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

void MapArea::show(stats::MapSpots spots) {
    ++sets_taken;
    view.show(std::move(spots));
    redraw();
}

void MapArea::take(stats::MapSpots spots) {
    struct Job {
        std::weak_ptr<int> alive;
        MapArea* area;
        std::uint64_t taken;
        stats::MapSpots spots;
        live_map::Places places;
    };
    auto* job = new Job{alive, this, ++sets_taken, std::move(spots), {}};
    ++sets_preparing;
    workers.start([job] {
        job->places = live_map::MapView::prepare(job->spots);
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Job> done(static_cast<Job*>(d));
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                MapArea* a = done->area;
                --a->sets_preparing;
                a->offer_set({done->taken, std::move(done->spots), std::move(done->places)});
                return G_SOURCE_REMOVE;
            },
            job);
    });
}

void MapArea::offer_set(ReadySet set) {
    if (set.taken != sets_taken) {  // a newer set came
        settle_if_owed();
        return;
    }
    if (shown && input.busy()) {
        held_set = std::move(set);
        if (!held_timer)
            held_timer = g_timeout_add(
                100,
                +[](gpointer d) -> gboolean {
                    auto* a = static_cast<MapArea*>(d);
                    if (a->input.busy() && a->shown) return G_SOURCE_CONTINUE;
                    a->held_timer = 0;
                    ReadySet held = std::move(*a->held_set);
                    a->held_set.reset();
                    a->offer_set(std::move(held));
                    return G_SOURCE_REMOVE;
                },
                this);
        return;
    }
    view.show(std::move(set.spots), std::move(set.places), false);
    place_dots();  // here rather than in the page's first draw
    ready_pictures_soon();
    expect_pictures();
    if (!make_dot_pictures()) redraw();
}

void MapArea::expect_pictures() {
    if (sprite_scale > 0 || !map) return;
    sprite_scale = ui_scale::factor() * gtk_widget_get_scale_factor(map);
    sprite_colours.clear();
    for (const auto& band : view.spot_set.bands) sprite_colours += band.color;
}

void MapArea::redraw() {
    // The timeline needs no layer: drawn while the map's repaint waits for them, it is off the
    // step's way rather than a part of that repaint.
    if (timeline) gtk_widget_queue_draw(timeline);
    redraw_map();
}

void MapArea::redraw_map() {
    if (step_wait_timer)
        map_owed = true;
    else if (map)
        gtk_widget_queue_draw(map);
}

void MapArea::restore() {
    if (!persist) return;
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    if (load_ini(file, launcher::config_path("activity.ini"), G_KEY_FILE_NONE, &missing) &&
        g_key_file_has_key(file, group, "window", nullptr)) {
        gchar* value = g_key_file_get_string(file, group, "window", nullptr);
        double seconds = value ? g_ascii_strtod(value, nullptr) : 0;
        g_free(value);
        view.window_length = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 600.0, 86400.0);
    }
    g_key_file_unref(file);
}

void MapArea::remember() {
    if (!persist) return;
    const std::string path = launcher::config_path("activity.ini");
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    // A file that exists but does not parse is left alone: its other groups stay.
    if (load_ini(file, path, static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &missing) ||
        missing) {
        g_key_file_set_string(file, group, "window",
                              std::to_string(std::lround(view.window_length)).c_str());
        std::string off;
        for (const auto& name : view.bands_switched_off()) off += (off.empty() ? "" : ",") + name;
        g_key_file_set_string(file, group, "bands-off", off.c_str());
        gsize length = 0;
        gchar* data = g_key_file_to_data(file, &length, nullptr);
        if (data) platform::write_private_file(path, std::string_view(data, length));
        g_free(data);
    }
    g_key_file_unref(file);
}

bool MapArea::typed(guint keyval) {
    const auto key = missiles.typed(keyval);
    if (key == live_map::Key::ignored) return false;
    if (key == live_map::Key::used) {
        redraw();
        return true;
    }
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
        g_object_set_data(G_OBJECT(dialog), "targets", entry);
        targets_dialog = dialog;
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<MapArea*>(data)->targets_dialog = nullptr;
                         }),
                         this);
        // The answer comes back here; the dialog goes with the window that holds the map.
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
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
    if (!persist || animation_timer) return;
    animation_timer = g_timeout_add(
        30,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            const double now = static_cast<double>(g_get_real_time()) / 1e6;
            a->animate(now);
            if (a->missiles.running(now)) return G_SOURCE_CONTINUE;
            a->animation_timer = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

void MapArea::animate(double now) {
    missiles.animate(now);
    if (map) gtk_widget_queue_draw(map);
}

std::string MapArea::label_of(const live_map::Dot& dot) const {
    const auto& calls = view.spot_set.calls;
    std::string text;
    for (std::size_t i = 0; i < dot.recent_calls.size() && i < 3; ++i) {
        if (i) text += ", ";
        text += dot.recent_calls[i] < calls.size() ? calls[dot.recent_calls[i]] : "?";
    }
    if (dot.recent_calls.size() > 3) text += " +" + std::to_string(dot.recent_calls.size() - 3);
    std::string band =
        dot.band < view.spot_set.bands.size() ? view.spot_set.bands[dot.band].name : "?";
    text +=
        " · " + band + " · " + live_map::number(dot.spots) + (dot.spots == 1 ? " spot" : " spots");
    text += " · best " + std::string(dot.best_snr >= 1 ? "+" : "") + std::to_string(dot.best_snr) +
            " dB · ";
    if (dot.spots >= 2) text += live_map::utc(dot.first_heard, "%H:%M") + "–";
    text += live_map::utc(dot.last_heard, "%H:%M") + " UTC";
    return text;
}

bool MapArea::layers_pending(bool held_too) const {
    return pictures_working || sets_preparing > 0 || (held_too && held_set) || layers.pending();
}

bool MapArea::wait_for_layers(double seconds) {
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (g_get_monotonic_time() < until) {
        if (!layers_pending()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return !layers_pending();
}

void MapArea::place_dots() {
    const auto& v = view;
    if (placed_generation == v.dot_sets && placed_count == v.dots.size()) return;
    placed_generation = v.dot_sets;
    placed_count = v.dots.size();
    placed.clear();
    // The dots of one place spread on a small circle, in the order gathered; counted by the
    // place numbers of the spot set (no sorting, no hashing a dot), else by their keys.
    const std::size_t places = v.places.world_count;
    const bool numbered = std::all_of(v.dots.begin(), v.dots.end(),
                                      [&](const live_map::Dot& d) { return d.place < places; });
    std::vector<std::uint32_t> place(v.dots.size());
    if (numbered) {
        for (std::size_t i = 0; i < v.dots.size(); ++i) place[i] = v.dots[i].place;
    } else {
        std::unordered_map<std::uint64_t, std::uint32_t> index;
        for (std::size_t i = 0; i < v.dots.size(); ++i)
            place[i] = index
                           .try_emplace(live_map::place_key(v.dots[i].lat, v.dots[i].lon),
                                        static_cast<std::uint32_t>(index.size()))
                           .first->second;
    }
    std::vector<std::uint32_t> total(numbered ? places : v.dots.size(), 0), seen(total.size(), 0);
    for (std::uint32_t p : place) ++total[p];
    // Band after band, the later drawn over the earlier: each dot's slot counted out first.
    std::vector<std::size_t> band_start(257, 0);
    for (const auto& dot : v.dots) ++band_start[dot.band + 1u];
    for (std::size_t b = 1; b < band_start.size(); ++b) band_start[b] += band_start[b - 1];
    placed.resize(v.dots.size());
    // One projection a place on the world.
    std::vector<Point> world(total.size());
    std::vector<bool> projected(total.size(), false);
    for (std::size_t i = 0; i < v.dots.size(); ++i) {
        const auto& dot = v.dots[i];
        const std::uint32_t at = place[i];
        const std::size_t n = total[at], k = seen[at]++;
        if (!projected[at]) world[at] = live_map::project(dot.lat, dot.lon), projected[at] = true;
        const Point p = world[at];
        const double angle = double(k) * 2 * M_PI / double(n), o = n > 1 ? 3 : 0;
        placed[band_start[dot.band]++] = {p.x,
                                          p.y,
                                          o * std::cos(angle),
                                          o * std::sin(angle),
                                          i,
                                          static_cast<std::uint16_t>(dot_quarters(dot.spots)),
                                          dot.band};
    }
}

void MapArea::draw_map(cairo_t* cr) {
    auto& v = view;
    const double w = v.map_width, h = v.map_height;
    if (w <= 0 || v.zoom <= 0) {
        cairo_set_source_rgba(cr, 0.05, 0.10, 0.16, 1);
        cairo_paint(cr);
        return;
    }
    // Copies of the world left and right of the main one that reach into the map.
    std::vector<double> copies;
    for (int k = -2; k <= 2; ++k) {
        double d = k * 2 * M_PI;
        if ((d + M_PI - v.centre_x) * v.zoom + w / 2 >= -20 &&
            (d - M_PI - v.centre_x) * v.zoom + w / 2 <= w + 20)
            copies.push_back(d);
    }
    auto px = [&](Point p, double d) { return v.to_screen(p, d, w, h); };
    const double scale = device_scale(cr);
    layers.set_scale(scale);
    // Ocean, graticule, land and boundaries; the night side at the window's end; the
    // openings. The first and last are layers kept for the next draw.
    const bool land_wanted = layers.paint(cr, false, scale);
    if (v.axis_now != 0) {
        auto night = live_map::night(v.window_end > 0 ? v.window_end : v.axis_now);
        for (double d : copies) {
            Point p = px(night[0], d);
            cairo_move_to(cr, p.x, p.y);
            for (std::size_t i = 1; i < night.size(); ++i) {
                p = px(night[i], d);
                cairo_line_to(cr, p.x, p.y);
            }
            cairo_close_path(cr);
        }
        cairo_set_source_rgba(cr, 0, 0.02, 0.06, 0.38);
        cairo_fill(cr);
    }
    const bool openings_wanted = !v.openings.empty() && layers.paint(cr, true, scale);
    // The view's layers first, for a repaint as soon as may be; their margins follow.
    if (land_wanted || openings_wanted) layers.draw(land_wanted, openings_wanted, false, false);
    draw_dots(cr, scale, layers.land().surface && layers_pending(false));
    if (v.spot_set.home) draw_home(cr, v, copies);
    if (!missiles.nukes.empty()) draw_missiles(cr, copies);
    // Pills.
    if (v.pills_dirty) v.layout_pills(w);
    font(cr, 12, true);
    for (const auto& pill : v.pills) draw_pill(cr, v, pill);
    boxed(cr, 8, h - 30, w, h, v.status());
    font(cr, 9.5, false);
    cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 0.8);
    cairo_move_to(cr, w - advance(cr, "Map: Natural Earth") - 8, h - 7);
    cairo_show_text(cr, "Map: Natural Earth");
    if (!missiles.message.empty()) draw_message(cr, w, h, missiles.message);
    draw_hover(cr, w, h);
    note_drawn();
}

void MapArea::note_drawn() {
    const guint32 input_time = input.last_time();
    if (!input_time) return;
    if (layers_pending(false) || step_wait_timer) {
        settle_owed = true;
        return;
    }
    settle_owed = false;
    settled_for = input_time;
    if (settled_idle) return;
    // An idle turn runs after this frame's paint has gone to the window.
    settled_idle = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<MapArea*>(d);
            a->settled_idle = 0;
            GtkWidget* top = a->map ? gtk_widget_get_toplevel(a->map) : nullptr;
            GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
            if (!window || gdk_window_get_window_type(window) == GDK_WINDOW_OFFSCREEN)
                return G_SOURCE_REMOVE;
            const gulong time = a->settled_for;
            gdk_property_change(window, gdk_atom_intern_static_string("_MORLITH_MAP_SETTLED"),
                                gdk_atom_intern_static_string("CARDINAL"), 32,
                                GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&time), 1);
            return G_SOURCE_REMOVE;
        },
        this);
}

void MapArea::settle_if_owed() {
    if (settle_owed && !layers_pending(false) && !step_wait_timer) redraw_map();
}

// The dots on cr (the map's picture); `keep_layer` keeps them as a layer of their own for a
// draw of the same dots to lay over the map.
void MapArea::draw_dots(cairo_t* cr, double scale, bool keep_layer) {
    auto& v = view;
    const double w = v.map_width, h = v.map_height;
    // Dots, one group per place, spread on a small circle, painted band after band; where
    // each goes on the world is worked out once per set of dots.
    place_dots();
    // Each dot is a small picture made once per colour, radius (to a quarter pixel) and
    // position within its device pixel (to a quarter), then copied at whole pixels.
    // The pictures depend on the band colours alone (and the scale).
    std::string colours;
    for (const auto& band : v.spot_set.bands) colours += band.color;
    if (sprite_scale != scale || sprite_colours != colours) {
        for (auto& [key, sprite] : sprites) cairo_surface_destroy(sprite);
        sprites.clear();
        ++sprites_made;
        sprite_scale = scale;
        sprite_colours = colours;
    }
    // The first draw at a scale has no dot pictures: a worker makes them and the dots follow
    // a moment later, rather than the draw making a few hundred of them.
    if (sprites.empty() && !v.dots.empty()) make_dot_pictures();
    cairo_matrix_t to_device;
    cairo_get_matrix(cr, &to_device);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    const auto pixels = pixels_of(cr);
    // A draw of the dots the last one drew, over the same pixels, lays their layer again
    // when it holds them, without going over every dot (a few milliseconds a draw).
    std::vector<double> drawn_for;
    if (pixels)
        drawn_for = {double(placed_generation),
                     double(placed_count),
                     v.centre_x,
                     v.centre_y,
                     v.zoom,
                     w,
                     h,
                     to_device.xx,
                     to_device.yx,
                     to_device.xy,
                     to_device.yy,
                     to_device.x0,
                     to_device.y0,
                     double(sprites_made),
                     double(sprites.size()),
                     pictures_working ? 1.0 : 0.0};
    if (std::uint64_t held = dots_drawn_sum;
        pixels && drawn_for == dots_drawn_for &&
        layer_holds(cr, *pixels, held, dots_layer, dots_layer_sum)) {
        paste_dots(cr, *pixels, {}, dots_drawn_sum, false, dots_layer, dots_layer_sum);
        cairo_restore(cr);
        return;
    }
    drawn.clear();
    const double reference = live_map::unproject({v.centre_x, v.centre_y}).second * M_PI / 180;
    for (const auto& p : placed) {
        // The copy of the world nearest the view's centre, as unwrap gives it.
        double x = p.x;
        x += 2 * M_PI * std::floor((reference - x + M_PI) / (2 * M_PI));
        const double r = double(p.quarters) / 4;
        const double sx = (x - v.centre_x) * v.zoom + w / 2 + p.ox,
                     sy = (p.y - v.centre_y) * v.zoom + h / 2 + p.oy;
        if (sx < -r || sx > w + r || sy < -r || sy > h + r) continue;
        drawn.push_back({sx, sy, r, p.dot});
    }
    const std::size_t last_band = std::max<std::size_t>(v.spot_set.bands.size(), 1);
    std::vector<cairo_surface_t*> seen((last_band + 1) * 64 * 16, nullptr);
    std::vector<Picture> seen_pixels(seen.size());
    std::unordered_map<cairo_surface_t*, Picture> large;  // radius past the table's
    std::vector<Pasted> pasted;
    pasted.reserve(drawn.size());
    // What the dots' pixels come from, to tell a draw of the same dots from another.
    std::uint64_t dots_sum = 1469598103934665603ull;
    auto sum_in = [&dots_sum](std::uint64_t value) {
        dots_sum = (dots_sum ^ value) * 1099511628211ull;
    };
    sum_in(sprites_made);
    for (const Drawn& dot : drawn) {
        const Drawn* d = &dot;
        const std::size_t b = std::min<std::size_t>(v.dots[d->dot].band, last_band);
        {
            // The user-to-device matrix is a scale and a shift.
            const double dx = to_device.xx * d->x + to_device.xy * d->y + to_device.x0,
                         dy = to_device.yx * d->x + to_device.yy * d->y + to_device.y0;
            const double ix = std::floor(dx), iy = std::floor(dy);
            const auto qx = static_cast<std::uint64_t>(std::min(3.0, std::round((dx - ix) * 4)));
            const auto qy = static_cast<std::uint64_t>(std::min(3.0, std::round((dy - iy) * 4)));
            const auto qr = static_cast<std::uint64_t>(std::lround(d->radius * 4));
            const int size = dot_picture_size(qr, scale);
            // A dot's picture looked up once a draw in the table, then by index.
            const std::size_t slot = ((b * 64 + std::min<std::uint64_t>(qr, 63)) * 4 + qx) * 4 + qy;
            cairo_surface_t* sprite = qr < 64 ? seen[slot] : nullptr;
            if (!sprite) {
                const auto it = sprites.find(dot_key(b, qr, qx, qy));
                if (it != sprites.end()) sprite = it->second;
                if (!sprite && pictures_working) continue;
                if (!sprite)
                    sprite = sprites[dot_key(b, qr, qx, qy)] =
                        dot_picture(band_colour(v, b), qr, qx, qy, scale);
                if (qr < 64) {
                    seen[slot] = sprite;
                    seen_pixels[slot] = picture_of(sprite);
                }
            }
            const double left = ix - size / 2, top = iy - size / 2;
            sum_in(reinterpret_cast<std::uintptr_t>(sprite));
            sum_in(static_cast<std::uint64_t>(static_cast<std::int64_t>(left)) << 32 ^
                   static_cast<std::uint32_t>(static_cast<std::int64_t>(top)));
            if (pixels) {
                const Picture* picture = &seen_pixels[slot];
                if (qr >= 64)
                    picture = &large.try_emplace(sprite, picture_of(sprite)).first->second;
                pasted.push_back({picture, static_cast<int>(left), static_cast<int>(top)});
                continue;
            }
            cairo_set_source_surface(cr, sprite, left, top);
            cairo_rectangle(cr, left, top, size, size);
            cairo_fill(cr);
        }
    }
    if (pixels) paste_dots(cr, *pixels, pasted, dots_sum, keep_layer, dots_layer, dots_layer_sum);
    dots_drawn_for = drawn_for;
    dots_drawn_sum = dots_sum;
    cairo_restore(cr);
}

// The label of the dot under the pointer, or of the home station.
void MapArea::draw_hover(cairo_t* cr, double w, double h) {
    auto& v = view;
    hover_text.clear();
    if (v.pointer_x < 0 || v.drag == live_map::Drag::pan) return;
    const Drawn* best = nullptr;
    double best_gap = 12;
    for (const auto& d : drawn) {
        // Most dots are far from the pointer: their box says so without a square root.
        const double reach = best_gap + d.radius;
        if (std::fabs(d.x - v.pointer_x) >= reach || std::fabs(d.y - v.pointer_y) >= reach)
            continue;
        double gap = std::hypot(d.x - v.pointer_x, d.y - v.pointer_y) - d.radius;
        if (gap < best_gap) {
            best_gap = gap;
            best = &d;
        }
    }
    if (best) {
        hover_text = label_of(v.dots[best->dot]);
    } else if (v.spot_set.home) {
        Point p = v.to_screen(live_map::project(v.spot_set.home->first, v.spot_set.home->second), 0,
                              w, h);
        if (std::hypot(p.x - v.pointer_x, p.y - v.pointer_y) <= 9) hover_text = "Your station";
    }
    if (!hover_text.empty()) boxed(cr, v.pointer_x + 14, v.pointer_y - 30, w, h, hover_text);
}

void MapArea::draw_missiles(cairo_t* cr, const std::vector<double>& copies) {
    const auto& v = view;
    const double w = v.map_width, h = v.map_height;
    const double t =
        missiles.clock > 0 ? missiles.clock : static_cast<double>(g_get_real_time()) / 1e6;
    auto disc = [&](double x, double y, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    };
    for (const auto& n : missiles.nukes) {
        const std::size_t count = n.track.size();
        if (count < 2) continue;
        const double q = std::clamp((t - n.launched) / n.flight, 0.0, 1.0);
        const auto k = static_cast<std::size_t>(double(count - 1) * q);
        for (double d : copies) {
            std::vector<Point> at(count);
            for (std::size_t i = 0; i < count; ++i)
                at[i] =
                    v.to_screen(live_map::project(n.track[i].first, n.track[i].second), d, w, h);
            cairo_move_to(cr, at[0].x, at[0].y);
            for (std::size_t i = 1; i <= k; ++i) cairo_line_to(cr, at[i].x, at[i].y);
            cairo_set_line_width(cr, 2);
            cairo_set_source_rgba(cr, 1, 0.55, 0.15, n.impact == 0 ? 0.9 : 0.55);
            cairo_stroke(cr);
            if (n.impact == 0) {
                const double f = double(count - 1) * q;
                const std::size_t j = std::min(static_cast<std::size_t>(f), count - 2);
                const double part = f - double(j);
                const Point head{at[j].x + (at[j + 1].x - at[j].x) * part,
                                 at[j].y + (at[j + 1].y - at[j].y) * part};
                for (double r : {12.0, 9.0, 6.0}) {
                    disc(head.x, head.y, r);
                    cairo_set_source_rgba(cr, 1, 0.6, 0.2, 0.12);
                    cairo_fill(cr);
                }
                const std::size_t from = k - std::min(count / 12, k);
                cairo_move_to(cr, at[from].x, at[from].y);
                for (std::size_t i = from + 1; i <= k; ++i) cairo_line_to(cr, at[i].x, at[i].y);
                cairo_line_to(cr, head.x, head.y);
                cairo_set_line_width(cr, 3.5);
                cairo_set_source_rgba(cr, 1, 0.85, 0.45, 0.9);
                cairo_stroke(cr);
                disc(head.x, head.y, 3.5);
                cairo_set_source_rgba(cr, 1, 1, 0.85, 1);
                cairo_fill(cr);
                continue;
            }
            const double sx = at[count - 1].x, sy = at[count - 1].y, e = t - n.impact;
            if (e < 0.35) {
                cairo_rectangle(cr, 0, 0, w, h);
                cairo_set_source_rgba(cr, 1, 1, 0.9, (1 - e / 0.35) * 0.7);
                cairo_fill(cr);
            }
            if (e < 2) {
                cairo_new_path(cr);
                cairo_arc(cr, sx, sy, 60 * e + 6, 0, 2 * M_PI);
                cairo_set_line_width(cr, 3);
                cairo_set_source_rgba(cr, 1, 0.8, 0.3, (1 - 0.5 * e) * 0.8);
                cairo_stroke(cr);
            }
            if (e < 3) {
                const double s = e < 2 ? std::min(1.0, e / 1.2) : 1;
                const double fade = e < 2.2 ? 1 : 1 - (e - 2.2) / 0.8, stem = 34 * s;
                cairo_rectangle(cr, sx - 4 * s, sy - stem, 8 * s, stem);
                cairo_set_source_rgba(cr, 0.95, 0.5, 0.15, 0.85 * fade);
                cairo_fill(cr);
                disc(sx, sy - stem, 16 * s);
                cairo_set_source_rgba(cr, 0.9, 0.45, 0.12, 0.9 * fade);
                cairo_fill(cr);
                disc(sx - 7 * s, sy - stem + 3, 10 * s);
                disc(sx + 7 * s, sy - stem + 3, 10 * s);
                cairo_set_source_rgba(cr, 0.55, 0.5, 0.45, 0.8 * fade);
                cairo_fill(cr);
                disc(sx, sy - stem - 4 * s, 11 * s);
                cairo_set_source_rgba(cr, 1, 0.85, 0.4, 0.9 * fade);
                cairo_fill(cr);
            }
            disc(sx, sy, 7);
            cairo_set_source_rgba(cr, 0.1, 0.05, 0.02, 0.85);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
            cairo_set_line_width(cr, 1.2);
            cairo_stroke(cr);
            for (double a : {30.0, 150.0, 270.0}) {
                cairo_move_to(cr, sx, sy);
                cairo_arc(cr, sx, sy, 5.5, (a - 60) * M_PI / 180, a * M_PI / 180);
                cairo_close_path(cr);
            }
            cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
            cairo_fill(cr);
            disc(sx, sy, 1.6);
            cairo_set_source_rgba(cr, 0.1, 0.05, 0.02, 1);
            cairo_fill(cr);
        }
    }
}

void MapArea::draw_timeline(cairo_t* cr) {
    draw_timeline_sized(cr, gtk_widget_get_allocated_width(timeline) / ui_scale::factor(),
                        gtk_widget_get_allocated_height(timeline) / ui_scale::factor());
}

void MapArea::draw_timeline_sized(cairo_t* cr, double w, double h) {
    auto& v = view;
    cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 1);
    cairo_paint(cr);
    v.timeline_geometry(w, h);
    if (v.axis_now == 0 || v.histogram.totals.empty()) {
        font(cr, 12, false);
        const char* text = v.spot_set.loading ? "Reading the decode log…" : "Waiting for decodes";
        cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
        cairo_move_to(cr, (w - advance(cr, text)) / 2, (v.axis_top + v.axis_bottom) / 2 + 4);
        cairo_show_text(cr, text);
        return;
    }
    font(cr, 10, false);
    cairo_set_line_width(cr, 1);
    const double plot = v.axis_bottom - v.axis_top, bin = (v.axis_right - v.axis_left) / 144;
    for (double t = std::ceil((v.axis_now - 86400) / 3600) * 3600; t <= v.axis_now; t += 3600) {
        double x = std::round(v.axis_x(t)) + 0.5;
        bool major = std::fmod(t, 10800) == 0;
        cairo_set_source_rgba(cr, 1, 1, 1, major ? 0.1 : 0.05);
        cairo_move_to(cr, x, v.axis_top);
        cairo_line_to(cr, x, v.axis_bottom + (major ? 4 : 2));
        cairo_stroke(cr);
        if (major) {
            std::string label = live_map::utc(t, "%H:%M");
            double a = advance(cr, label);
            cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
            cairo_move_to(cr, std::min(v.axis_right - a, std::max(v.axis_left, x - a / 2)), h - 5);
            cairo_show_text(cr, label.c_str());
        }
    }
    std::uint64_t peak = 0, sum = 0;
    for (auto t : v.histogram.totals) {
        peak = std::max<std::uint64_t>(peak, t);
        sum += t;
    }
    const double scale = static_cast<double>(std::max<std::uint64_t>(peak, 1));
    const double xs = v.axis_x(v.window_start), xe = v.axis_x(v.window_end);
    std::vector<double> stack(144, v.axis_bottom);
    for (std::size_t b = 0; b < v.histogram.per_band.size(); ++b) {
        auto c = band_colour(v, b);
        bool on = b < v.band_shown.size() && v.band_shown[b];
        for (std::size_t i = 0; i < 144; ++i) {
            auto n = v.histogram.per_band[b][i];
            if (!n) continue;
            double x0 = v.axis_left + double(i) * bin, bh = n / scale * plot;
            bool inside = x0 + bin > xs && x0 < xe;
            cairo_set_source_rgba(cr, c.r, c.g, c.b,
                                  inside ? (on ? 0.8 : 0.18) : (on ? 0.28 : 0.08));
            cairo_rectangle(cr, x0, stack[i] - bh, bin + 0.3, bh);
            cairo_fill(cr);
            stack[i] -= bh;
        }
    }
    cairo_set_source_rgba(cr, 0.91, 0.95, 1, 0.55);
    cairo_set_line_width(cr, 1.2);
    for (std::size_t i = 0; i < 144; ++i) {
        double x = (double(i) + 0.5) * bin + v.axis_left,
               y = v.axis_bottom - v.histogram.totals[i] / scale * plot;
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 0.55);
    if (xs > v.axis_left) cairo_rectangle(cr, v.axis_left, v.axis_top, xs - v.axis_left, plot);
    if (v.axis_right > xe) cairo_rectangle(cr, xe, v.axis_top, v.axis_right - xe, plot);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.9);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, std::round(xs) + 0.5, v.axis_top + 0.5, std::round(xe) - std::round(xs),
                    plot - 1);
    cairo_stroke(cr);
    for (double x : {xs, xe}) {
        rounded(cr, x - 5, v.axis_top - 2, 10, plot + 4, 4);
        cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 1);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 0.9);
        for (double d : {-6.0, 0.0, 6.0}) {
            double y = std::round((v.axis_top + v.axis_bottom) / 2 + d) + 0.5;
            cairo_move_to(cr, x - 2.5, y);
            cairo_line_to(cr, x + 2.5, y);
        }
        cairo_stroke(cr);
    }
    font(cr, 11, true);
    cairo_set_source_rgba(cr, 0.91, 0.95, 1, 1);
    std::string title =
        live_map::utc(v.window_start, "%H:%M") + " – " + live_map::utc(v.window_end, "%H:%M") +
        " UTC · " + live_map::span_text(v.window_end - v.window_start) + (v.live ? " · live" : "");
    cairo_move_to(cr, v.axis_left, 14);
    cairo_show_text(cr, title.c_str());
    font(cr, 11, false);
    cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
    std::string summary = "Last 24 hours · " + live_map::number(sum) + " spots · peak " +
                          live_map::number(peak * 6) + "/h";
    cairo_move_to(cr, v.axis_right - advance(cr, summary), 14);
    cairo_show_text(cr, summary.c_str());
    if (v.drag == live_map::Drag::none && v.timeline_hover_x >= v.axis_left &&
        v.timeline_hover_x <= v.axis_right) {
        auto i = std::min<std::size_t>(
            static_cast<std::size_t>((v.timeline_hover_x - v.axis_left) / bin), 143);
        double t0 = v.axis_now - 86400 + double(i) * 600;
        boxed(cr, v.timeline_hover_x + 10, v.axis_top + 4, w, h,
              live_map::utc(t0, "%H:%M") + "–" + live_map::utc(t0 + 600, "%H:%M") + " · " +
                  live_map::number(v.histogram.totals[i]) + " spots");
    }
}

bool MapArea::make_dot_pictures() {
    if (pictures_working || sprite_scale <= 0) return false;
    const auto& v = view;
    std::string colours;
    for (const auto& band : v.spot_set.bands) colours += band.color;
    const bool same = colours == sprite_colours;
    // The pictures the dots of the window need, those not made yet.
    const std::size_t last = std::max<std::size_t>(v.spot_set.bands.size(), 1);
    std::vector<std::pair<std::size_t, std::uint64_t>> wanted;
    for (const auto& dot : v.dots) {
        const std::size_t b = std::min<std::size_t>(dot.band, last);
        const std::uint64_t qr = dot_quarters(dot.spots);
        if (same && sprites.count(dot_key(b, qr, 0, 0))) continue;
        wanted.emplace_back(b, qr);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return false;
    struct Job {
        std::weak_ptr<int> alive;
        MapArea* area;
        double scale;
        std::string colours;
        std::vector<std::pair<std::size_t, std::uint64_t>> wanted;
        std::vector<live_map::Rgb> rgb;
        std::vector<std::pair<std::uint64_t, cairo_surface_t*>> made;
    };
    auto* job = new Job{alive, this, sprite_scale, colours, std::move(wanted), {}, {}};
    for (std::size_t b = 0; b <= last; ++b) job->rgb.push_back(band_colour(v, b));
    pictures_working = true;
    workers.start([job] {
        for (const auto& [b, qr] : job->wanted)
            for (std::uint64_t qx = 0; qx < 4; ++qx)
                for (std::uint64_t qy = 0; qy < 4; ++qy)
                    rows_of(job->made
                                .emplace_back(dot_key(b, qr, qx, qy),
                                              dot_picture(job->rgb[b], qr, qx, qy, job->scale))
                                .second);
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Job> done(static_cast<Job*>(d));
                if (!done->alive.lock()) {
                    for (auto& [key, sprite] : done->made) cairo_surface_destroy(sprite);
                    return G_SOURCE_REMOVE;
                }
                MapArea* a = done->area;
                a->pictures_working = false;
                // Pictures for a scale or colours the map has since left are of no use.
                const bool stale =
                    a->sprite_scale != done->scale || a->sprite_colours != done->colours;
                for (auto& [key, sprite] : done->made) {
                    if (stale) {
                        cairo_surface_destroy(sprite);
                        continue;
                    }
                    auto [at, added] = a->sprites.emplace(key, sprite);
                    if (!added) cairo_surface_destroy(sprite);
                }
                a->redraw();
                return G_SOURCE_REMOVE;
            },
            job);
    });
    return true;
}

void MapProbe::count_repaints() {
    g_signal_connect_after(a_.map, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                               ++static_cast<MapProbe*>(d)->repaints_;
                               return FALSE;
                           }),
                           this);
}

}  // namespace live_map_gui
