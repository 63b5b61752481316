#pragma once
// The Modes / Frequencies grid: check boxes over a `modes::TableModel`. The model is the
// store; every box is a view of one of its states, and a click goes to the model's setter
// and then redraws every box from the model.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/modes_model/coverage_bars.hpp"
#include "gui/modes_model/table.hpp"

namespace modes_gui {

class ModeTable {
  public:
    modes::TableModel model;
    // Told after a user change; a choice change names its band.
    std::function<void(const std::string& band)> changed;
    // While it answers true (the owner is loading its own widgets) a click propagates
    // nothing: summary boxes fall back to what they stand for, `changed` is not told.
    std::function<bool()> veto;
    // While it answers true (Apply and Save or another receiver operation runs) a drag on the
    // coverage lanes pins and unpins nothing.
    std::function<bool()> busy;
    // Spot rows that cannot run, with the reason shown on their boxes.
    std::map<std::string, std::string> unavailable;
    void set_unavailable(std::map<std::string, std::string> reasons);

    // Builds the grid once and answers the widget to pack.
    GtkWidget* build();
    // Every box again from the model.
    void refresh();
    // The band's receiver menu again from the model's receivers and assignment.
    void rebuild_choices(const std::string& band);
    void rebuild_all_choices();

    // Widgets, for the owner's states and for tests.
    GtkWidget* grid = nullptr;
    GtkWidget* every_box = nullptr;
    GtkWidget* fax_expander = nullptr;
    GtkWidget* fax_every_box = nullptr;
    std::map<std::string, GtkWidget*> band_boxes, column_boxes, row_boxes, choice_buttons,
        fax_boxes, station_boxes;
    std::map<std::string, std::map<std::string, GtkWidget*>> cells;  // row -> band -> box
    // Row 2 of the grid, one lane per band column, left empty here: the place where the
    // receivers' coverage is drawn.
    std::map<std::string, GtkWidget*> coverage_lanes;
    GtkWidget* coverage_title = nullptr;

    // The receiver coverage lanes over the All bands and band columns (coverage_lanes.cpp):
    // one lane per ticked receiver, set by the owner with the current plan; dragging across a
    // lane pins its receiver to the swept bands, a click in the All bands column unpins it.
    std::vector<modes::Coverage> coverage;
    GtkWidget* bars = nullptr;
    GtkWidget* bars_message = nullptr;
    GtkWidget* cost_line = nullptr;
    GtkWidget* all_bands_header = nullptr;
    std::map<std::string, GtkWidget*> band_headers, row_labels;
    modes::BarDrag drag;
    void set_coverage(std::vector<modes::Coverage> lanes);
    std::pair<double, double> column_extent(int column) const;
    int column_at(double x) const;
    std::size_t lane_at(double y) const;
    void draw_bars(cairo_t* cr);
    bool pinning_frozen() const;
    void bar_press(double x, double y);
    void bar_motion(double x, double y);
    void bar_release(double x, double y);
    // The CPU cost line and the known rows' tooltips; `custom` when the channels are a list.
    void show_known_cost(bool custom, unsigned cores);

    // A box as a click sets it (tests and the self-tests use this).
    void click(GtkWidget* box, bool on);

    // The row under the pointer, underlaid with a faint band (row_highlight.cpp). `hover_box`
    // wraps the grid and is what build() answers; `hover_row` is "" for none, "*" for All
    // modes, else a key of `row_boxes`.
    GtkWidget* hover_box = nullptr;
    std::string hover_row;
    std::string row_at(int x, int y) const;  // grid coordinates
    void hover(int x, int y);
    static gboolean hover_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
    static gboolean hover_leave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
    static gboolean hover_draw(GtkWidget* widget, cairo_t* cr, gpointer self);

    // Why the grey box under (x, y) of `hover_box` cannot be clicked, "" when the point is
    // over no grey box; a press there shows it on `bars_message` (grey_clicks.cpp).
    std::string grey_reason_at(double x, double y) const;
    bool explain_grey_press(double x, double y);

  private:
    void build_bars(int row, int width);
    void explain_grey_boxes();
    void wrap_for_hover();
    void set_hover(std::string row);
    GtkWidget* row_widget(const std::string& key) const;
    bool quiet_ = false;
    static void toggled(GtkToggleButton* box, gpointer self);
    void apply(GtkWidget* box);
    void keep(GtkWidget* box);
    GtkWidget* check(const char* kind, const std::string& row, const std::string& band,
                     const std::string& tip);
};

}  // namespace modes_gui
