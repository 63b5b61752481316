/*
 * Builds the GTK pages that edit a receiver configuration and moves values between their controls
 * and the launcher's key/value maps. Each control made by the small helpers is stored in `widgets`
 * under its setting key and connected to one change handler, so loading and saving work by key.
 * Loading runs from apply_session through apply, which checks a reduced copy, fills the controls
 * and leaves apply_session to put the full profile back. Saving runs from session through
 * settings, which lays the control values over consumer_values, the values last loaded. The
 * `applying` flag silences the change handler during a load. The pages must be built before get or
 * set is used, because both look the key up with widgets.at.
 */
#include "gui/config/config_area.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "engine/core/modes.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/support/tabs.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"

namespace config_gui {
namespace {

// One handler serves "toggled", "value-changed" and "changed", since all three pass the widget
// first and the user data last. The data is the area given in connect, so the area must live as
// long as its controls can emit. Nothing is reported while a profile is being loaded or when no
// `changed` callback is set.
void on_changed(GtkWidget*, gpointer data) {
    auto* area = static_cast<ConfigArea*>(data);
    if (area->applying || !area->changed) return;
    area->changed();
}

// Puts the name and the control side by side and adds the pair to parent. The return value is the
// surrounding box, not the control, so callers must keep their own pointer to the control.
GtkWidget* row(GtkWidget* parent, const std::string& text, GtkWidget* control) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* name = label(text, "muted");
    // A common minimum width lines up the controls of successive rows. It is a minimum, so a
    // longer name still widens its own row and pushes that control to the right.
    gtk_widget_set_size_request(name, 138, -1);
    gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), control, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    return box;
}

// The walk that lets every sentence of the Settings page wrap to its column: a tick's own
// label wraps instead of widening the column, and no wrapping label grows past 50 letters,
// so a column asks for no more than its own width and two fit the window's default width.
void wrap_sentences(GtkWidget* widget) {
    // A label ends the recursion, whether or not it wraps.
    if (GTK_IS_LABEL(widget)) {
        GtkWidget* parent = gtk_widget_get_parent(widget);
        // gtk_check_button_new_with_label creates this label itself, so the walk is where it can
        // be reached. GtkLabel centres its text by default, hence the explicit left alignment once
        // it may take several lines.
        if (parent && GTK_IS_CHECK_BUTTON(parent)) {
            gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
            gtk_label_set_xalign(GTK_LABEL(widget), 0);
        }
        // Tested after the tick branch, so a label that has just been made to wrap is capped as
        // well. Labels that do not wrap keep their natural width.
        if (gtk_label_get_line_wrap(GTK_LABEL(widget)))
            gtk_label_set_max_width_chars(GTK_LABEL(widget), 50);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_foreach(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { wrap_sentences(child); },
            nullptr);
}

// snprintf cuts the text at 63 characters instead of running past the buffer. With "%f" the result
// has six decimals: 30 becomes "30.000000" where the decimal sign is a point.
std::string printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Row text that set() adds for the mode id "audio", which the Reception mode combo does not
// contain when it is built.
constexpr const char* virtual_audio_mode = "Virtual audio (legacy)";

constexpr const char* online_check_tooltip =
    "On by default. Before a callsign read from PSK, CW, RTTY, Olivia, VORQ or MSK144 is spotted, "
    "its prefix must "
    "belong to a country and the station must be real: decoded on FT8, FT4, WSPR or JS8 in two "
    "separate periods in "
    "the last 60 days, listed in the contest callsign list (MASTER.SCP), or read again on the same "
    "channel. With this "
    "ticked, a callsign spotted in the last hour on a DX cluster (with Reverse Beacon Network "
    "skimmer spots) or on PSK "
    "Reporter counts too. One receiver per computer listens to those feeds; the DX cluster needs "
    "the callsign above "
    "and is logged in to as that callsign followed by \"-16\". What is decoded is shown either "
    "way. Apply and Save "
    "changes this on the running receivers without restarting them.";

// Raises a flag for the length of a scope and puts back the earlier value, also when an exception
// leaves the scope. Restoring the earlier value instead of false is what makes nesting work:
// apply_session holds one guard and calls apply, which makes another. When the inner one ends the
// flag is still true, so the remaining set calls of apply_session stay quiet.
struct Applying {
    bool& flag;
    bool before;
    explicit Applying(bool& f) : flag(f), before(f) { flag = true; }
    ~Applying() { flag = before; }
};

}  // namespace

// Names the settings that belong to a receiver and not to the whole session. session() erases
// every one of them from the shared values and then adds back the ones it wants, so a key added
// here disappears from the saved shared values unless default_values or a line of its own returns
// it. The list is built on the first call and the reference stays good afterwards.
const std::vector<std::string>& receiver_keys() {
    static const std::vector<std::string> keys{
        "rf-notch",          "mw-notch",         "antenna",       "sample-rate",
        "gain-reduction",    "lna-state",        "agc",           "ppm",
        "usb-mode",          "center-frequency", "audio-gain",    "bandwidth",
        "api-library",       "backend",          "rx888-rate",    "rx888-coverage",
        "rx888-attenuation", "rx888-gain",       "rx888-bias-t",  "rx888-reference",
        "rx888-firmware",    "rx888-library",    "rtl-gain",      "direct-sampling",
        "rtl-bias-t",        "remote-host",      "remote-port",   "remote-args",
        "remote-channel",    "remote-format",    "remote-endian", "remote-gain",
        "remote-bandwidth"};
    return keys;
}

// The unref gives up the reference that build_sdr_page took with g_object_ref_sink. That page
// packs the serial combo into no container, so this reference is the one that kept it alive.
ConfigArea::~ConfigArea() {
    stop_card_steps();
    if (serial_default_combo) g_object_unref(serial_default_combo);
}

// Picks the signal by widget type. The spin button has to be tested before the fallback because it
// is also a GtkEntry and would accept "changed", which follows the text being typed and not the
// committed number. Entries and combos take the fallback.
void ConfigArea::connect(GtkWidget* control) {
    const char* signal = GTK_IS_TOGGLE_BUTTON(control) ? "toggled"
                         : GTK_IS_SPIN_BUTTON(control) ? "value-changed"
                                                       : "changed";
    g_signal_connect(control, signal, G_CALLBACK(on_changed), this);
}

// Makes a named entry and registers it under key. Non-empty help appears twice, as the tooltip and
// as a small line below; empty help gives neither. Registering a key a second time replaces the
// earlier control in the map, so keys must be unique across all pages.
GtkWidget* ConfigArea::text(GtkWidget* parent, const std::string& key, const std::string& name,
                            const std::string& help) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(entry), 2048);
    row(parent, name, entry);
    if (!help.empty()) {
        gtk_widget_set_tooltip_text(entry, help.c_str());
        gtk_box_pack_start(GTK_BOX(parent), label(help, "small"), FALSE, FALSE, 0);
    }
    widgets[key] = entry;
    connect(entry);
    return entry;
}

// The tick carries its own text, so it is packed directly and not through row. get() reads it as
// "true" or "false".
GtkWidget* ConfigArea::checkbox(GtkWidget* parent, const std::string& key,
                                const std::string& name) {
    GtkWidget* check = gtk_check_button_new_with_label(name.c_str());
    gtk_box_pack_start(GTK_BOX(parent), check, FALSE, FALSE, 0);
    widgets[key] = check;
    connect(check);
    return check;
}

// A new spin button starts at min and holds its value inside min to max. A loaded number outside
// the range is therefore shown as the nearest limit: 400 days in a 1 to 365 control becomes 365.
// The digits are set explicitly because GTK otherwise derives them from the step.
GtkWidget* ConfigArea::number(GtkWidget* parent, const std::string& key, const std::string& name,
                              double min, double max, double step, int digits) {
    GtkWidget* spin = gtk_spin_button_new_with_range(min, max, step);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), digits);
    row(parent, name, spin);
    widgets[key] = spin;
    connect(spin);
    return spin;
}

namespace {

// A text combo of (id, text) rows, its first row chosen.
GtkWidget* text_combo(const std::vector<std::pair<std::string, std::string>>& rows) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (auto& [id, text] : rows)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), id.c_str(), text.c_str());
    // Chosen before the callers connect the signal, so building a combo does not run the change
    // handler.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    return combo;
}

}  // namespace

// Places the name above the combo, which suits a narrow card. The first string of each row is the
// id that set() selects by, the second is what the user reads.
GtkWidget* ConfigArea::stacked_combo(GtkWidget* parent, const std::string& key,
                                     const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& rows) {
    GtkWidget* combo = text_combo(rows);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_box_pack_start(GTK_BOX(box), label(name, "muted"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    widgets[key] = combo;
    connect(combo);
    return combo;
}

// Same registration as stacked_combo, but the name stands beside the combo in the row layout
// shared with the entries and spin buttons.
GtkWidget* ConfigArea::field_combo(GtkWidget* parent, const std::string& key,
                                   const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& rows) {
    GtkWidget* combo = text_combo(rows);
    row(parent, name, combo);
    widgets[key] = combo;
    connect(combo);
    return combo;
}

// Builds the receiver choice and the reception card. Warnings, fix buttons, the preview and
// several boxes are kept in members and start empty here; they are filled and shown after the page
// exists.
void ConfigArea::build_modes_page(GtkWidget* page) {
    // The two cards one above the other until the page is wide enough for them side by
    // side: the page never holds the window wider than a small screen.
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_box_pack_start(GTK_BOX(page), columns, TRUE, TRUE, 0);
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(right, TRUE);
    gtk_box_pack_start(GTK_BOX(columns), left, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(columns), right, TRUE, TRUE, 0);
    g_signal_connect(
        columns, "size-allocate", G_CALLBACK(+[](GtkWidget* box, GdkRectangle* at, gpointer) {
            // The change of layout goes one way. Once the cards stand side by side this handler
            // has nothing left to do, and a narrower page does not stack them again.
            if (gtk_orientable_get_orientation(GTK_ORIENTABLE(box)) == GTK_ORIENTATION_HORIZONTAL)
                return;
            // Two cards have one gap between them, so the sum starts with the spacing. With
            // minimum widths of, say, 300 and 500 the result is 14 + 300 + 500 = 814: a page 813
            // wide stays stacked and one 814 wide changes over.
            int needed = gtk_box_get_spacing(GTK_BOX(box));
            GList* cards = gtk_container_get_children(GTK_CONTAINER(box));
            for (GList* c = cards; c; c = c->next) {
                int minimum = 0;
                gtk_widget_get_preferred_width(GTK_WIDGET(c->data), &minimum, nullptr);
                needed += minimum;
            }
            // gtk_container_get_children hands over the list but not the widgets in it, so the
            // list alone is freed.
            g_list_free(cards);
            if (at->width < needed) return;
            // Not while the toolkit allocates: on the next turn of the loop.
            g_idle_add_full(
                G_PRIORITY_HIGH_IDLE,
                +[](gpointer b) -> gboolean {
                    // The reference taken when this callback was queued keeps the box valid even
                    // if the page is destroyed first, and the unref below releases it. Several
                    // allocations may queue several callbacks before the first one runs; that does
                    // no harm, because each sets the same orientation and drops its own reference.
                    gtk_orientable_set_orientation(GTK_ORIENTABLE(b), GTK_ORIENTATION_HORIZONTAL);
                    g_object_unref(b);
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(box), nullptr);
        }),
        nullptr);

    GtkWidget* select = card(left, "SELECT RECEIVERS");
    gtk_style_context_add_class(gtk_widget_get_style_context(select), "compact");
    gtk_widget_set_size_request(select, 260, -1);
    receiver_select_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(select), receiver_select_box, FALSE, FALSE, 0);
    receiver_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(receiver_warning), 80);
    // Keeps gtk_widget_show_all on a parent from revealing an empty warning. Code that sets the
    // text must also show the label.
    gtk_widget_set_no_show_all(receiver_warning, TRUE);
    gtk_box_pack_start(GTK_BOX(select), receiver_warning, FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(select),
        label("Select each receiver explicitly. Automatic placement uses the fewest receivers.",
              "small"),
        FALSE, FALSE, 0);
    GtkWidget* refresh_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    devices_label = label("", "small");
    refresh_button = gtk_button_new_with_label("Refresh receivers");
    gtk_box_pack_start(GTK_BOX(refresh_row), devices_label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(refresh_row), refresh_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(select), refresh_row, FALSE, FALSE, 0);
    // Virtual audio is not offered: this system makes no virtual decoder input, so the mode
    // runs only with a sound device or a WAV file; a profile that names it still shows it.
    stacked_combo(select, "mode", "Reception mode",
                  {{"decoder", "External Decoder"},
                   {"hybrid", "External Decoder + Audio"},
                   {"receivers", "Audio receivers"}});
    // A box of its own lets the channel choice be shown or hidden together with its name.
    channel_source_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(select), channel_source_box, FALSE, FALSE, 0);
    stacked_combo(channel_source_box, "channel-source", "Channels",
                  {{"bands", "Band presets"}, {"custom", "Custom frequencies"}});

    GtkWidget* reception = card(right, "RECEPTION");
    gtk_style_context_add_class(gtk_widget_get_style_context(reception), "compact");
    gtk_box_set_spacing(GTK_BOX(reception), 8);
    gtk_widget_set_hexpand(reception, TRUE);
    reception_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(reception), reception_box, FALSE, FALSE, 0);
    // The Modes / Frequencies table goes first in this box once it is built.
    text(reception_box, "band-centres", "Capture centres",
         "Where a band's capture is centred, per band, e.g. 70cm:435.0M. Blank uses the usual "
         "places: 70 cm sits on "
         "435.0 MHz, the middle of the band, which still covers its FT8 and WSPR channels; the "
         "other bands sit on "
         "their weak-signal channels. Where bands share one receiver, its capture holds them "
         "all: the first band of the table whose centre (this one, else its usual place) "
         "holds every one of them decides, and a centre that would leave one out is passed "
         "over. An RX-888 places its capture by its coverage.");
    // Separate from reception_box so that the dial list can be hidden while the table and capture
    // centres stay.
    frequencies_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(reception_box), frequencies_box, FALSE, FALSE, 0);
    text(frequencies_box, "frequencies", "Dial frequencies",
         "Comma separated, e.g. FT8:14.074M,FT4:14.080M,JS8:7.078M. An entry without a prefix is "
         "FT8.");
    // Groups the controls for receiving one frequency, so that they can be switched as a unit
    // against reception_box.
    single_frequency_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_pack_start(GTK_BOX(reception), single_frequency_box, FALSE, FALSE, 0);
    text(single_frequency_box, "frequency", "Dial frequency",
         "Hz, k or M suffix. Most digital signals use USB.");
    field_combo(single_frequency_box, "modulation", "Modulation",
                {{"USB", "USB"}, {"LSB", "LSB"}, {"AM", "AM"}});
    field_combo(single_frequency_box, "audio-rate", "Audio sample rate",
                {{"48000", "48,000 Hz"},
                 {"44100", "44,100 Hz"},
                 {"12000", "12,000 Hz"},
                 {"96000", "96,000 Hz"}});
    plan_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(plan_warning), 90);
    gtk_widget_set_no_show_all(plan_warning, TRUE);
    // Both fix buttons start without text and outside show_all, so whoever sets a label here must
    // show the button too.
    fix_button = gtk_button_new_with_label("");
    gtk_widget_set_halign(fix_button, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(fix_button, TRUE);
    reception_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(reception_warning), 90);
    gtk_widget_set_no_show_all(reception_warning, TRUE);
    second_fix_button = gtk_button_new_with_label("");
    gtk_widget_set_halign(second_fix_button, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(second_fix_button, TRUE);
    // At the card's foot, bottom up; hidden ones take no room.
    for (GtkWidget* w : {second_fix_button, reception_warning, fix_button, plan_warning})
        gtk_box_pack_end(GTK_BOX(reception), w, FALSE, FALSE, 0);
    // Packed from the end after the loop above, so it lands over the warnings. From the bottom up
    // the foot reads second fix button, reception warning, first fix button, plan warning,
    // preview. Selectable text lets the user copy the plan.
    plan_preview = label("", "small");
    gtk_label_set_selectable(GTK_LABEL(plan_preview), TRUE);
    gtk_box_pack_end(GTK_BOX(reception), plan_preview, FALSE, FALSE, 0);
}

// Lays out the flow for the receiver cards, one to three per line, with the shared defaults card
// under it. The flow holds no cards yet when this returns.
void ConfigArea::build_sdr_page(GtkWidget* page) {
    receiver_flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(receiver_flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(receiver_flow), 3);
    gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(receiver_flow), 1);
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(receiver_flow), TRUE);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(receiver_flow), 12);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(receiver_flow), 12);
    gtk_widget_set_valign(receiver_flow, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), receiver_flow, FALSE, FALSE, 0);
    build_defaults_card(page);
    // This combo is registered like the others, so get and set work on "serial", but it is not
    // placed on the page. With no container to own it, ref_sink turns the floating reference into
    // one held by the area until the destructor.
    serial_default_combo = gtk_combo_box_text_new();
    g_object_ref_sink(serial_default_combo);
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(serial_default_combo), "", "Explicit selection");
    gtk_combo_box_set_active(GTK_COMBO_BOX(serial_default_combo), 0);
    widgets["serial"] = serial_default_combo;
    connect(serial_default_combo);
}

// Fills two of three columns and returns the third, still empty, for the caller to add cards to
// and to pass to finish_settings_page. settings_flow is stored here because that later call walks
// the whole page from it.
GtkWidget* ConfigArea::build_settings_page(GtkWidget* page) {
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 3);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 14);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 14);
    gtk_widget_set_valign(flow, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), flow, FALSE, FALSE, 0);
    settings_flow = flow;
    GtkWidget* column[3];
    for (auto& c : column) {
        c = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_valign(c, GTK_ALIGN_START);
        ui_scale::size_request(c, 500, -1);
        gtk_container_add(GTK_CONTAINER(flow), c);
        // GtkFlowBox wraps what it is given in a GtkFlowBoxChild, so the parent fetched after the
        // add is that wrapper. Without the focus change, Tab would stop on each column before
        // reaching the controls inside it.
        GtkWidget* child = gtk_widget_get_parent(c);
        gtk_widget_set_can_focus(child, FALSE);
        gtk_widget_set_halign(child, GTK_ALIGN_START);
        gtk_widget_set_valign(child, GTK_ALIGN_START);
    }
    station_card = card(column[0], support_gui::station_card_title);
    GtkWidget* station = station_card;
    text(station, "callsign", "Callsign", "");
    text(station, "grid", "Maidenhead grid", "");
    checkbox(station, "pskreporter", "Send spots to PSK Reporter");
    GtkWidget* wsprnet = checkbox(station, "wsprnet", "Send WSPR spots to WSPRnet");
    gtk_widget_set_tooltip_text(
        wsprnet,
        "Optional live WSPRnet uploads; independent of PSK Reporter uploads, which "
        "also include WSPR.");
    GtkWidget* known = checkbox(
        station, "known-channels-report",
        "Send PSK, CW, RTTY and Olivia callsigns (known-frequency channels) to PSK Reporter");
    gtk_widget_set_tooltip_text(
        known,
        "Off by default. Callsigns read from PSK, CW, RTTY and Olivia are less sure than FT8 "
        "ones (a CW callsign can lose its first letter), so they are shown on the Live Text "
        "Modes tab but not sent anywhere unless this is ticked. VORQ spots are as sure as FT8 "
        "ones and go with them whenever \"Send spots to PSK Reporter\" is ticked. Takes effect "
        "when the receivers are next started.");
    // A new tick is off. The default of on comes from apply, which ticks it unless the loaded
    // value is exactly "false".
    GtkWidget* online =
        checkbox(station, "online-callsign-check",
                 "Also check PSK, CW, RTTY and Olivia callsigns against live spots online");
    gtk_widget_set_tooltip_text(online, online_check_tooltip);
    station_note = label("", "small");
    gtk_box_pack_start(GTK_BOX(station), station_note, FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(station),
        label("Reporting uses your receiving station identity. Changes take effect when you start "
              "reception again.",
              "small"),
        FALSE, FALSE, 0);
    GtkWidget* files = card(column[0], "OUTPUT FILES");
    text(files, "all-txt", "ALL.TXT",
         "Decoder spots append in WSJT-X format. Existing files are preserved.");
    text(files, "wav", "Audio WAV (optional)",
         "Virtual audio mode only. Blank leaves recording off.");
    text(files, "sink", "Custom audio sink",
         "Virtual audio mode only. A sound device, e.g. default or hw:1,0. Blank needs a WAV file "
         "above instead.");
    gtk_box_pack_start(GTK_BOX(files),
                       label("Virtual audio plays to the sound device or WAV file named here for "
                             "your desktop decoder. "
                             "External decoding uses jt9 without a desktop audio feed.",
                             "small"),
                       FALSE, FALSE, 0);
    GtkWidget* decoders = card(column[1], "DECODER OPTIONS");
    text(decoders, "decoder", "FT8/FT4 decoder program",
         "Path to the FT8/FT4 decoder; default pallidor (decodes on the GPU) when it is installed, "
         "else jt9 from "
         "WSJT-X. Set it to jt9 to force CPU decoding.");
    text(decoders, "js8-decoder", "JS8 decoder program",
         "Path to the separately built tovrek program; default tovrek on PATH.");
    text(decoders, "wspr-decoder", "WSPR decoder program",
         "Path to wsprd from the installed WSJT-X package; default wsprd on PATH.");
    text(
        decoders, "history-db", "History database",
        "Use off to disable recording. Receiver services keep recording while this GUI is closed.");
    // These ranges also limit what a loaded profile can show, since set() passes its number
    // through the spin button.
    number(decoders, "history-days", "History retention (days)", 1, 365, 1, 0);
    // Zero stands for automatic and is not saved: settings() removes the key when it reads "0".
    number(decoders, "workers", "Workers (0 = auto)", 0, 32, 1, 0);
    number(decoders, "decode-depth", "Decode depth", 1, 3, 1, 0);
    number(decoders, "decoder-timeout", "Job timeout (seconds)", 0.1, 60, 0.5, 1);
    GtkWidget* wspr = number(decoders, "wspr-timeout", "WSPR timeout (seconds)", 1, 110, 1, 0);
    gtk_widget_set_tooltip_text(
        wspr,
        "WSPR decodes run on a two-minute cycle and can take much longer than the other "
        "modes on a busy band.");
    checkbox(decoders, "stats", "Include periodic receiver and decoder statistics");
    gtk_box_pack_start(
        GTK_BOX(decoders),
        label(
            "Loaded CLI settings without a dedicated control are retained when compatible with the "
            "selected mode.",
            "small"),
        FALSE, FALSE, 0);
    // Left without cards so that the caller can add its own before the closing card.
    return column[2];
}

// Closes the Settings page. Call it after build_settings_page, which sets settings_flow, and after
// the last card has been added.
void ConfigArea::finish_settings_page(GtkWidget* column, const std::string& site,
                                      const std::string& link) {
    GtkWidget* about = card(column, "ABOUT");
    gtk_box_pack_start(GTK_BOX(about), label(std::string("Morlith ") + platform::version, nullptr),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(about),
        label("Morlith receives FT8, FT4, JS8, WSPR and the text modes on your SDR receivers and "
              "reports what it hears. News, updates and help are on Quandrel's site.",
              "small"),
        FALSE, FALSE, 0);
    // GTK takes the address first and the visible text second, so link is the target and site is
    // the wording on the button.
    GtkWidget* button = gtk_link_button_new_with_label(link.c_str(), site.c_str());
    gtk_widget_set_halign(button, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(about), button, FALSE, FALSE, 0);
    about_link = button;
    // Has to be the last step: the walk changes the labels that exist now, and one added later
    // would keep its full width.
    wrap_sentences(settings_flow);
}

// Reads a control as the text used in the settings map. An unknown key throws std::out_of_range.
// The spin button is tested before the entry fallback because it is a GtkEntry too, and its
// displayed text would otherwise be returned instead of its number.
std::string ConfigArea::get(const std::string& key) const {
    GtkWidget* control = widgets.at(key);
    if (GTK_IS_COMBO_BOX(control)) return combo_value(control);
    if (GTK_IS_TOGGLE_BUTTON(control))
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control)) ? "true" : "false";
    if (GTK_IS_SPIN_BUTTON(control)) {
        std::ostringstream out;
        // The classic locale writes a decimal point and no digit grouping whatever the user's
        // locale. The default format drops needless decimals, so 30.0 becomes "30" and 0.5 stays
        // "0.5"; settings() relies on this when it compares workers with "0".
        out.imbue(std::locale::classic());
        out << gtk_spin_button_get_value(GTK_SPIN_BUTTON(control));
        return out.str();
    }
    return gtk_entry_get_text(GTK_ENTRY(control));
}

// Counterpart of get, with the same exception for an unknown key. A tick accepts both "true" and
// "on", and any other text clears it. Callers that load a profile hold an Applying guard, as these
// calls emit the same signals as a user's edit.
void ConfigArea::set(const std::string& key, const std::string& value) {
    GtkWidget* control = widgets.at(key);
    if (GTK_IS_COMBO_BOX(control)) {
        // Returns FALSE when no row has this id. Just the three cases below may then add a row;
        // for any other key the present choice stays as it was.
        if (gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), value.c_str())) return;
        // A profile's virtual audio or serial is shown as it is, so Apply and Save keeps it.
        if (key == "mode" && value == "audio")
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(control), "audio", virtual_audio_mode);
        else if (key == "audio-rate" && !value.empty())
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(control), value.c_str(),
                                      (value + " Hz").c_str());
        else if (key == "serial" && !value.empty())
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(control), value.c_str(),
                                      ("Serial " + value).c_str());
        else
            return;
        // Succeeds now that the row exists. An audio-rate of "22050", for example, is missing from
        // the built list, gains the row "22050 Hz" and is selected.
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), value.c_str());
    } else if (GTK_IS_TOGGLE_BUTTON(control)) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), value == "true" || value == "on");
    } else if (GTK_IS_SPIN_BUTTON(control)) {
        // An empty value is entered as 0 and then held to the control's range, so history-days
        // would show 1. Text that does not begin with a number makes std::stod throw.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), value.empty() ? 0.0 : std::stod(value));
    } else {
        gtk_entry_set_text(GTK_ENTRY(control), value.c_str());
    }
}

// Tells whether the chosen mode runs decoders. The mode filter in settings() and the table step in
// session() both depend on it.
bool ConfigArea::decoder() const {
    std::string mode = get("mode");
    return mode == "decoder" || mode == "hybrid";
}

// Starts from the loaded values, so keys without a control are carried along, then lets each
// control replace its own key. A blank control removes the key instead of storing an empty value.
// The result finally goes through launcher::for_mode.
launcher::Values ConfigArea::settings() const {
    // Controls whose state is not copied under their own key. The channel source, for one, is read
    // by custom_frequencies and decides whether the dial list is kept.
    static const std::set<std::string> unread{
        "FT8", "FT4", "JS8", "WSPR", "JS8-FAST", "JS8-SLOW", "JS8-TURBO", "channel-source"};
    // get() reports a tick as "true" or "false", while these keys are stored as "on" or "off".
    static const std::set<std::string> on_off{"agc",          "rf-notch",        "mw-notch",
                                              "rx888-bias-t", "rx888-reference", "rtl-bias-t"};
    launcher::Values map = consumer_values;
    for (auto& [key, control] : widgets) {
        if (unread.count(key)) continue;
        std::string value = get(key);
        if (on_off.count(key)) value = value == "true" ? "on" : "off";
        // Erased before the test below; otherwise a field the user has emptied would keep the
        // value that was loaded.
        map.erase(key);
        if (!value.empty()) map[key] = value;
    }
    if (auto workers = map.find("workers"); workers != map.end() && workers->second == "0")
        map.erase(workers);
    // With no control for it, a usb-mode left over from the loaded values is dropped instead of
    // being carried along.
    if (!widgets.count("usb-mode")) map.erase("usb-mode");
    // Trims both ends before normalizing. A field of blanks is handled too: find_first_not_of
    // returns npos, the first erase empties the string, the second starts at npos + 1, which is 0,
    // and the key is removed as empty.
    for (const char* key : {"callsign", "grid"}) {
        auto it = map.find(key);
        if (it == map.end()) continue;
        std::string v = it->second;
        v.erase(0, v.find_first_not_of(" \t\r\n"));
        v.erase(v.find_last_not_of(" \t\r\n") + 1);
        v = std::string(key) == "grid" ? launcher::grid_text(v) : launcher::upper(v);
        if (v.empty())
            map.erase(it);
        else
            it->second = v;
    }
    // The dial list counts only while custom frequencies are chosen; the planner counts decoders.
    map.erase("frequencies");
    map.erase("decoders");
    // The entry keeps its text while band presets are chosen, so the loop above has copied it. The
    // key is erased first and comes back here when custom frequencies are on and the list is not
    // blank.
    if (custom_frequencies())
        if (std::string list = get("frequencies"); !list.empty()) map["frequencies"] = list;
    // Makes the path independent of the directory a later process starts in. From /srv,
    // "logs/../ALL.TXT" becomes "/srv/ALL.TXT". The file need not exist, and symbolic links are
    // not resolved.
    for (const char* key : {"all-txt", "wav", "work-dir", "api-library"}) {
        auto it = map.find(key);
        if (it != map.end() && !it->second.empty())
            it->second = std::filesystem::absolute(it->second).lexically_normal().string();
    }
    return launcher::for_mode(map, decoder());
}

// False while the control has not been built, where get would throw. Any choice other than "bands"
// counts as custom.
bool ConfigArea::custom_frequencies() const {
    return widgets.count("channel-source") && get("channel-source") != "bands";
}

// Collects the whole profile for saving: the shared values, each receiver with its tick and card
// values, and the parts apply_session stored without showing them. The order matters, since
// receiver keys are first cleared and then selectively added back.
launcher::SessionProfile ConfigArea::session() const {
    launcher::SessionProfile s;
    s.values = settings();
    // The shared values name no single receiver; every entry of s.receivers carries its own
    // serial.
    s.values.erase("serial");
    // Reporting the window turns off for want of a valid station stays as the owner saved it.
    if (!launcher::reporting_station(s.values))
        for (const char* key : {"pskreporter", "wsprnet"})
            if (auto it = consumer_values.find(key);
                it != consumer_values.end() && it->second == "true")
                s.values[key] = "true";
    // A control socket path already present is kept. The default is filled in for modes other than
    // virtual audio.
    if (s.values["mode"] != "audio" && !s.values.count("audio-control"))
        s.values["audio-control"] = launcher::control_socket_path("service-{serial}.sock");
    // Must come before the next two steps, which put some of these same keys back. Blank defaults
    // are skipped there, so a receiver key without a shared default is absent from the result.
    for (auto& key : receiver_keys()) s.values.erase(key);
    for (auto& [key, value] : default_values())
        if (!value.empty()) s.values[key] = value;
    // api-library is among the keys just erased, so it is returned by hand, as loaded and not in
    // the absolute form settings() made.
    if (auto it = consumer_values.find("api-library"); it != consumer_values.end())
        s.values["api-library"] = it->second;
    // The table's bands and modes are decoder settings: a mode without decoders plans none.
    if (write_table && decoder()) write_table(s.values);
    // These four are copies of what apply_session stored. The changes in the loop below go to the
    // returned profile and leave the area's own list alone.
    s.receivers = receivers;
    s.assignments = band_assignments;
    s.unknown = newer_keys;
    s.kept = kept_lines;
    // A receiver without a tick keeps its loaded enabled state. Card values are laid over
    // r.values, so keys no card reports are kept.
    for (auto& r : s.receivers) {
        if (auto it = receiver_ticks.find(r.serial); it != receiver_ticks.end())
            r.enabled = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(it->second));
        // Empty values stay: an Automatic card value must not take the shared default.
        for (auto& [key, value] : card_values(r.serial)) r.values[key] = value;
    }
    return s;
}

// Shows a set of values in the controls. `work` is what gets validated and `values` is what gets
// shown; with strip they differ, so the check can run on a simpler configuration. Validation comes
// before the first control is touched, so an exception from it leaves the window and
// consumer_values as they were.
void ConfigArea::apply(const launcher::Values& values, bool strip) {
    launcher::Values work = values;
    if (strip) {
        std::erase_if(work, [](auto& kv) {
            return kv.first.starts_with("audio.") || kv.first.starts_with("analysis.");
        });
        // For modes other than virtual audio the reception plan is swapped for one band and one
        // mode with reporting off. The check then covers the remaining settings, not the bands,
        // frequencies or reporting of the profile. `values` keeps its own entries.
        auto mode = work.find("mode");
        if (mode != work.end() && mode->second != "audio") {
            mode->second = "decoder";
            work["bands"] = "20";
            work["modes"] = "FT8";
            work.erase("frequencies");
            work.erase("center-frequency");
            work.erase("decoders");
            work["pskreporter"] = "false";
            work["wsprnet"] = "false";
        }
    }
    const Options parsed = launcher::validate(work);
    Applying guard(applying);
    consumer_values = values;
    // Clears what the previous profile left, since a key missing from the new values would
    // otherwise still show the old setting. Spin buttons are entries too and are excluded, because
    // clearing their text is not a way to set a number; they change through the two loops below.
    for (auto& [key, control] : widgets) {
        if (GTK_IS_COMBO_BOX(control))
            gtk_combo_box_set_active(GTK_COMBO_BOX(control), 0);
        else if (GTK_IS_TOGGLE_BUTTON(control))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), FALSE);
        else if (GTK_IS_ENTRY(control) && !GTK_IS_SPIN_BUTTON(control))
            gtk_entry_set_text(GTK_ENTRY(control), "");
    }
    // Treats a missing key as an empty string, which saves a lookup test at each use.
    auto given = [&](const char* key) -> std::string {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    std::string mode = given("mode");
    // Any other mode, a missing one included, is shown as virtual audio. apply_session deals with
    // "receivers" itself once this returns.
    const bool decoding = mode == "decoder" || mode == "hybrid";
    set("mode", decoding ? mode : "audio");
    // What a control shows when the values leave it out.
    launcher::Values shown{
        {"all-txt", launcher::state_path(platform::decode_log_name)},
        {"history-db", launcher::state_path("history.sqlite3")},
        {"history-days", "7"},
        {"workers", "0"},
        {"decode-depth", "3"},
        {"decoder-timeout", "30"},
        {"wspr-timeout", printed("%f", parsed.wspr_timeout)},
        {"audio-rate", decoding ? "48000" : std::to_string(parsed.audio_rate)},
        {"frequency", decoding ? "14.074M" : printed("%f", parsed.frequency)},
        {"modulation", modulation_name(parsed.modulation)},
        {"online-callsign-check", given("online-callsign-check") == "false" ? "false" : "true"},
    };
    // A decoder named in the values wins. Otherwise the search returns a newly allocated full
    // path, freed after the copy, or NULL, in which case jt9 is shown.
    if (values.count("decoder")) {
        shown["decoder"] = given("decoder");
    } else {
        gchar* pallidor = g_find_program_in_path("pallidor");
        shown["decoder"] = pallidor ? pallidor : "jt9";
        g_free(pallidor);
    }
    // Fallbacks go in first so that the loaded values can overwrite them in the next loop. Keys
    // without a control are skipped because set would throw.
    for (auto& [key, value] : shown)
        if (widgets.count(key)) set(key, value);
    // The excluded keys are settled elsewhere. Mode, the online check and the audio rate were
    // worked out above, and the raw value would undo that: while decoding, for example, the rate
    // shows 48000 whatever the profile says. agc goes in with the receiver defaults below.
    for (auto& [key, value] : values)
        if (widgets.count(key) && key != "mode" && key != "modes" && key != "agc" &&
            key != "online-callsign-check" && key != "audio-rate")
            set(key, value);
    launcher::Values defaults{{"sample-rate", ""}, {"antenna", ""},          {"usb-mode", ""},
                              {"bandwidth", ""},   {"center-frequency", ""}, {"rf-notch", "off"},
                              {"mw-notch", "off"}};
    for (const char* key : {"audio-gain", "ppm", "gain-reduction", "lna-state", "agc"})
        defaults[key] = launcher::defaults().at(key);
    // Loaded values overwrite the fallbacks for keys that have a control on the defaults card;
    // other keys are left out.
    for (auto& [key, value] : values)
        if (default_widgets.count(key)) defaults[key] = value;
    set_defaults(defaults);
    if (!parsed.serial.empty()) set("serial", parsed.serial);
    set("channel-source", values.count("frequencies") ? "custom" : "bands");
}

// Loads a saved session in two stages. A reduced copy goes through apply, then the full lists, the
// real mode and the complete values are put back. If apply throws, the members assigned at the end
// still describe the previous session.
void ConfigArea::apply_session(const launcher::SessionProfile& profile) {
    launcher::Values copy = profile.values;
    // Keeps the first entry of each list: "20,40,80" becomes "20". Without a comma find returns
    // npos and substr keeps the whole text.
    for (const char* key : {"bands", "frequencies"}) {
        auto it = copy.find(key);
        if (it != copy.end()) it->second = it->second.substr(0, it->second.find(','));
    }
    copy.erase("center-frequency");
    copy.erase("decoders");
    std::string mode = copy.count("mode") ? copy["mode"] : "decoder";
    // A session without its mode (its line not read) opens as the window shows it.
    copy.emplace("mode", mode);
    std::erase_if(copy, [](auto& kv) { return kv.first.starts_with("audio."); });
    // apply would show this mode as virtual audio, so the copy poses as a plain decoder setup with
    // one band. The real mode is selected after apply returns.
    if (mode == "receivers") {
        copy["mode"] = "decoder";
        copy["bands"] = "20";
        copy.erase("frequencies");
        copy["pskreporter"] = "false";
    }
    // Covers the set calls after apply as well. The guard inside apply ends earlier and restores
    // true, so the handler stays quiet to the end of this method.
    Applying guard(applying);
    apply(copy, true);
    set("mode", mode);
    // The centre frequency was taken out of the copy, so it is handed to the defaults card
    // separately, blank when the profile has none.
    set_defaults(
        {{"center-frequency",
          profile.values.count("center-frequency") ? profile.values.at("center-frequency") : ""}});
    // apply has seen at most the first entry, so the field now gets the whole list.
    if (auto list = profile.values.find("frequencies"); list != profile.values.end())
        set("frequencies", list->second);
    // Replaces the reduced copy that apply stored. Without this, the next settings() call would
    // start from the shortened lists, and a profile with bands "20,40" would carry just "20".
    consumer_values = profile.values;
    receivers = profile.receivers;
    band_assignments = profile.assignments;
    // Held without being shown, so that session() can hand both back unchanged when the profile is
    // saved.
    newer_keys = profile.unknown;
    kept_lines = profile.kept;
}

}  // namespace config_gui
