/*
 * Builds the grid of check boxes over the model and carries clicks back to it. Each box bears
 * string tags saying what it stands for; the shared toggled handler passes it to apply, which
 * reads the tags, calls the matching model setter and ends in refresh, or in rebuild_choices for a
 * receiver menu. Redrawing also sets boxes, so quiet_ is raised around it to keep those signals
 * from coming back as clicks. build has to run before the other methods that touch widgets,
 * because it fills the pointers and maps they use.
 */
#include "gui/modes/mode_table.hpp"

#include <algorithm>

#include "engine/core/band_presets.hpp"
#include "gui/support/label_text.hpp"

namespace modes_gui {
namespace {

// A tag that was never set reads as "", so callers need no null check; band boxes, for one, carry
// no "mt-row".
std::string text_of(GtkWidget* box, const char* name) {
    auto* t = static_cast<const char*>(g_object_get_data(G_OBJECT(box), name));
    return t ? t : "";
}

// The widget owns a copy of the value, freed when the tag is replaced or the widget goes away, so
// temporaries may be passed.
void tag(GtkWidget* box, const char* name, const std::string& value) {
    g_object_set_data_full(G_OBJECT(box), name, g_strdup(value.c_str()), g_free);
}

GtkWidget* title(const std::string& text, bool small) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    if (small) gtk_style_context_add_class(gtk_widget_get_style_context(l), "small");
    return l;
}

// Setting the active state emits "toggled" when it changes, so callers hold quiet_ raised. The
// inconsistent mark only alters the drawing: the box beneath is still ticked or not, and a click
// flips that state.
void show_summary(GtkWidget* box, modes::Summary s) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), s.ticked);
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(box), s.inconsistent);
}

}  // namespace

// Makes a tagged box wired to toggled(). The handler gets the bare `this`, so the table must stay
// at its address as long as its widgets can emit. The tip is also kept as "mt-tip", from which
// set_unavailable() restores it after a reason has covered it.
GtkWidget* ModeTable::check(const char* kind, const std::string& row, const std::string& band,
                            const std::string& tip) {
    GtkWidget* box = gtk_check_button_new();
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    if (!tip.empty()) gtk_widget_set_tooltip_text(box, tip.c_str());
    tag(box, "mt-kind", kind);
    tag(box, "mt-row", row);
    tag(box, "mt-band", band);
    tag(box, "mt-tip", tip);
    g_signal_connect(box, "toggled", G_CALLBACK(toggled), this);
    return box;
}

// Fills the widget maps first and draws from the model last, since refresh() touches boxes from
// every part of the grid, the fax section included.
GtkWidget* ModeTable::build() {
    const auto& bands = modes::TableModel::columns();
    // Column 0 holds the titles and column 1 the summary boxes, so band i stands in column i + 2.
    // With 10 bands the width is 12 and the last band is in column 11.
    const int width = static_cast<int>(bands.size()) + 2;
    grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 0);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(grid), "modetable");

    gtk_grid_attach(GTK_GRID(grid), title("Band", true), 0, 0, 1, 1);
    GtkWidget* all = title("All bands", true);
    all_bands_header = all;
    gtk_label_set_xalign(GTK_LABEL(all), 0.5);
    gtk_grid_attach(GTK_GRID(grid), all, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), title("Receiver", true), 0, 1, 1, 1);
    coverage_title = title("Coverage", true);
    gtk_grid_attach(GTK_GRID(grid), coverage_title, 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), title("All modes", true), 0, 3, 1, 1);
    every_box = check("every", "", "", "Every mode on every covered band, or none");
    gtk_grid_attach(GTK_GRID(grid), every_box, 1, 3, 1, 1);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const std::string& band = bands[i];
        const int column = static_cast<int>(i) + 2;
        std::string name = band_label(band);
        GtkWidget* header = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_hexpand(header, TRUE);
        GtkWidget* band_title = gtk_label_new(name.c_str());
        gtk_box_pack_start(GTK_BOX(header), band_title, FALSE, FALSE, 0);
        // Made without check() because it is packed under the band's title inside the header. It
        // still needs the kind and band tags, by which apply() and keep() find the model's setter.
        GtkWidget* band_box = gtk_check_button_new();
        gtk_widget_set_halign(band_box, GTK_ALIGN_CENTER);
        tag(band_box, "mt-kind", "band");
        tag(band_box, "mt-band", band);
        g_signal_connect(band_box, "toggled", G_CALLBACK(toggled), this);
        gtk_box_pack_start(GTK_BOX(header), band_box, FALSE, FALSE, 0);
        band_boxes[band] = band_box;
        band_headers[band] = header;
        gtk_grid_attach(GTK_GRID(grid), header, column, 0, 1, 1);

        GtkWidget* choice = gtk_menu_button_new();
        GtkWidget* choice_text = title("Auto", true);
        gtk_label_set_xalign(GTK_LABEL(choice_text), 0.5);
        gtk_container_add(GTK_CONTAINER(choice), choice_text);
        gtk_menu_button_set_popover(GTK_MENU_BUTTON(choice), gtk_popover_new(choice));
        // The button's tooltip would stand over the first rows of its open menu.
        g_signal_connect(choice, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer) {
                             gtk_widget_set_has_tooltip(GTK_WIDGET(b),
                                                        !gtk_toggle_button_get_active(b));
                         }),
                         nullptr);
        tag(choice, "mt-band", band);
        choice_buttons[band] = choice;
        gtk_grid_attach(GTK_GRID(grid), choice, column, 1, 1, 1);

        GtkWidget* lane = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The lane is empty, so the requested height of 4 pixels is what gives its row any room;
        // -1 leaves the width to the column.
        gtk_widget_set_size_request(lane, -1, 4);
        coverage_lanes[band] = lane;
        gtk_grid_attach(GTK_GRID(grid), lane, column, 2, 1, 1);

        column_boxes[band] = check("column", "", band, "Every mode on " + name + ", or none");
        gtk_grid_attach(GTK_GRID(grid), column_boxes[band], column, 3, 1, 1);
    }
    // Rows 0 to 3 are taken by the headers, receiver menus, coverage and All modes. From here each
    // mode uses two grid rows, a separator and then its boxes: the first has its separator in row
    // 4 and its boxes in row 5, the next 6 and 7.
    int row = 4;
    std::vector<std::pair<std::string, std::string>> rows;
    // Spot rows have no separate name, so the key doubles as the label; known rows bring their own
    // pair.
    for (const auto& key : modes::TableModel::spot_rows()) rows.emplace_back(key, key);
    for (const auto& kv : modes::TableModel::known_rows()) rows.push_back(kv);
    for (const auto& [key, name] : rows) {
        gtk_grid_attach(GTK_GRID(grid), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 0, row++,
                        width, 1);
        GtkWidget* row_label = title(name, false);
        row_labels[key] = row_label;
        gtk_grid_attach(GTK_GRID(grid), row_label, 0, row, 1, 1);
        row_boxes[key] = check("row", key, "", "All covered bands with " + name + ", or none");
        gtk_grid_attach(GTK_GRID(grid), row_boxes[key], 1, row, 1, 1);
        for (std::size_t i = 0; i < bands.size(); ++i) {
            // A combination the model does not have leaves its place in the grid blank and gets no
            // entry in `cells`, so later walks over `cells` never meet a null box.
            if (!model.has_cell(key, bands[i])) continue;
            GtkWidget* cell = check("cell", key, bands[i], model.cell_text(key, bands[i]));
            cells[key][bands[i]] = cell;
            gtk_grid_attach(GTK_GRID(grid), cell, static_cast<int>(i) + 2, row, 1, 1);
        }
        ++row;
    }
    gtk_grid_attach(GTK_GRID(grid), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 0, row++, width,
                    1);

    // Weather fax: one row per station, its frequencies by dial.
    GtkWidget* fax = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(fax), 2);
    gtk_grid_set_column_spacing(GTK_GRID(fax), 12);
    gtk_style_context_add_class(gtk_widget_get_style_context(fax), "modetable");
    std::map<std::string, std::vector<const modes::FaxFrequency*>> by_station;
    // Starts at 1 because the header over the frequencies spans this many columns, and a grid
    // child must span at least one even when there are no frequencies.
    std::size_t most = 1;
    for (const auto& f : model.fax()) by_station[f.station].push_back(&f);
    for (auto& [station, list] : by_station) {
        std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->dial < b->dial; });
        most = std::max(most, list.size());
    }
    gtk_grid_attach(GTK_GRID(fax), title("Station", true), 0, 0, 1, 1);
    fax_every_box = check("faxevery", "wefax", "", "Every weather fax station, or none");
    // Entered among the row boxes under "wefax" as well, though its summary comes from
    // fax_summary(); refresh() therefore skips this key when it draws the rows.
    row_boxes["wefax"] = fax_every_box;
    gtk_grid_attach(GTK_GRID(fax), fax_every_box, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(fax), title("Frequencies, kHz", true), 2, 0, static_cast<int>(most),
                    1);
    int fax_row = 1;
    for (const auto& station : model.stations()) {
        gtk_grid_attach(GTK_GRID(fax), title(station, false), 0, fax_row, 1, 1);
        station_boxes[station] =
            check("faxrow", station, "", "Every frequency of " + station + ", or none");
        gtk_grid_attach(GTK_GRID(fax), station_boxes[station], 1, fax_row, 1, 1);
        int column = 2;
        for (const auto* f : by_station[station]) {
            GtkWidget* box = gtk_check_button_new_with_label(f->text.c_str());
            gtk_widget_set_halign(box, GTK_ALIGN_START);
            gtk_widget_set_tooltip_text(box, f->description.c_str());
            tag(box, "mt-kind", "fax");
            tag(box, "mt-row", station);
            // For a fax box "mt-band" holds the frequency's id, not a band; apply() and keep()
            // pass it to set_fax() as such.
            tag(box, "mt-band", f->id);
            g_signal_connect(box, "toggled", G_CALLBACK(toggled), this);
            fax_boxes[f->id] = box;
            gtk_grid_attach(GTK_GRID(fax), box, column++, fax_row, 1, 1);
        }
        ++fax_row;
    }
    // The label stays empty until refresh() writes the model's fax label into it.
    fax_expander = gtk_expander_new("");
    gtk_container_add(GTK_CONTAINER(fax_expander), fax);
    gtk_grid_attach(GTK_GRID(grid), fax_expander, 0, row++, width, 1);
    build_bars(row, width);
    gtk_widget_show_all(grid);
    // These two must be hidden after gtk_widget_show_all(), which would otherwise show them again
    // with the rest of the grid.
    gtk_widget_hide(bars_message);
    gtk_widget_hide(cost_line);
    rebuild_all_choices();
    refresh();
    wrap_for_hover();
    explain_grey_boxes();
    return hover_box;
}

// The one handler behind the check boxes. Signals raised by our own redrawing stop at quiet_;
// under a veto the click goes to keep(), which does not tell `changed`; otherwise apply() carries
// it out.
void ModeTable::toggled(GtkToggleButton* box, gpointer self) {
    auto* table = static_cast<ModeTable*>(self);
    if (table->quiet_) return;
    if (table->veto && table->veto()) {
        table->keep(GTK_WIDGET(box));
        return;
    }
    table->apply(GTK_WIDGET(box));
}

// GTK emits "toggled" only when the state really changes. If the box already shows `on`, apply()
// is called directly, so that asking for "on" at a summary box that is ticked but inconsistent
// still takes effect; the veto, normally asked in toggled(), is then asked here.
void ModeTable::click(GtkWidget* box, bool on) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)) != on)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), on);
    else if (!veto || !veto())
        apply(box);
}

// Row, column, station and "every" boxes match no branch, so the model is untouched and refresh()
// puts them back to their summaries.
void ModeTable::keep(GtkWidget* box) {
    // A single box keeps its new state; everything else is drawn again from the model.
    std::string kind = text_of(box, "mt-kind"), row = text_of(box, "mt-row"),
                band = text_of(box, "mt-band");
    bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
    if (kind == "assign") return;
    if (kind == "cell")
        model.set_cell(row, band, on);
    else if (kind == "fax")
        model.set_fax(band, on);
    else if (kind == "band")
        model.set_covered(band, on);
    refresh();
}

// Replaces the whole set of reasons: a spot row missing from the new map gets its box back and its
// own tooltips again. The row boxes are made grey or live here, because refresh() does not touch
// their sensitivity; the cells are left to the refresh() at the end, which weighs the reason
// together with the band's coverage.
void ModeTable::set_unavailable(std::map<std::string, std::string> reasons) {
    unavailable = std::move(reasons);
    auto tip = [](GtkWidget* box, const std::string& reason) {
        std::string own = text_of(box, "mt-tip");
        const std::string& shown = reason.empty() ? own : reason;
        // A null text removes the tooltip altogether.
        gtk_widget_set_tooltip_text(box, shown.empty() ? nullptr : shown.c_str());
    };
    for (const auto& row : modes::TableModel::spot_rows()) {
        auto it = unavailable.find(row);
        std::string reason = it == unavailable.end() ? std::string() : it->second;
        if (auto box = row_boxes.find(row); box != row_boxes.end()) {
            gtk_widget_set_sensitive(box->second, reason.empty());
            tip(box->second, reason);
        }
        if (auto label = row_labels.find(row); label != row_labels.end())
            gtk_widget_set_tooltip_text(label->second, reason.empty() ? nullptr : reason.c_str());
        if (auto row_cells = cells.find(row); row_cells != cells.end())
            for (auto& [band, cell] : row_cells->second) tip(cell, reason);
    }
    refresh();
}

// Reads the tags into strings before anything changes, then acts on the state the box has now,
// after the click.
void ModeTable::apply(GtkWidget* box) {
    std::string kind = text_of(box, "mt-kind"), row = text_of(box, "mt-row"),
                band = text_of(box, "mt-band");
    bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
    if (kind == "assign") {
        std::vector<std::string> keys;
        // The Automatic item has an empty key. Unticking it would leave no choice at all, so it is
        // ticked again, with quiet_ raised to keep that from counting as another click.
        if (row.empty() && !on) {
            // Automatic cannot be unticked by itself.
            quiet_ = true;
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), TRUE);
            quiet_ = false;
            return;
        }
        // A click on a receiver gathers the ticked ones afresh from the menu, leaving out
        // Automatic by its empty key. Ticking Automatic skips this, so `keys` stays empty and the
        // band's pins are all dropped.
        if (!row.empty() || !on) {
            auto* list = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "mt-list"));
            GList* items = gtk_container_get_children(GTK_CONTAINER(list));
            for (GList* l = items; l; l = l->next) {
                std::string key = text_of(GTK_WIDGET(l->data), "mt-row");
                if (!key.empty() && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(l->data)))
                    keys.push_back(key);
            }
            // Frees the list cells only; the widgets still belong to the box.
            g_list_free(items);
        }
        std::string joined;
        // Keys "a" and "b" become "a,b"; with the last receiver unticked the text is "", the same
        // assignment Automatic gives.
        for (auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
        model.assign(band, joined);
        // This destroys the menu that holds the clicked box, so neither `box` nor its list may be
        // used afterwards. `band` is a copy and stays good for the call to `changed`.
        rebuild_choices(band);
        if (changed) changed(band);
        return;
    }
    if (kind == "cell")
        model.set_cell(row, band, on);
    else if (kind == "row")
        model.set_row(row, on);
    else if (kind == "column")
        model.set_column(band, on);
    else if (kind == "every")
        model.set_every(on);
    else if (kind == "band")
        model.set_covered(band, on);
    else if (kind == "fax")
        model.set_fax(band, on);
    else if (kind == "faxrow")
        model.set_station(row, on);
    else if (kind == "faxevery")
        model.set_all_fax(on);
    refresh();
    // The empty band says that something other than a receiver choice has changed.
    if (changed) changed("");
}

// The old value of quiet_ is put back at the end instead of false, so a caller that had already
// raised it stays quiet.
void ModeTable::refresh() {
    bool before = quiet_;
    quiet_ = true;
    for (auto& [band, box] : band_boxes) {
        bool covered = model.covered(band);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), covered);
        // The summary box of an uncovered band turns grey, which is what grey_reason_at() relies
        // on for its message.
        gtk_widget_set_sensitive(column_boxes[band], covered);
        show_summary(column_boxes[band], model.column_summary(band));
    }
    for (auto& [row, bands] : cells)
        for (auto& [band, box] : bands) {
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), model.cell_on(row, band));
            // A cell needs both a covered band and a row that can run. Only its sensitivity
            // depends on this; the tick still shows what the model holds.
            gtk_widget_set_sensitive(box, model.covered(band) && !unavailable.count(row));
        }
    for (auto& [row, box] : row_boxes)
        if (row != "wefax") show_summary(box, model.row_summary(row));
    show_summary(every_box, model.every_summary());
    for (auto& [id, box] : fax_boxes)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), model.fax_on(id));
    for (auto& [station, box] : station_boxes) show_summary(box, model.station_summary(station));
    show_summary(fax_every_box, model.fax_summary());
    gtk_expander_set_label(GTK_EXPANDER(fax_expander), model.fax_label().c_str());
    quiet_ = before;
}

void ModeTable::rebuild_all_choices() {
    for (auto& [band, button] : choice_buttons) rebuild_choices(band);
}

// Makes the menu anew: Automatic, the model's receivers in their order, then pinned keys that
// match no receiver. An unknown band throws, since the button is looked up with at().
void ModeTable::rebuild_choices(const std::string& band) {
    GtkWidget* button = choice_buttons.at(band);
    GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button));
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(popover))) gtk_widget_destroy(old);
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(list), 8);
    auto pinned = modes::TableModel::split_csv(model.assignment(band));
    auto item = [&](const std::string& key, const std::string& text, bool on) {
        // Labels hold receiver models and serials: plain text.
        GtkWidget* box = gtk_check_button_new_with_label(text.c_str());
        // The state is set before the signal is connected, so filling the menu does not run
        // toggled() and needs no quiet_.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), on);
        tag(box, "mt-kind", "assign");
        tag(box, "mt-row", key);
        tag(box, "mt-band", band);
        // A plain pointer without ownership: the list is the parent of the box. apply() uses it to
        // reach the other items.
        g_object_set_data(G_OBJECT(box), "mt-list", list);
        g_signal_connect(box, "toggled", G_CALLBACK(toggled), this);
        gtk_box_pack_start(GTK_BOX(list), box, FALSE, FALSE, 0);
    };
    item("", "Automatic", pinned.empty());
    int n = 0;
    // Numbers start at 1 and follow the model's order, so the second receiver reads "2 · " and its
    // text.
    for (const auto& [key, text] : model.receivers)
        item(key, std::to_string(++n) + " \u00b7 " + text,
             std::find(pinned.begin(), pinned.end(), key) != pinned.end());
    // A pinned receiver that is not in the model's list stays in the menu, ticked. apply()
    // rebuilds the assignment from the ticked items, so without this entry a click on another
    // receiver would silently drop the pin.
    for (const auto& key : pinned)
        if (std::none_of(model.receivers.begin(), model.receivers.end(),
                         [&](auto& r) { return r.first == key; }))
            item(key, key + " \u00b7 missing", true);
    gtk_widget_show_all(list);
    gtk_container_add(GTK_CONTAINER(popover), list);
    support_gui::set_label_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(button))),
                                model.choice_label(band).c_str());
    gtk_widget_set_tooltip_text(button, model.choice_tooltip(band).c_str());
    // Has to follow the line above, because setting a tooltip text switches the tooltip on. A
    // click inside the open menu leads here too, and the tooltip must then stay off.
    gtk_widget_set_has_tooltip(button, !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)));
}

}  // namespace modes_gui
