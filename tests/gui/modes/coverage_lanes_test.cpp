// The Coverage row of the Modes / Frequencies grid in a window: bars where the plan puts each
// receiver, a drag across a lane pins it, a click in All bands unpins it, and the cost line.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gui/modes/mode_table.hpp"

namespace {

// Runs the pending GTK events so that size allocation, visibility and signal handlers take effect
// before a check. The bound of 200 keeps a widget that queues new events without end from hanging
// the test.
void settle() {
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration();
}

// A table in a shown window with 80, 40, 30 and 20 m ticked and one receiver, "A", which the plan
// puts on 80 and 20 m. The tests rely on 60 and 160 m staying unticked: 60 lies inside the swept
// range and 160 brings up the message.
struct Fixture {
    modes_gui::ModeTable table;
    GtkWidget* window = nullptr;
    std::vector<std::string> changed;
    Fixture() {
        gtk_init(nullptr, nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1400, 700);
        GtkWidget* grid = table.build();
        gtk_container_add(GTK_CONTAINER(window), grid);
        for (const char* band : {"80", "40", "30", "20"}) table.model.set_covered(band, true);
        table.refresh();
        // The callback keeps this fixture's address, so a Fixture must be used where it was
        // constructed and not be copied or moved.
        table.changed = [this](const std::string& band) { changed.push_back(band); };
        // The plan only says where the bars are drawn. It pins nothing: assignment("80") stays
        // empty until a drag is dropped.
        table.set_coverage({{"A", "1", "RSPdx A", {"80", "20"}}});
        gtk_widget_show_all(window);
        // Column extents and allocated sizes mean something only after the window is shown and
        // laid out, so x_of() and pixel() depend on this call.
        settle();
    }
    // Runs before the members are destroyed, so the table still exists while its widgets go away.
    ~Fixture() { gtk_widget_destroy(window); }
    // The centre of a column in the coordinates of the bars, for use as a pointer position. Column
    // -1 is the All bands column.
    double x_of(int column) {
        auto [x0, x1] = table.column_extent(column);
        return (x0 + x1) / 2;
    }
    // Draws the bars into an off-screen image of the widget's own size and returns one ARGB pixel.
    // The point must lie inside the widget, since the offset is not checked.
    std::uint32_t pixel(double x, double y) {
        int w = gtk_widget_get_allocated_width(table.bars), h = gtk_widget_get_allocated_height(table.bars);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(image);
        table.draw_bars(cr);
        cairo_destroy(cr);
        // Cairo may still hold unfinished drawing. The surface has to be flushed before its memory
        // is read directly.
        cairo_surface_flush(image);
        auto* data = cairo_image_surface_get_data(image);
        // Rows are one stride apart and a pixel takes 4 bytes: with a stride of 4000, the point
        // (100, 10) is at byte 10 * 4000 + 100 * 4 = 40400. The value is copied out because the
        // memory goes with the surface.
        std::uint32_t p = *reinterpret_cast<std::uint32_t*>(data + static_cast<int>(y) * cairo_image_surface_get_stride(image) +
                                                            static_cast<int>(x) * 4);
        cairo_surface_destroy(image);
        return p;
    }
};

TEST(CoverageLanes, BarsWhereThePlanPutsTheReceiver) {
    Fixture f;
    const int c80 = modes::TableModel::column_of("80"), c60 = modes::TableModel::column_of("60");
    ASSERT_GE(f.x_of(c80), 0);
    EXPECT_EQ(f.table.column_at(f.x_of(c80)), c80);
    EXPECT_EQ(f.table.column_at(f.x_of(-1)), -1);
    // Both points are at the same height in the only lane, so the colours can differ only by
    // column: 80 m is in the plan and 60 m is not.
    EXPECT_NE(f.pixel(f.x_of(c80), 10), f.pixel(f.x_of(c60), 10));
}

// While a band's receiver menu is open its button shows no tooltip, which would stand over the
// menu's first rows, also when the choices are made again meanwhile; closed, the tooltip is back.
TEST(CoverageLanes, AnOpenReceiverMenuHasNoTooltipOverIt) {
    Fixture f;
    GtkWidget* button = f.table.choice_buttons.at("40");
    const std::string tip = gtk_widget_get_tooltip_text(button);
    ASSERT_FALSE(tip.empty());
    // Setting the toggle button active stands for opening the menu, and setting it inactive
    // further down for closing it.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
    settle();
    EXPECT_FALSE(gtk_widget_get_has_tooltip(button));
    f.table.rebuild_all_choices();
    EXPECT_FALSE(gtk_widget_get_has_tooltip(button));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), FALSE);
    settle();
    EXPECT_TRUE(gtk_widget_get_has_tooltip(button));
    gchar* back = gtk_widget_get_tooltip_text(button);
    // GTK returns null when there is no tooltip. It is turned into "" here, which differs from the
    // non-empty tip and fails the check instead of crashing.
    EXPECT_EQ(tip, back ? back : "");
    g_free(back);
}

// Goes through the table's own press, motion and release handlers at y = 5, inside the first lane,
// so the receiver acted on is "A". The sweep from 80 to 30 m crosses 60 m, which is unticked and
// must be passed over.
TEST(CoverageLanes, DragPinsAndAllBandsUnpins) {
    Fixture f;
    const int c80 = modes::TableModel::column_of("80"), c30 = modes::TableModel::column_of("30");
    f.table.bar_press(f.x_of(c80), 5);
    f.table.bar_motion(f.x_of(c30), 5);
    f.table.bar_release(f.x_of(c30), 5);
    EXPECT_EQ(f.table.model.assignment("80"), "A");
    EXPECT_EQ(f.table.model.assignment("60"), "");
    EXPECT_EQ(f.table.model.assignment("30"), "A");
    // The drop pins several bands but calls the callback once, with the band it ended on.
    EXPECT_EQ(f.changed, std::vector<std::string>{"30"});
    EXPECT_FALSE(gtk_widget_get_visible(f.table.bars_message));
    // A press and release in the All bands column is a click on the lane of "A". It clears the
    // pins on both bands, not just the last one.
    f.table.bar_press(f.x_of(-1), 5);
    f.table.bar_release(f.x_of(-1), 5);
    EXPECT_EQ(f.table.model.assignment("80"), "");
    EXPECT_EQ(f.table.model.assignment("30"), "");
    const int c160 = modes::TableModel::column_of("160");
    // 160 m is unticked, so nothing can be pinned and the message label, hidden after the
    // successful drag, appears.
    f.table.bar_press(f.x_of(c160), 5);
    f.table.bar_release(f.x_of(c160), 5);
    EXPECT_TRUE(gtk_widget_get_visible(f.table.bars_message));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(f.table.bars_message)),
                 "160m is not ticked. Tick it first, then drag the receiver onto it.");
}

TEST(CoverageLanes, CostLineFollowsTheTickedCells) {
    Fixture f;
    f.table.show_known_cost(false, 4);
    std::string text = gtk_label_get_text(GTK_LABEL(f.table.cost_line));
    // rfind with position 0 matches only at the start of the text. Only this prefix is fixed, so
    // the estimates after it can change without breaking the test; its band count comes from the
    // four bands ticked by the fixture.
    EXPECT_EQ(text.rfind("CPU on the 4 ticked bands, before any signals: CW ~", 0), 0u) << text;
    EXPECT_TRUE(gtk_widget_get_visible(f.table.cost_line));
    // With true as the first argument the line is hidden altogether.
    f.table.show_known_cost(true, 4);
    EXPECT_FALSE(gtk_widget_get_visible(f.table.cost_line));
}

}  // namespace

namespace {

TEST(CoverageLanes, TheirTooltipAndNameSayHowToUseThemAndTheirMessageWraps) {
    Fixture f;
    gchar* tip = gtk_widget_get_tooltip_text(f.table.bars);
    EXPECT_STREQ(tip,
                 "One row per ticked receiver, numbered as the receiver list. Drag across a receiver's own row to put "
                 "it on those bands; two receivers on one band both decode it and their spots are reported as a "
                 "union. Drag across a band the receiver is already pinned to, to take it off. Click the All bands "
                 "column on a receiver's row to hand it back to automatic placement. A band must be ticked before a "
                 "receiver can be put on it.");
    // The tooltip text is a copy that the caller frees. The accessible name and the label texts
    // read in these tests belong to their objects and must not be freed.
    g_free(tip);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(f.table.bars)), "Receiver coverage");
    EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(f.table.bars_message)));
}

// The same drag that pins 80 and 30 m elsewhere must change nothing here. In the third case the
// table is idle at the press and busy at the release, so a check made only at the press would not
// be enough.
TEST(CoverageLanes, ADragWhileTheOwnerVetoesOrAnOperationRunsPinsNothing) {
    struct Case {
        const char* name;
        bool veto, busy, busy_from_release;
    } cases[] = {{"veto", true, false, false}, {"busy", false, true, false}, {"busy by the drop", false, false, true}};
    for (const auto& c : cases) {
        Fixture f;
        bool busy = c.busy;
        f.table.veto = [&c] { return c.veto; };
        // Captured by reference, so that the assignment between motion and release is seen by the
        // table.
        f.table.busy = [&busy] { return busy; };
        const int c80 = modes::TableModel::column_of("80"), c30 = modes::TableModel::column_of("30");
        f.table.bar_press(f.x_of(c80), 5);
        f.table.bar_motion(f.x_of(c30), 5);
        if (c.busy_from_release) busy = true;
        f.table.bar_release(f.x_of(c30), 5);
        EXPECT_EQ(f.table.model.assignment("80"), "") << c.name;
        EXPECT_EQ(f.table.model.assignment("30"), "") << c.name;
        EXPECT_TRUE(f.changed.empty()) << c.name;
        // A refused drag has to end as well. Left active, it would go on with the next pointer
        // motion.
        EXPECT_FALSE(f.table.drag.dragging) << c.name;
    }
}

}  // namespace
