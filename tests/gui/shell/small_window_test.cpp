// The window on a small screen (1000 x 700), as a station owner with a laptop sees it: it
// opens at nine tenths of the screen, no page scrolls sideways, every page has the theme's
// background, and an empty Live page says why.
#include <gtest/gtest.h>

#include <cstdio>

#include "gui/support/sharing_tab.hpp"
#include "gui/support/tabs.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;
// The window opened on the small screen: nine tenths of it, 900 x 630.
struct SmallWindow {
    Station station;
    App app;
    SmallWindow() { open_window(app, station, bin("morlith")); }
    void size(int width, int height) {
        gtk_window_resize(GTK_WINDOW(app.window()), width, height);
        for (int i = 0; i < 100 && gtk_widget_get_allocated_width(app.window()) != width; ++i) harness::pump(50);
        harness::pump(300);
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(app.window(), &minimum, &natural);
        harness::require(gtk_widget_get_allocated_width(app.window()) == width,
                         "the window is " + std::to_string(gtk_widget_get_allocated_width(app.window())) +
                             " px wide, not " + std::to_string(width) + " (its least width is " +
                             std::to_string(minimum) + ")");
    }
    // Shows a page and waits until it has been drawn: what the screen shows then is that
    // page, not the one before it (which has the same background).
    void show(support_gui::Tab tab) {
        const int index = support_gui::page_of(tab);
        GtkWidget* page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(app.notebook()), index);
        bool drawn = false;
        const gulong id = g_signal_connect_after(page, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                                                     *static_cast<bool*>(d) = true;
                                                     return FALSE;
                                                 }),
                                                 &drawn);
        gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), index);
        gtk_widget_queue_draw(page);  // also when it was the page shown already
        harness::wait_until(
            [&] {
                return drawn && gtk_notebook_get_current_page(GTK_NOTEBOOK(app.notebook())) == index &&
                       gtk_widget_get_mapped(page);
            },
            "the page was never drawn", 30);
        g_signal_handler_disconnect(page, id);
        gdk_display_sync(gtk_widget_get_display(app.window()));
    }
    // The texts of the labels a page shows.
    static std::string shown_text(GtkWidget* w) {
        if (!gtk_widget_is_visible(w)) return "";
        if (GTK_IS_LABEL(w)) return std::string(gtk_label_get_text(GTK_LABEL(w))) + "\n";
        std::string out;
        if (GTK_IS_CONTAINER(w)) {
            GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* l = kids; l; l = l->next) out += shown_text(GTK_WIDGET(l->data));
            g_list_free(kids);
        }
        return out;
    }
    // The colour the X server shows at a point of `widget` (its own coordinates).
    std::string colour(GtkWidget* widget, int x, int y) {
        int wx = 0, wy = 0;
        gtk_widget_translate_coordinates(widget, app.window(), x, y, &wx, &wy);
        GdkPixbuf* p = gdk_pixbuf_get_from_window(gtk_widget_get_window(app.window()), wx, wy, 1, 1);
        if (!p) return "none";
        const guchar* px = gdk_pixbuf_get_pixels(p);
        char text[8];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", px[0], px[1], px[2]);
        g_object_unref(p);
        return text;
    }
};

// At 900 px the Stats tab does not scroll sideways: its heading row wraps.
TEST(SmallWindowLayout, TheStatsTabFitsWithoutScrollingSideways) {
    SmallWindow t;
    t.size(900, 630);
    t.show(support_gui::Tab::stats);
    GtkWidget* page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(t.app.notebook()), support_gui::page_of(support_gui::Tab::stats));
    GtkWidget* scroll = GTK_IS_SCROLLED_WINDOW(page) ? page : gtk_widget_get_ancestor(t.app.stats().heading_label, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_TRUE(scroll);
    GtkAdjustment* across = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroll));
    EXPECT_LE(gtk_adjustment_get_upper(across), gtk_adjustment_get_page_size(across) + 0.5);
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(t.app.window(), &minimum, &natural);
    EXPECT_LE(minimum, 900);
}

// The pages' background is the theme's #0A1420 on the Sharing tab, the Logs tab's row of
// buttons and the Live Images tab's side; the Live JS8 and WSPR pages say why they are empty.
TEST(SmallWindowLayout, EveryPageHasTheThemesBackgroundAndEmptyLivePagesSayWhy) {
    SmallWindow t;
    t.size(900, 630);
    t.show(support_gui::Tab::sharing);
    GtkWidget* sharing = t.app.sharing()->widget();
    EXPECT_EQ(t.colour(sharing, 20, gtk_widget_get_allocated_height(sharing) - 20), "#0A1420");
    t.show(support_gui::Tab::logs);
    GtkWidget* row = t.app.logs().top_row();
    EXPECT_EQ(t.colour(row, gtk_widget_get_allocated_width(row) - 10, gtk_widget_get_allocated_height(row) / 2), "#0A1420");
    t.show(support_gui::Tab::images);
    GtkWidget* images = t.app.listening().images->root;
    EXPECT_EQ(t.colour(images, gtk_widget_get_allocated_width(images) - 20, gtk_widget_get_allocated_height(images) - 20),
              "#0A1420");
    for (auto [tab, mode] : {std::pair{support_gui::Tab::live_js8, "JS8"}, std::pair{support_gui::Tab::live_wspr, "WSPR"}}) {
        t.show(tab);
        const std::string shown = t.shown_text(gtk_notebook_get_nth_page(GTK_NOTEBOOK(t.app.notebook()), support_gui::page_of(tab)));
        EXPECT_NE(shown.find(std::string("No receiver decodes ") + mode +
                             " in this plan. Tick it on a band on Modes / Frequencies; its receivers' counts and graphs "
                             "show here once they run."),
                  std::string::npos)
            << mode << ": " << shown;
    }
}

}  // namespace
