/*
 * Lists decoded text signals in a GTK table and keeps it current without redrawing for each log
 * line. note_log() feeds matching lines to the row model and marks the tab dirty; a half-second
 * timer, or the tab being mapped, then has flush() rebuild the list store from the model. The
 * check box in the popover decides which rows are shown, and its state is kept in the settings
 * file. GTK callbacks and the timer get a plain pointer to the tab, so the destructor has to undo
 * them.
 */
#include "gui/listening/text_modes.hpp"

#include <cstdio>
#include <fstream>

namespace modes_gui {
namespace {

// A missing file, an empty one or another first word leaves the box unticked. Runs before the
// "toggled" handler is connected, so restoring the choice neither rewrites the file nor triggers a
// flush.
void read_option(ModesTab& tab) {
    if (tab.settings_path.empty()) return;
    std::ifstream in(tab.settings_path);
    std::string word;
    if (in >> word && word == "all")
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab.show_all), TRUE);
}

// Swaps each break or tab for one space, keeping the length, so a decode with line breaks does not
// make its table row taller.
std::string spaced(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

ModesTab::ModesTab(std::string path) : settings_path(std::move(path)) {
    root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // GTK may destroy the widget before the tab goes; clearing root tells the destructor there is
    // nothing left to disconnect from.
    g_signal_connect(root, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* tab = static_cast<ModesTab*>(d);
                         tab->root = nullptr;
                     }),
                     this);
    // Columns 0 to 6 follow the titles below, 7 holds the tooltip markup and 8 the font weight for
    // the callsigns. flush() fills them by number, so both places must change together.
    store =
        gtk_list_store_new(9, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                           G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
    view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    const char* titles[] = {"UTC", "Channel", "MHz", "Mode", "SNR", "Callsigns", "Text"};
    for (int i = 0; i < 7; ++i) {
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        GtkTreeViewColumn* column =
            gtk_tree_view_column_new_with_attributes(titles[i], cell, "text", i, nullptr);
        if (i == 2 || i == 4) g_object_set(cell, "xalign", 1.0, nullptr);
        if (i == 2 || i == 6) g_object_set(cell, "family", "Monospace", nullptr);
        if (i == 5) gtk_tree_view_column_add_attribute(column, cell, "weight", 8);
        if (i == 6) {
            // Cuts a long text at its start, so the end of it stays in sight.
            g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_START, nullptr);
            gtk_tree_view_column_set_expand(column, TRUE);
        }
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
    }
    gtk_tree_view_set_tooltip_column(GTK_TREE_VIEW(view), 7);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                                GTK_SELECTION_NONE);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(root), scroll, TRUE, TRUE, 0);
    placeholder = gtk_label_new(nothing_decoded);
    gtk_label_set_line_wrap(GTK_LABEL(placeholder), TRUE);
    gtk_widget_set_tooltip_text(
        placeholder,
        "These channels listen where PSK, CW, RTTY, Olivia, VORQ and MSK144 are known to "
        "operate. Switch them on by ticking their rows in the table on the Modes / Frequencies "
        "tab; they start with the receivers.");
    // Keeps a show_all on a parent from revealing the label; flush() alone decides when it is
    // visible.
    gtk_widget_set_no_show_all(placeholder, TRUE);
    gtk_box_pack_start(GTK_BOX(root), placeholder, FALSE, FALSE, 8);

    settings_button = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(settings_button), "⚙");
    gtk_style_context_add_class(gtk_widget_get_style_context(settings_button), "activity-settings");
    GtkWidget* popover = gtk_popover_new(settings_button);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(settings_button), popover);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 8);
    show_all = gtk_check_button_new_with_label("Show text with no callsign in it");
    gtk_widget_set_tooltip_text(
        show_all,
        "Normally a signal is listed once a callsign has been read from it, which keeps out "
        "noise and the FT8 that shares some of these channels. Every decode is in the Signals "
        "log on the Logs tab either way.");
    gtk_box_pack_start(GTK_BOX(inner), show_all, FALSE, FALSE, 0);
    gtk_widget_show_all(inner);
    gtk_container_add(GTK_CONTAINER(popover), inner);
    read_option(*this);
    rows.show_all = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(show_all));
    g_signal_connect(show_all, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* tab = static_cast<ModesTab*>(d);
                         tab->rows.show_all = gtk_toggle_button_get_active(t);
                         if (!tab->settings_path.empty()) {
                             std::ofstream out(tab->settings_path, std::ios::trunc);
                             out << (tab->rows.show_all ? "all" : "callsigns") << "\n";
                         }
                         tab->flush();
                     }),
                     this);
    timer = g_timeout_add(
        500,
        +[](gpointer d) -> gboolean {
            auto* tab = static_cast<ModesTab*>(d);
            // While the tab is hidden the dirty flag just stays set, and no list is built that
            // nobody sees.
            if (tab->dirty && gtk_widget_get_mapped(tab->root)) tab->flush();
            return G_SOURCE_CONTINUE;
        },
        this);
    g_signal_connect(
        root, "map",
        G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<ModesTab*>(d)->flush(); }), this);
    flush();
}

ModesTab::~ModesTab() {
    if (timer) g_source_remove(timer);
    if (root) g_signal_handlers_disconnect_by_data(root, this);
    g_object_unref(store);
}

void ModesTab::note_log(const std::string& line, const std::string& receiver) {
    // A line shorter than four characters compares unequal too, so it is dropped without an
    // exception.
    if (line.compare(0, 4, "SIG ") != 0) return;
    if (rows.note(line, receiver)) dirty = true;
}

void ModesTab::flush() {
    dirty = false;
    gtk_list_store_clear(store);
    bool any = false;
    for (const auto& r : rows.rows()) {
        if (!rows.shown(r)) continue;
        any = true;
        char mhz[32], snr[32] = "";
        std::snprintf(mhz, sizeof mhz, "%.6f", r.mhz);
        // An SNR of exactly 0 leaves the cell blank; 12.4 becomes "12 dB".
        if (r.snr != 0) std::snprintf(snr, sizeof snr, "%.0f dB", r.snr);
        // The tooltip column is read as Pango markup, so characters such as & and < must be
        // escaped. The list store copies the strings, which is why tip can be freed right after.
        gchar* tip = g_markup_escape_text(listening_model::TextRows::tooltip(r).c_str(), -1);
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        gtk_list_store_set(store, &it, 0, r.utc.c_str(), 1, r.channel.c_str(), 2, mhz, 3,
                           r.mode.c_str(), 4, snr, 5, r.callsigns.c_str(), 6,
                           spaced(r.decoded).c_str(), 7, tip, 8, 700, -1);
        g_free(tip);
    }
    // With the channels off nothing can come: the page says why rather than wait.
    const bool off = channels_on && !channels_on();
    const char* why = off ? channels_off : nothing_decoded;
    // Compared first so that an unchanged message does not cause a new layout on each flush.
    if (std::string(gtk_label_get_text(GTK_LABEL(placeholder))) != why)
        gtk_label_set_text(GTK_LABEL(placeholder), why);
    gtk_widget_set_visible(placeholder, !any);
}

}  // namespace modes_gui
