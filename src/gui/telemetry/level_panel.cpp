/*
 * Builds a receiver's level panel from GTK widgets and paints its meter with cairo. level_panel
 * creates the widgets and connects their signals to the panel's address. After that, show turns
 * each reading into a few stored fields and asks for a redraw, and draw later paints from those
 * fields alone. Slider and tick changes leave through the gain_changed callback, unless the
 * updating flag says that code is moving the widgets.
 */
#include "gui/telemetry/level_panel.hpp"

#include <algorithm>
#include <cmath>

#include "gtk_shared/style_class.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/support/label_text.hpp"

namespace telemetry_gui {

void set_badge(GtkWidget* badge, const telemetry::OverloadInput& in) {
    const auto b = telemetry::overload_badge(in);
    ui_style::set_style_class(badge, {"rf-recovered", "rf-overload", "muted"}, b.style.c_str());
    support_gui::set_label_text(GTK_LABEL(badge), b.text.c_str());
    set_tooltip(badge, b.tooltip);
}

void LevelPanel::show(const Reading& r) {
    set_badge(badge, r.overload);
    state = r.have_levels ? r.snapshot.levels.state : "unavailable";
    // Only "ready" can go stale: a reading 5 seconds old still counts, one of 5.1 does not, and
    // other states keep their name.
    if (state == "ready" && r.levels_age > 5) state = "stale";
    meter_active = r.owned && state == "ready";
    // Does not depend on the levels' age, so an overload can show while the meter itself is
    // inactive.
    overload_shown = r.owned && r.overload.state == "detected";
    // Zeroed when inactive, so an old level does not stay on the meter.
    fill_level = meter_active ? r.snapshot.levels.rms : 0;
    hold_level = meter_active ? r.snapshot.levels.hold : 0;
    const std::string tip =
        "IQ level relative to sample-format full scale; 50–100 ms average fill and five-second "
        "peak marker. Red overload "
        "indication comes from the receiver (SDRplay API notification, or RX-888 or RTL-SDR "
        "full-scale samples), "
        "independently of IQ level. This is not calibrated analog headroom. State: " +
        (r.owned ? state : std::string("stopped"));
    set_tooltip(meter, tip);
    gtk_widget_queue_draw(meter);
}

void LevelPanel::draw(cairo_t* cr, double width) const {
    // Leaves a margin of 4 on both sides. At width 220, c is 212, and each of the 40 segments gets
    // 5.3: a bar of 3.3 and a gap of 2. The lower limits keep the sizes positive in a very narrow
    // widget.
    const double c = std::max(width - 8, 1.0);
    // The loop reads entries 0 to 39, so meter_segments has to supply at least 40.
    const auto segments = telemetry::meter_segments(fill_level, meter_active, overload_shown);
    for (int i = 0; i < 40; ++i) {
        const auto& colour = segments[static_cast<std::size_t>(i)];
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        cairo_rectangle(cr, 4 + c * i / 40, 2, std::max(c / 40 - 2, 1.0), 14);
        cairo_fill(cr);
    }
    if (meter_active) {
        // Turns the linear peak into decibels and maps -60…0 dB onto 0…1. A peak of 0.1 is -20 dB,
        // so h is 40 / 60 = 0.67. Zero is handled apart because its logarithm is minus infinity.
        const double h =
            hold_level > 0 ? std::clamp((20 * std::log10(hold_level) + 60) / 60, 0.0, 1.0) : 0;
        cairo_set_source_rgb(cr, 0.91, 0.95, 0.99);
        // The marker is 2 wide, so it travels over c - 2 and at full scale ends exactly at the
        // meter's right edge.
        cairo_rectangle(cr, 4 + (c - 2) * h, 0, 2, 18);
        cairo_fill(cr);
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    cairo_set_source_rgb(cr, 0.46, 0.57, 0.66);
    const char* labels[] = {"-60", "-40", "-20", "0"};
    for (int i = 0; i < 4; ++i) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, labels[i], &e);
        // The four labels sit at thirds of the same scale, so "-20" lies at two thirds, where a
        // peak of 0.1 puts the marker. The outer labels are aligned inwards to stay inside the
        // meter, the middle two are centred.
        double x = 4 + c * i / 3;
        if (i == 1 || i == 2) x -= e.width / 2;
        if (i == 3) x -= e.width;
        cairo_move_to(cr, x, 31);
        cairo_show_text(cr, labels[i]);
    }
}

std::unique_ptr<LevelPanel> level_panel(GtkWidget* container, const std::string& key,
                                        const std::string& title, bool hide_gains) {
    // The signal handlers keep this raw address. It stays the same when the unique_ptr is
    // returned, but the caller must keep the panel alive for as long as its widgets can draw or
    // emit signals.
    auto panel = std::make_unique<LevelPanel>();
    panel->key = key;
    panel->container = container;
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    panel->badge = gtk_label_new("RF");
    gtk_style_context_add_class(gtk_widget_get_style_context(panel->badge), "muted");
    gtk_widget_set_tooltip_text(panel->badge, "Receiver is stopped");
    panel->meter = gtk_drawing_area_new();
    g_signal_connect(panel->meter, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto size = ui_scale::begin(w, cr);
                         static_cast<LevelPanel*>(d)->draw(cr, size.first);
                         return FALSE;
                     }),
                     panel.get());
    // Without a title, badge and meter share one row. With one, the heading and badge form the row
    // and the meter goes below it.
    if (title.empty()) {
        gtk_widget_set_size_request(panel->meter, static_cast<int>(220 * ui_scale::factor()),
                                    static_cast<int>(34 * ui_scale::factor()));
        gtk_widget_set_hexpand(panel->meter, TRUE);
        gtk_box_pack_start(GTK_BOX(row), panel->badge, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), panel->meter, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(container), row, FALSE, FALSE, 0);
        gtk_widget_show_all(row);
    } else {
        GtkWidget* heading = gtk_label_new(title.c_str());
        gtk_label_set_xalign(GTK_LABEL(heading), 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(heading), "section");
        gtk_box_pack_start(GTK_BOX(row), heading, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(row), panel->badge, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(container), row, FALSE, FALSE, 0);
        gtk_widget_set_size_request(panel->meter, static_cast<int>(180 * ui_scale::factor()),
                                    static_cast<int>(38 * ui_scale::factor()));
        gtk_box_pack_start(GTK_BOX(container), panel->meter, FALSE, FALSE, 0);
        gtk_widget_show_all(row);
        // The meter is not inside row in this layout, so show_all on the row does not reach it.
        gtk_widget_show(panel->meter);
    }

    // The gain rows.
    GtkWidget* grid = panel->gains = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 0);
    // Whole-number steps only. The scale's own number is off because a separate label beside it
    // holds the reading.
    auto scale = [](double lo, double hi) {
        GtkWidget* s = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, lo, hi, 1);
        gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
        gtk_scale_set_digits(GTK_SCALE(s), 0);
        gtk_range_set_round_digits(GTK_RANGE(s), 0);
        gtk_widget_set_hexpand(s, TRUE);
        return s;
    };
    auto small = [](const char* text) {
        GtkWidget* l = gtk_label_new(text);
        gtk_style_context_add_class(gtk_widget_get_style_context(l), "small");
        return l;
    };
    // Starts as a dash until a reading is set. The minimum width and right alignment keep short
    // values from shifting the slider's edge.
    auto value = [&] {
        GtkWidget* l = small("\u2014");
        gtk_widget_set_size_request(l, 58, -1);
        gtk_label_set_xalign(GTK_LABEL(l), 1);
        gtk_label_set_line_wrap(GTK_LABEL(l), FALSE);
        return l;
    };
    panel->rf_scale = scale(0, 1);
    panel->if_scale = scale(-59, -20);
    panel->rf_value = value();
    panel->if_value = value();
    panel->agc_check = gtk_check_button_new_with_label("AGC");
    gtk_grid_attach(GTK_GRID(grid), small("RF Gain"), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), panel->rf_scale, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), panel->rf_value, 2, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), small("IF Gain"), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), panel->if_scale, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), panel->if_value, 2, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), panel->agc_check, 3, 1, 1, 1);
    gtk_widget_set_tooltip_text(
        panel->rf_scale,
        "RF gain, increasing to the right; each step uses an available receiver gain state");
    gtk_widget_set_tooltip_text(
        panel->if_scale,
        "IF gain, increasing to the right. With AGC on, follows the actual API gain-change "
        "notifications; turn AGC off to adjust manually");
    gtk_box_pack_start(GTK_BOX(container), grid, FALSE, FALSE, 0);
    if (hide_gains) {
        // Keeps a later show_all on the container from revealing the gain rows. The grid's
        // children have not been shown either, so revealing them takes clearing this flag and then
        // calling show_all on the grid.
        gtk_widget_set_no_show_all(grid, TRUE);
        gtk_widget_hide(grid);
    } else {
        gtk_widget_show_all(grid);
    }
    // GTK emits these signals for changes made by code too, so updating must be set around such
    // changes or they would be reported as the user's. gain_changed may be empty until the caller
    // assigns it, and calling an empty std::function throws. The widget passed on tells which
    // control moved.
    auto changed = +[](GtkWidget* w, gpointer d) {
        auto* p = static_cast<LevelPanel*>(d);
        if (!p->updating && p->gain_changed) p->gain_changed(w);
    };
    g_signal_connect(panel->rf_scale, "value-changed", G_CALLBACK(changed), panel.get());
    g_signal_connect(panel->if_scale, "value-changed", G_CALLBACK(changed), panel.get());
    g_signal_connect(panel->agc_check, "toggled", G_CALLBACK(changed), panel.get());
    return panel;
}

}  // namespace telemetry_gui
