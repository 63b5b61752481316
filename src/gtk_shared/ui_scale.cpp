/*
 * Keeps one size factor and carries each change of it to three registries: style sheets, sized
 * widgets and followed windows. follow hooks a window's signals, and their handlers call
 * recompute, which derives the factor from the user's percentage or the display's DPI and hands it
 * to set_factor. That reloads the sheets, repeats the size requests, queues a redraw of the
 * toplevels and runs the apply callbacks last. Texts and base sizes are stored unscaled, so
 * repeated changes do not pile up rounding errors.
 */
#include "gtk_shared/ui_scale.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <cmath>
#include <cstdio>
#include <list>
#include <memory>
#include <regex>
#include <vector>

namespace ui_scale {
namespace {

double current = 1.0;

struct Style {
    GtkCssProvider* provider;
    std::string text;
};

std::vector<Style>& styles() {
    static std::vector<Style> list;
    return list;
}

std::vector<GtkWidget*>& sized() {
    static std::vector<GtkWidget*> list;
    return list;
}

struct Followed {
    GtkWindow* window;
    std::function<int()> percent;
    std::function<void()> apply;
    gulong settings_handler = 0;
};

// The signal handlers hold raw pointers to these records, so a record must keep its address while
// others come and go; the unique_ptr sees to that.
std::list<std::unique_ptr<Followed>>& followed() {
    static std::list<std::unique_ptr<Followed>> list;
    return list;
}

double clamp(double f) {
    if (!std::isfinite(f)) return 1.0;
    return std::clamp(f, 0.5, 2.5);
}

// A realized widget asks its own window, which knows the monitor it is on. Without a widget the
// primary monitor decides, or the first one where no primary is set.
int gdk_scale(GtkWidget* widget) {
    int scale = 1;
    if (widget) {
        GdkWindow* w = gtk_widget_get_window(widget);
        scale = w ? gdk_window_get_scale_factor(w) : gtk_widget_get_scale_factor(widget);
    } else if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) scale = gdk_monitor_get_scale_factor(monitor);
    }
    return std::max(scale, 1);
}

// Base sizes live on the widget: request + 2, or 1 for a natural side; 0 means none.
int encode(int size) { return size < 0 ? 1 : size + 2; }
// An absent value reads as 0 and gives -1, as a stored 1 does. A base of 150 is stored as 152 and
// comes back as 150; a base of 0 is stored as 2, so it stays apart from "none".
int decode(int stored) { return stored <= 1 ? -1 : stored - 2; }

void apply_size(GtkWidget* widget) {
    int w = decode(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "ui-scale-width")));
    int h = decode(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "ui-scale-height")));
    auto scaled = [](int base) { return base < 0 ? base : static_cast<int>(std::lround(base * current)); };
    gtk_widget_set_size_request(widget, scaled(w), scaled(h));
}

// Runs while the widget is being disposed of, so the pointer is only compared, and cast without
// GTK's type check.
void forget_widget(gpointer, GObject* gone) {
    auto& list = sized();
    list.erase(std::remove(list.begin(), list.end(), reinterpret_cast<GtkWidget*>(gone)), list.end());
}

// A user's 150 percent on a monitor with GDK scale 2 gives 1.5 / 2 = 0.75, because the toolkit
// already doubles everything. A missing callback or a percentage of 0 or less means automatic.
void recompute(Followed* record) {
    int percent = record->percent ? record->percent() : 0;
    GtkWidget* widget = GTK_WIDGET(record->window);
    set_factor(percent > 0 ? clamp(percent / 100.0 / gdk_scale(widget)) : automatic(widget));
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    recompute(static_cast<Followed*>(data));
    return FALSE;
}

void on_signal(GtkWidget*, gpointer data) { recompute(static_cast<Followed*>(data)); }
void on_notify(GObject*, GParamSpec*, gpointer data) { recompute(static_cast<Followed*>(data)); }

void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<Followed*>(data);
    // The settings object outlives the window, so this handler must go before the record it points
    // to is freed.
    if (record->settings_handler) g_signal_handler_disconnect(gtk_settings_get_default(), record->settings_handler);
    followed().remove_if([record](const std::unique_ptr<Followed>& r) { return r.get() == record; });
}

}  // namespace

double factor() { return current; }

// current is stored before the loops because apply_size reads it. The callbacks run last, when
// sheets and size requests already have the new factor.
bool set_factor(double f) {
    f = clamp(f);
    if (std::fabs(f - current) < 0.001) return false;
    current = f;
    for (auto& style : styles())
        gtk_css_provider_load_from_data(style.provider, scale_css(style.text, current).c_str(), -1, nullptr);
    for (GtkWidget* widget : sized()) apply_size(widget);
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        gtk_widget_queue_resize(GTK_WIDGET(l->data));
        gtk_widget_queue_draw(GTK_WIDGET(l->data));
    }
    g_list_free(tops);
    for (auto& record : followed())
        if (record->apply) record->apply();
    return true;
}

namespace {

// The desktop's text DPI on X: the settings manager's when one runs (GTK reads it into
// gtk-xft-dpi), else the Xft.dpi resource, else the X screen's own resolution (a server
// started with -dpi reports exactly that). 0 when not on X.
double x_dpi(GtkWidget* widget) {
    GdkDisplay* display = widget ? gtk_widget_get_display(widget) : gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int screen = DefaultScreen(x);
    std::string manager = "_XSETTINGS_S" + std::to_string(screen);
    // A running settings manager has an owner for this selection; returning 0 sends automatic on
    // to gtk-xft-dpi.
    if (XGetSelectionOwner(x, XInternAtom(x, manager.c_str(), False)) != None) return 0;
    if (const char* resources = XResourceManagerString(x)) {
        std::string text = resources;
        std::size_t at = text.find("Xft.dpi:");
        if (at != std::string::npos) {
            // The 8 skips "Xft.dpi:" itself, and atof passes over the blanks or tab that follow.
            double dpi = std::atof(text.c_str() + at + 8);
            if (dpi > 0) return dpi;
        }
    }
    int mm = DisplayHeightMM(x, screen);
    if (mm <= 0) return 0;
    // 1080 pixels on 286 mm give 1080 * 25.4 / 286 = 95.9, rounded to 96.
    return std::round(DisplayHeight(x, screen) * 25.4 / mm);
}

}  // namespace

double automatic(GtkWidget* widget) {
    // The desktop's text DPI (scale and text size), else the screen's resolution.
    double dpi = x_dpi(widget);
    GtkSettings* settings = gtk_settings_get_default();
    if (dpi <= 0 && settings) {
        gint xft = -1;
        g_object_get(settings, "gtk-xft-dpi", &xft, nullptr);
        // GTK keeps this setting in 1024ths of a dot per inch: 98304 is 96 DPI, and -1 means
        // unset.
        if (xft > 0) dpi = xft / 1024.0;
    }
    if (dpi <= 0) {
        GdkScreen* screen = widget ? gtk_widget_get_screen(widget) : gdk_screen_get_default();
        if (screen) dpi = gdk_screen_get_resolution(screen);
    }
    if (dpi <= 0) dpi = 96;
    return clamp(dpi / 96.0 / gdk_scale(widget));
}

double resolve(int percent, GtkWidget* widget) {
    return percent <= 0 ? automatic(widget) : clamp(percent / 100.0 / gdk_scale(widget));
}

// Undoes the division by the GDK scale, so the result is on the scale of the user's percentage: a
// factor of 0.75 at GDK scale 2 reads 150.
int automatic_percent(GtkWidget* widget) {
    return static_cast<int>(std::lround(automatic(widget) * gdk_scale(widget) * 100));
}

// Rewrites px lengths in the value part of each "name: value" match and copies everything else as
// it stands. At 1.5, "padding: 1px 6px" becomes "padding: 1px 9px" and "font-size: 13px" becomes
// 19.5px. Lengths up to 2px are cut down rather than rounded, but stay at least 1px, so thin
// borders neither vanish nor thicken early.
std::string scale_css(const std::string& text, double f) {
    static const std::regex declaration(R"(([-a-z]+)(\s*:\s*)([^;{}]*))");
    static const std::regex length(R"((\d+(?:\.\d+)?)px)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        const auto& m = *it;
        out.append(last, m[0].first);
        out += m[1].str();
        out += m[2].str();
        std::string value = m[3].str();
        bool font = m[1].str() == "font-size";
        auto from = value.cbegin();
        for (std::sregex_iterator v(value.begin(), value.end(), length), vend; v != vend; ++v) {
            out.append(from, (*v)[0].first);
            double n = std::strtod((*v)[1].str().c_str(), nullptr);
            char buffer[64];
            if (font)
                std::snprintf(buffer, sizeof buffer, "%.1fpx", n * f);
            else if (n == 0)
                std::snprintf(buffer, sizeof buffer, "0px");
            else if (n <= 2)
                std::snprintf(buffer, sizeof buffer, "%dpx", std::max(1, static_cast<int>(n * f + 0.000000001)));
            else
                std::snprintf(buffer, sizeof buffer, "%ldpx", std::lround(n * f));
            out += buffer;
            from = (*v)[0].second;
        }
        out.append(from, value.cend());
        last = m[0].second;
    }
    out.append(last, text.cend());
    return out;
}

void add_style(GdkScreen* screen, const std::string& text, unsigned priority) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, scale_css(text, current).c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), priority);
    styles().push_back({provider, text});
}

void size_request(GtkWidget* widget, int width, int height) {
    // encode gives no 0, so a non-null value means the widget is registered already; a second
    // entry and weak reference are avoided.
    bool known = g_object_get_data(G_OBJECT(widget), "ui-scale-width") != nullptr;
    g_object_set_data(G_OBJECT(widget), "ui-scale-width", GINT_TO_POINTER(encode(width)));
    g_object_set_data(G_OBJECT(widget), "ui-scale-height", GINT_TO_POINTER(encode(height)));
    if (!known) {
        sized().push_back(widget);
        g_object_weak_ref(G_OBJECT(widget), forget_widget, nullptr);
    }
    apply_size(widget);
}

// The size comes back in unscaled units: at 1.5 a widget 300 pixels wide reports 200, and drawing
// to 200 fills it.
std::pair<double, double> begin(GtkWidget* widget, cairo_t* context) {
    cairo_scale(context, current, current);
    return {gtk_widget_get_allocated_width(widget) / current, gtk_widget_get_allocated_height(widget) / current};
}

bool follow(GtkWindow* window, std::function<int()> percent, std::function<void()> apply) {
    auto record = std::make_unique<Followed>(Followed{window, std::move(percent), std::move(apply)});
    Followed* r = record.get();
    // The record joins the list before recompute, so if the first factor differs from the old one,
    // this window's apply runs too.
    followed().push_back(std::move(record));
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), r);
    g_signal_connect(window, "map", G_CALLBACK(on_signal), r);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_notify), r);
    r->settings_handler = g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(on_notify), r);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), r);
    double before = current;
    recompute(r);
    return std::fabs(before - current) >= 0.001;
}

void refresh() {
    // The pointers are copied first, so a window followed from inside an apply callback does not
    // join this pass.
    std::vector<Followed*> records;
    for (auto& r : followed()) records.push_back(r.get());
    for (Followed* r : records) recompute(r);
}

}  // namespace ui_scale
