// The Modes / Frequencies grid underlays the row under the pointer with a faint band.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

#include "gui/modes/mode_table.hpp"

namespace {

void settle() {
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration();
}

struct Table {
    modes_gui::ModeTable table;
    GtkWidget* window = nullptr;
    Table() {
        gtk_init(nullptr, nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1400, 700);
        gtk_container_add(GTK_CONTAINER(window), table.build());
        gtk_widget_show_all(window);
        settle();
    }
    ~Table() { gtk_widget_destroy(window); }
    // The middle of a widget, in the grid's coordinates.
    std::pair<int, int> middle(GtkWidget* w) {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(w, table.grid, gtk_widget_get_allocated_width(w) / 2,
                                         gtk_widget_get_allocated_height(w) / 2, &x, &y);
        return {x, y};
    }
    // One line of the drawn table, in hover_box coordinates.
    std::vector<std::uint32_t> line(int y) {
        GtkWidget* box = table.hover_box;
        const int w = gtk_widget_get_allocated_width(box);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, gtk_widget_get_allocated_height(box));
        cairo_t* cr = cairo_create(image);
        gtk_widget_draw(box, cr);
        cairo_destroy(cr);
        cairo_surface_flush(image);
        auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image) +
                                                     y * cairo_image_surface_get_stride(image));
        std::vector<std::uint32_t> out(row, row + w);
        cairo_surface_destroy(image);
        return out;
    }
    // How many pixels of a line differ between two drawings.
    static std::size_t changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < a.size(); ++i) n += (a[i] & 0xffffff) != (b[i] & 0xffffff);
        return n;
    }
    void leave(GdkNotifyType detail) {
        GdkEvent* e = gdk_event_new(GDK_LEAVE_NOTIFY);
        e->crossing.detail = detail;
        modes_gui::ModeTable::hover_leave(table.hover_box, &e->crossing, &table);
        gdk_event_free(e);
    }
};

TEST(RowHighlight, PointsMapToTheRowsWhoseHeightTheyFallIn) {
    Table t;
    ASSERT_EQ(gtk_widget_get_parent(t.table.grid), t.table.hover_box);
    auto [ex, ey] = t.middle(t.table.every_box);
    auto [fx, fy] = t.middle(t.table.row_boxes.at("FT8"));
    const int width = gtk_widget_get_allocated_width(t.table.grid);
    struct Case {
        int x, y;
        std::string row;
    } cases[] = {
        {ex, ey, "*"},
        {fx, fy, "FT8"},
        {2, fy, "FT8"},           // the label column: the row's height is what counts
        {width - 1, fy, "FT8"},
        {width, fy, ""},          // right of the grid
        {-1, fy, ""},
        {fx, -1, ""},
        {fx, 2, ""},              // the band titles are no row
    };
    for (const auto& c : cases) EXPECT_EQ(t.table.row_at(c.x, c.y), c.row) << c.x << "," << c.y;
}

TEST(RowHighlight, TheRowUnderThePointerIsTintedUntilThePointerLeaves) {
    Table t;
    auto [fx, fy] = t.middle(t.table.row_boxes.at("FT8"));
    auto [gx, gy] = t.middle(t.table.row_boxes.at("FT4"));
    int bx = 0, by = 0, hx = 0, hy = 0;
    gtk_widget_translate_coordinates(t.table.grid, t.table.hover_box, 2, fy, &bx, &by);
    gtk_widget_translate_coordinates(t.table.grid, t.table.hover_box, 2, gy, &hx, &hy);
    const auto plain = t.line(by), other = t.line(hy);

    t.table.hover(fx, fy);
    EXPECT_EQ(t.table.hover_row, "FT8");
    // The band runs across the table: most of the line changes, the next row's not at all.
    EXPECT_GT(t.changed(t.line(by), plain), plain.size() / 2);
    EXPECT_EQ(t.changed(t.line(hy), other), 0u);

    t.leave(GDK_NOTIFY_INFERIOR);  // onto a check box inside the grid
    EXPECT_EQ(t.table.hover_row, "FT8");
    t.leave(GDK_NOTIFY_NONLINEAR);
    EXPECT_EQ(t.table.hover_row, "");
    EXPECT_EQ(t.changed(t.line(by), plain), 0u);
}

TEST(RowHighlight, AMotionOverACheckBoxFindsItsRow) {
    Table t;
    GtkWidget* cell = t.table.cells.at("FT4").begin()->second;
    // The box's own input window, where the toolkit delivers the motion.
    GdkWindow* input = nullptr;
    GList* children = gdk_window_get_children(gtk_widget_get_window(t.table.hover_box));
    for (GList* l = children; l; l = l->next) {
        gpointer owner = nullptr;
        gdk_window_get_user_data(GDK_WINDOW(l->data), &owner);
        if (owner == cell) input = GDK_WINDOW(l->data);
    }
    g_list_free(children);
    ASSERT_NE(input, nullptr);
    GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
    e->motion.window = GDK_WINDOW(g_object_ref(input));
    e->motion.x = 3;
    e->motion.y = 3;
    modes_gui::ModeTable::hover_motion(t.table.hover_box, &e->motion, &t.table);
    gdk_event_free(e);
    EXPECT_EQ(t.table.hover_row, "FT4");
}

}  // namespace
