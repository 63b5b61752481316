// Stage two of the activity scenario: the program's style keeps dark backgrounds and light
// text on every kind of widget under the Adwaita theme, light and dark, and pictures of the
// pages on request.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/shell/app.hpp"

namespace activity_look {
namespace {

using harness::require;

// Result of one measurement, as luminances from 0 to 1, except that `light` is the share of pixels
// above 0.8. `dominant` belongs to the most frequent colour, which stands for the background, and
// `brightest` stands for the text. An empty region leaves the three at 0, which counts as dark but
// has no light text.
struct Look {
    double dominant = 0, brightest = 0, light = 0;
};

// One widget state to try. The label goes in brackets into the failure message, so it has to tell
// the states of one list apart.
struct State {
    GtkStateFlags flags;
    const char* label;
};

// Weighs the channel bytes directly, without gamma decoding. The weights add up to 1, so white
// gives 1. The backdrop in measure_look, 10, 20, 32, gives (2.13 + 14.30 + 2.31) / 255, about
// 0.07, well under the 0.3 limit of check_dark.
double luminance(std::uint32_t rgb) {
    return (0.2126 * ((rgb >> 16) & 0xff) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff)) /
           255.0;
}

}  // namespace

// Runs a nested main loop for a quarter of a second, so that timers, transitions and redraws go on
// while the test waits. Use it where something has to reach the screen; settle_events is the
// shorter wait between state changes.
void pause_loop() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        250,
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            // The timer fires once. The loop is released after it has quit, so the pointer held by
            // the timer is still valid here.
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// Handles events for about 40 ms even if the queue is empty at first, because handling one event
// can queue others a little later. The short sleep keeps the wait from spinning.
void settle_events() {
    const gint64 end = g_get_monotonic_time() + 40000;
    while (g_get_monotonic_time() < end) {
        if (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        else
            g_usleep(2000);
    }
    // A theme or state change may ask for new sizes; on a busy machine the pass that lays the
    // windows out can still be pending, and a widget drawn before it draws nothing.
    GList* windows = gtk_window_list_toplevels();
    // Runs pending size requests at once for the visible windows, so that allocations are up to
    // date when a caller reads or draws them.
    for (GList* w = windows; w; w = w->next)
        if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
            gtk_container_check_resize(GTK_CONTAINER(w->data));
    g_list_free(windows);
}

namespace {

// Draws the widget into an image of its own size, so neither the screen nor windows lying above it
// matter. `r` is in the widget's own coordinates. The widget must already be laid out, hence the
// settle_events calls before it.
Look measure_look(GtkWidget* widget, GdkRectangle r) {
    const int w = std::max(1, gtk_widget_get_allocated_width(widget));
    const int h = std::max(1, gtk_widget_get_allocated_height(widget));
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(image);
    // What the widget leaves transparent keeps this dark colour, so a see-through widget is judged
    // as if it lay on a dark page.
    cairo_set_source_rgb(cr, 10 / 255.0, 20 / 255.0, 32 / 255.0);
    cairo_paint(cr);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    // Cairo may hold back drawing; the flush has to come before the pixels are read from memory.
    cairo_surface_flush(image);
    Look look;
    // Clips the region to the image. A frame 6 pixels around a title at x = 3 starts at -3 and is
    // cut to 0. If nothing is left, the block is skipped, which also keeps `total` from being 0 in
    // the division.
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(w, r.x + r.width), y1 = std::min(h, r.y + r.height);
    if (x1 > x0 && y1 > y0) {
        // Ordered by colour value, so the search below walks upwards and its strict comparison
        // settles ties the same way on every run.
        std::map<std::uint32_t, std::size_t> counts;
        std::size_t light = 0, total = 0;
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                // An RGB24 pixel is a 32-bit word whose top byte is unused, so it is masked off;
                // otherwise equal colours could be counted apart. Rows are `stride` bytes apart,
                // which can be more than four times the width.
                std::uint32_t rgb =
                    *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
                ++counts[rgb];
                const double l = luminance(rgb);
                look.brightest = std::max(look.brightest, l);
                if (l > 0.8) ++light;
                ++total;
            }
        std::size_t most = 0;
        for (const auto& [rgb, n] : counts)
            if (n > most) {  // ties keep the lowest colour value
                most = n;
                look.dominant = luminance(rgb);
            }
        look.light = static_cast<double>(light) / static_cast<double>(total);
    }
    cairo_surface_destroy(image);
    return look;
}

GdkRectangle whole(GtkWidget* w) {
    return {0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
}

// Two limits for the background. The most frequent colour must be dark, and under 30% of the
// pixels may be very light. An area that is 60% navy and 40% white passes the first limit and
// fails the second. For text, one pixel above 0.6 is enough.
void check_dark(const Look& look, bool light_text, const std::string& what) {
    require(look.dominant < 0.3 && look.light < 0.3,
            "Under the Adwaita theme " + what + " has a light background");
    if (light_text)
        require(look.brightest > 0.6, "Under the Adwaita theme " + what + " has no light text");
}

// Asks the style for the text colour in the widget's present state instead of looking at pixels.
// Each channel has to pass, so a grey of 0.7 is light at a limit of 0.6, while pure yellow is not,
// because its blue is 0.
bool light_foreground(GtkWidget* w, double above) {
    GtkStyleContext* style = gtk_widget_get_style_context(w);
    GdkRGBA c;
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &c);
    return c.red > above && c.green > above && c.blue > above;
}

// Tries the states one after another and takes each one off before the next. The flags are added
// to those the widget already has, so a real focus or backdrop state stays in force. The normal
// state has no bits: it adds and removes nothing and measures the widget as it stands.
void check_states(GtkWidget* widget, const std::vector<State>& states, bool light_text,
                  const std::string& what, bool indicator = false) {
    for (const auto& s : states) {
        gtk_widget_set_state_flags(widget, s.flags, FALSE);
        // The new state has to reach the style and the layout before the widget is drawn, or the
        // picture would show the previous state.
        settle_events();
        GdkRectangle region = whole(widget);
        // Cuts the region to a square at the left end, where the box or dot sits. A check button
        // of 200 by 24 is measured on its first 24 by 24 pixels, so its label does not count.
        if (indicator) region.width = std::min(region.width, region.height);
        const std::string named = what + " (" + s.label + ")";
        check_dark(measure_look(widget, region), light_text, named);
        // The pixel test can be met by a bright border or icon, so the text colour of the style is
        // checked as well.
        if (light_text)
            require(light_foreground(widget, 0.6),
                    "Under the Adwaita theme " + named + " has dark text");
        gtk_widget_unset_state_flags(widget, s.flags);
        settle_events();
    }
}

// Depth-first search for the first widget of the type that is mapped and sensitive. Derived types
// match too, so a search for a button can return a check button. Widgets on a closed notebook page
// are not mapped, so callers open the page first.
GtkWidget* find_widget(GtkWidget* root, GType type) {
    if (!root) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && gtk_widget_get_mapped(root) &&
        gtk_widget_is_sensitive(root))
        return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    std::vector<GtkWidget*> children;
    // The forall variant also visits a container's internal children, such as the button inside a
    // drop-down, which a plain list of children leaves out.
    gtk_container_forall(
        GTK_CONTAINER(root),
        +[](GtkWidget* w, gpointer d) { static_cast<std::vector<GtkWidget*>*>(d)->push_back(w); },
        &children);
    for (GtkWidget* c : children)
        if (GtkWidget* found = find_widget(c, type)) return found;
    return nullptr;
}

GdkDevice* pointer() {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

// Puts the pointer at a point of a widget, in the widget's coordinates.
void warp_to(GtkWidget* widget, int x, int y) {
    // Goes from widget to top-level window to screen. A point that lands at 40, 10 in a window
    // whose origin is 100, 50 puts the pointer at 140, 60. A window that is not realized has no
    // origin, so nothing moves.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(top);
    if (!window) return;
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
    gdk_window_get_origin(window, &ox, &oy);
    gdk_device_warp(pointer(), gtk_widget_get_screen(top), ox + tx, oy + ty);
}

// Aims 40 pixels in from the left on wide widgets, where a label or check box usually starts, and
// at the middle of narrow ones: a width of 300 gives 40, a width of 60 gives 30. The pause lets
// the hover style be drawn.
void hover_over(GtkWidget* w) {
    const int width = gtk_widget_get_allocated_width(w);
    warp_to(w, width >= 80 ? 40 : width / 2, gtk_widget_get_allocated_height(w) / 2);
    pause_loop();
}

// Takes the whole screen, so that menus, which are windows of their own, are in the picture. The
// name becomes the file name. look_shots has made sure that the folder variable is set before it
// calls this.
void look_shot(const std::string& name) {
    pause_loop();
    const char* folder = std::getenv("MORLITH_LOOK_SHOTS");
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                              gdk_window_get_height(root));
    if (!p) return;
    gdk_pixbuf_save(p, (std::string(folder) + "/" + name + ".png").c_str(), "png", nullptr,
                    nullptr);
    g_object_unref(p);
}

// Opens a menu as a right click at x, y of the main window would. Items whose text contains
// "isabled", with either case of the first letter, are made insensitive. The caller has to pop the
// menu down and destroy it.
GtkWidget* popup_menu(App& app, const std::vector<const char*>& items, int x, int y) {
    GtkWidget* menu = gtk_menu_new();
    for (const char* text : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(text);
        if (std::string(text).find("isabled") != std::string::npos)
            gtk_widget_set_sensitive(item, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), app.window(), nullptr);
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event also releases its window, so the event needs a reference of its own;
    // without it the main window's GdkWindow would lose one too many.
    press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(app.window())));
    press->button.button = 3;
    press->button.x = x;
    press->button.y = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(press->button.window, &ox, &oy);
    press->button.x_root = ox + x;
    press->button.y_root = oy + y;
    press->button.time = GDK_CURRENT_TIME;
    // GTK takes the device from the event that opens the menu, and a hand-made event has none
    // until it is set.
    gdk_event_set_device(press, pointer());
    gtk_menu_popup_at_pointer(GTK_MENU(menu), press);
    gdk_event_free(press);
    return menu;
}

// Counts from 0 and gives null past the end. Freeing the list leaves the children alone, as they
// belong to the container.
GtkWidget* nth_child(GtkWidget* container, int n) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    GtkWidget* w = static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(n)));
    g_list_free(children);
    return w;
}

// Changes the settings of the whole process. Widgets take up the new style as the main loop runs,
// so callers wait before they measure.
void set_theme(const char* name, gboolean dark) {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", name,
                 "gtk-application-prefer-dark-theme", dark, nullptr);
}

using support_gui::Tab;

// Goes through page_of because the number of a page in the notebook is not taken from the enum
// value directly.
GtkWidget* page(App& app, Tab tab) {
    return gtk_notebook_get_nth_page(GTK_NOTEBOOK(app.notebook()), support_gui::page_of(tab));
}

void show_page(App& app, Tab tab) {
    app.show(tab);
}

// Runs the full set of widget checks for one variant. It leaves Adwaita set, and theme_checks puts
// the former theme back. Each page is opened and settled before its widgets are looked up, because
// find_widget skips unmapped ones.
void one_variant(App& app, bool dark) {
    set_theme("Adwaita", dark);
    settle_events();
    const std::string s = dark ? " (dark variant)" : "";
    GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());

    // Another tab is opened first, so that the Live JS8 title is hovered while its tab is closed;
    // further down the same title is measured with its tab open.
    show_page(app, Tab::live_wspr);
    settle_events();
    GtkWidget* title = gtk_notebook_get_tab_label(nb, page(app, Tab::live_js8));
    require(title != nullptr, "No Live JS8 tab title");
    warp_to(title, gtk_widget_get_allocated_width(title) / 2,
            gtk_widget_get_allocated_height(title) / 2);
    settle_events();
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(title, app.notebook(), 0, 0, &tx, &ty);
    // The notebook paints the tab behind the label, so the notebook is drawn and cut to the label
    // plus 6 pixels on each side. A 60 by 20 label at 100, 8 gives a region of 72 by 32 at 94, 2.
    GdkRectangle around{tx - 6, ty - 6, gtk_widget_get_allocated_width(title) + 12,
                        gtk_widget_get_allocated_height(title) + 12};
    check_dark(measure_look(app.notebook(), around), true, "a hovered tab title" + s);
    show_page(app, Tab::live_js8);
    settle_events();
    // A scrolling tab bar may have moved the opened tab: measure it where it is now.
    warp_to(title, gtk_widget_get_allocated_width(title) / 2,
            gtk_widget_get_allocated_height(title) / 2);
    settle_events();
    gtk_widget_translate_coordinates(title, app.notebook(), 0, 0, &tx, &ty);
    around = {tx - 6, ty - 6, gtk_widget_get_allocated_width(title) + 12,
              gtk_widget_get_allocated_height(title) + 12};
    check_dark(measure_look(app.notebook(), around), true, "the hovered open tab's title" + s);
    // Moves the real pointer off the tabs, so that its hover does not mix with the states set by
    // hand below.
    warp_to(app.window(), 2, 2);
    settle_events();

    show_page(app, Tab::settings);
    settle_events();
    GtkWidget* settings = page(app, Tab::settings);
    GtkWidget* button = app.support().widgets().activity_button &&
                                gtk_widget_get_mapped(app.support().widgets().activity_button)
                            ? app.support().widgets().activity_button
                            : find_widget(settings, GTK_TYPE_BUTTON);
    require(button != nullptr, "No button on the Settings page");
    // Hover is repeated together with backdrop and checked, because a theme can have a rule for
    // the combination that beats the rules for the single states.
    check_states(
        button,
        {{GTK_STATE_FLAG_NORMAL, "normal"},
         {GTK_STATE_FLAG_PRELIGHT, "hovered"},
         {GtkStateFlags(GTK_STATE_FLAG_ACTIVE | GTK_STATE_FLAG_PRELIGHT), "pressed"},
         {GTK_STATE_FLAG_BACKDROP, "backdrop"},
         {GtkStateFlags(GTK_STATE_FLAG_BACKDROP | GTK_STATE_FLAG_PRELIGHT), "hovered, backdrop"},
         {GTK_STATE_FLAG_CHECKED, "checked"},
         {GtkStateFlags(GTK_STATE_FLAG_CHECKED | GTK_STATE_FLAG_PRELIGHT), "checked, hovered"}},
        true, "a button" + s);
    GtkWidget* check = find_widget(settings, GTK_TYPE_CHECK_BUTTON);
    require(check != nullptr, "No check box on the Settings page");
    // Just the box is measured here, and an empty box need not hold anything light, so no light
    // text is asked for. The label is checked in the next call, over the whole widget.
    check_states(
        check,
        {{GTK_STATE_FLAG_NORMAL, "normal"},
         {GTK_STATE_FLAG_PRELIGHT, "hovered"},
         {GtkStateFlags(GTK_STATE_FLAG_ACTIVE | GTK_STATE_FLAG_PRELIGHT), "pressed"},
         {GTK_STATE_FLAG_CHECKED, "ticked"},
         {GtkStateFlags(GTK_STATE_FLAG_CHECKED | GTK_STATE_FLAG_PRELIGHT), "ticked, hovered"},
         {GTK_STATE_FLAG_BACKDROP, "backdrop"}},
        false, "a check box" + s, true);
    check_states(
        check,
        {{GTK_STATE_FLAG_PRELIGHT, "hovered"},
         {GtkStateFlags(GTK_STATE_FLAG_CHECKED | GTK_STATE_FLAG_PRELIGHT), "ticked, hovered"}},
        true, "a check box's label" + s);
    GtkWidget* entry = find_widget(settings, GTK_TYPE_ENTRY);
    require(entry != nullptr, "No entry on the Settings page");
    check_states(entry,
                 {{GTK_STATE_FLAG_NORMAL, "normal"},
                  {GTK_STATE_FLAG_PRELIGHT, "hovered"},
                  {GTK_STATE_FLAG_FOCUSED, "focused"},
                  {GTK_STATE_FLAG_BACKDROP, "backdrop"}},
                 false, "an entry" + s);

    // The radio button is made for the test. An offscreen window maps and lays it out without
    // showing it, and destroying that window destroys the button too.
    GtkWidget* off = gtk_offscreen_window_new();
    GtkWidget* radio = gtk_radio_button_new_with_label(nullptr, "Radio");
    gtk_container_add(GTK_CONTAINER(off), radio);
    gtk_widget_show_all(off);
    settle_events();
    check_states(
        radio,
        {{GTK_STATE_FLAG_NORMAL, "normal"},
         {GTK_STATE_FLAG_PRELIGHT, "hovered"},
         {GTK_STATE_FLAG_CHECKED, "chosen"},
         {GtkStateFlags(GTK_STATE_FLAG_CHECKED | GTK_STATE_FLAG_PRELIGHT), "chosen, hovered"}},
        false, "a radio button" + s, true);
    gtk_widget_destroy(off);

    show_page(app, Tab::sdr_config);
    settle_events();
    GtkWidget* combo = find_widget(page(app, Tab::sdr_config), GTK_TYPE_COMBO_BOX);
    require(combo != nullptr, "No drop-down on the SDR Config page");
    // The part that can be pressed is an internal toggle button of the drop-down, and that is the
    // widget which carries the hovered and open states.
    GtkWidget* toggle = find_widget(combo, GTK_TYPE_TOGGLE_BUTTON);
    require(toggle != nullptr, "A drop-down has no button");
    check_states(toggle,
                 {{GTK_STATE_FLAG_NORMAL, "normal"},
                  {GTK_STATE_FLAG_PRELIGHT, "hovered"},
                  {GTK_STATE_FLAG_CHECKED, "open"},
                  {GTK_STATE_FLAG_BACKDROP, "backdrop"}},
                 true, "a drop-down" + s);

    GtkWidget* menu = popup_menu(app, {"Item", "Disabled"}, 40, 40);
    settle_events();
    check_states(nth_child(menu, 0),
                 {{GTK_STATE_FLAG_NORMAL, "normal"}, {GTK_STATE_FLAG_PRELIGHT, "highlighted"}},
                 true, "a menu item" + s);
    // The whole menu is measured after its first item, which brings in the disabled item and the
    // menu's own background.
    check_dark(measure_look(menu, whole(menu)), true, "a menu" + s);
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);

    show_page(app, Tab::text_modes);
    settle_events();
    GtkWidget* list = app.listening().text_modes->view;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
    GtkTreePath* first = gtk_tree_path_new_first();
    gtk_tree_selection_select_path(selection, first);
    gtk_tree_path_free(first);
    gtk_widget_grab_focus(list);
    settle_events();
    // The row is measured with a real selection first. The state flags set below act on the list
    // widget as a whole, not on a single row.
    check_dark(measure_look(list, whole(list)), true, "a selected list row" + s);
    check_states(
        list,
        {{GTK_STATE_FLAG_SELECTED, "selected"},
         {GtkStateFlags(GTK_STATE_FLAG_SELECTED | GTK_STATE_FLAG_FOCUSED), "selected, focused"},
         {GTK_STATE_FLAG_BACKDROP, "backdrop"}},
        true, "a list" + s);
    gtk_tree_selection_unselect_all(selection);

    show_page(app, Tab::logs);
    settle_events();
    // The other widgets must be present, but a scroll bar is mapped only when the page needs one,
    // so its absence is no failure.
    if (GtkWidget* bar = find_widget(page(app, Tab::logs), GTK_TYPE_SCROLLBAR))
        check_states(bar,
                     {{GTK_STATE_FLAG_NORMAL, "normal"},
                      {GTK_STATE_FLAG_PRELIGHT, "hovered"},
                      {GtkStateFlags(GTK_STATE_FLAG_ACTIVE | GTK_STATE_FLAG_PRELIGHT), "dragged"}},
                     false, "a scroll bar" + s);
}

}  // namespace

// Checks the text colour of the Live Text Modes list first, then both variants. The user's theme
// and dark preference are read before anything changes and put back at the end.
void theme_checks(App& app) {
    gchar* theme = nullptr;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme,
                 "gtk-application-prefer-dark-theme", &dark, nullptr);
    // The property comes back as a newly allocated string, so it is copied and freed here. The
    // copy is needed twice further down.
    const std::string remembered = theme ? theme : "Adwaita";
    g_free(theme);
    set_theme("Adwaita", FALSE);
    pause_loop();
    GtkWidget* list = app.listening().text_modes->view;
    for (GtkStateFlags flags : {GTK_STATE_FLAG_NORMAL, GTK_STATE_FLAG_BACKDROP}) {
        gtk_widget_set_state_flags(list, flags, FALSE);
        // The limit is 0.8, stricter than the 0.6 of check_states. The flag is taken off again
        // before the result is judged.
        const bool light = light_foreground(list, 0.8);
        gtk_widget_unset_state_flags(list, flags);
        require(light, "Live Text Modes draws dark text under the Adwaita theme (Linux)");
    }
    set_theme(remembered.c_str(), dark);
    pause_loop();
    one_variant(app, false);
    one_variant(app, true);
    set_theme(remembered.c_str(), dark);
    pause_loop();
}

void look_shots(App& app, double factor) {
    const char* folder = std::getenv("MORLITH_LOOK_SHOTS");
    if (!folder || !*folder) return;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    set_theme("Adwaita", dark);
    pause_loop();
    gtk_window_resize(GTK_WINDOW(app.window()), static_cast<int>(1920 * factor),
                      static_cast<int>(1080 * factor));
    pause_loop();
    GdkScreen* screen = gtk_widget_get_screen(app.window());
    for (Tab n : {Tab::live_ft8, Tab::settings, Tab::stats, Tab::text_modes, Tab::images}) {
        show_page(app, n);
        pause_loop();
        // Parks the pointer in the screen's corner so that no widget looks hovered. look_shot
        // waits before it takes the picture, which leaves time for the old hover to fade.
        gdk_device_warp(pointer(), screen, 2, 2);
        const char* label =
            gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(app.notebook()), page(app, n));
        look_shot(label ? label : "page-" + std::to_string(support_gui::page_of(n)));
    }
    show_page(app, Tab::live_wspr);
    pause_loop();
    hover_over(gtk_notebook_get_tab_label(GTK_NOTEBOOK(app.notebook()), page(app, Tab::live_js8)));
    look_shot("tab-hover");
    show_page(app, Tab::settings);
    pause_loop();
    if (app.support().widgets().activity_button &&
        gtk_widget_get_mapped(app.support().widgets().activity_button)) {
        // This picture is skipped when the button is missing or not mapped, where one_variant
        // falls back to another button.
        hover_over(app.support().widgets().activity_button);
        look_shot("button-hover");
    }
    if (GtkWidget* check = find_widget(page(app, Tab::settings), GTK_TYPE_CHECK_BUTTON)) {
        hover_over(check);
        look_shot("check-hover");
    }
    GtkWidget* menu = popup_menu(app, {"96 kHz", "12 kHz", "48 kHz", "Disabled item"}, 300, 300);
    pause_loop();
    // Index 1 is the second item, "12 kHz".
    hover_over(nth_child(menu, 1));
    look_shot("menu-hover");
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    pause_loop();
    show_page(app, Tab::text_modes);
    pause_loop();
    GtkWidget* list = app.listening().text_modes->view;
    GtkTreePath* first = gtk_tree_path_new_first();
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)), first);
    gtk_tree_path_free(first);
    hover_over(list);
    look_shot("list-selected");
    // The Live pages' display gear and its popover are not in this window yet: no pictures of them.
    gdk_device_warp(pointer(), screen, 2, 2);
    // Lets the last hover clear before the caller goes on.
    pause_loop();
}

}  // namespace activity_look
