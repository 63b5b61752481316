// The SELECT RECEIVERS rows and the SDR Config cards: one card per receiver with the
// controls of its backend, filled from the receiver's saved values.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <thread>
#include <utility>

#include "engine/core/backend_type.hpp"
#include "engine/radio/catalog.hpp"
#include "gui/config/config_area.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/support/tabs.hpp"

namespace config_gui {
namespace {

// Marks the time in which the program, not the user, is changing controls; the change handlers
// return early while the flag is set. The old value is put back instead of false, so a guard
// inside another does not lift the outer one. An exception lifts it as well, which make_next_card
// relies on.
struct Applying {
    bool& flag;
    bool before;
    explicit Applying(bool& f) : flag(f), before(f) { flag = true; }
    ~Applying() { flag = before; }
};

// The string belongs to the widget and is freed with it, so copy it before doing anything that may
// destroy the widget. Null when no serial was attached.
const char* serial_of(gpointer object) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(object), "receiver-serial"));
}

// Shared by the controls of the receiver cards. The control carries no serial or key of its own,
// so card_of finds both by looking for its pointer; a control that is not in receiver_widgets is
// ignored. The general change callback runs before the one that names the setting.
void on_card_changed(GtkWidget* control, gpointer data) {
    auto* area = static_cast<ConfigArea*>(data);
    if (area->applying) return;
    std::string serial, key;
    if (!area->card_of(control, serial, key)) return;
    if (area->changed) area->changed();
    if (area->card_changed) area->card_changed(serial, key);
}

// A spin button is an entry too and also emits "changed" while text is typed into it;
// "value-changed" reports the number once it is taken over. Combo boxes and plain entries share
// the name "changed", so they need no test of their own.
void connect_card(ConfigArea* area, GtkWidget* control) {
    const char* signal = GTK_IS_TOGGLE_BUTTON(control) ? "toggled"
                         : GTK_IS_SPIN_BUTTON(control) ? "value-changed"
                                                       : "changed";
    g_signal_connect(control, signal, G_CALLBACK(on_card_changed), area);
}

// Copies the tick into the receiver's profile before reporting the change, so whoever saves on
// that report finds the new value. A flag other than "enabled" or "spot" counts as share, so a
// fourth kind of tick needs a branch here.
void on_flag(GtkToggleButton* tick, gpointer data) {
    auto* area = static_cast<ConfigArea*>(data);
    if (area->applying) return;
    const char* serial = serial_of(tick);
    const char* flag = static_cast<const char*>(g_object_get_data(G_OBJECT(tick), "receiver-flag"));
    for (auto& r : area->receivers) {
        if (!serial || r.serial != serial) continue;
        bool on = gtk_toggle_button_get_active(tick);
        if (std::string(flag) == "enabled")
            r.enabled = on;
        else if (std::string(flag) == "spot")
            r.spot = on;
        else
            r.share = on;
    }
    if (area->changed) area->changed();
}

// Builds one card's controls into a grid and files them under their keys.
struct CardBuilder {
    ConfigArea* area;
    GtkWidget* grid;
    // A reference, not a copy: the map must outlive the builder. For a receiver card it is that
    // receiver's entry in receiver_widgets, so a control can be found there as soon as it is
    // filed.
    std::map<std::string, GtkWidget*>& controls;

    // Stacks a heading line over the control and returns the control, not the box around it;
    // sdrplay_controls gets the box back through gtk_widget_get_parent. The heading is attached to
    // the control so that a button can be added to that line later, as add_receiver_card does for
    // ppm.
    GtkWidget* field(GtkWidget* control, const std::string& key, const std::string& name,
                     int column, int row, const char* tooltip, int span = 1) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(heading), label(name, "muted"), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), control, FALSE, FALSE, 0);
        gtk_grid_attach(GTK_GRID(grid), box, column, row, span, 1);
        g_object_set_data(G_OBJECT(control), "setting-heading", heading);
        if (tooltip) gtk_widget_set_tooltip_text(control, tooltip);
        file(control, key);
        return control;
    }
    // The key is what card_get, card_set and the saved values use, so it must be unique within a
    // card: a second control under the same key would replace the first in the map and leave it on
    // screen unread.
    void file(GtkWidget* control, const std::string& key) {
        controls[key] = control;
        connect_card(area, control);
    }
    GtkWidget* combo(const std::string& key, const std::string& name, int column, int row,
                     const std::vector<std::pair<std::string, std::string>>& rows,
                     const char* tooltip, int span = 1) {
        GtkWidget* c = gtk_combo_box_text_new();
        for (auto& [id, text] : rows)
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(c), id.c_str(), text.c_str());
        // The first row is chosen before field connects the change handler, so building the list
        // reports no change. It also makes the first row the value of a setting that nothing fills
        // in later.
        gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
        // With the text cut by an ellipsis, the combo can shrink to the 150 pixels requested
        // below; otherwise its longest row would set the width of the card. The list returned here
        // is ours to free, the renderers in it are not.
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(c));
        for (GList* l = cells; l; l = l->next)
            if (GTK_IS_CELL_RENDERER_TEXT(l->data))
                g_object_set(l->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        g_list_free(cells);
        gtk_widget_set_size_request(c, 150, -1);
        return field(c, key, name, column, row, tooltip, span);
    }
    GtkWidget* entry(const std::string& key, const std::string& name, int column, int row,
                     const char* placeholder, const char* tooltip) {
        GtkWidget* e = gtk_entry_new();
        gtk_entry_set_width_chars(GTK_ENTRY(e), 10);
        gtk_entry_set_max_length(GTK_ENTRY(e), 32);
        gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
        return field(e, key, name, column, row, tooltip);
    }
    // A slider with its number field; the number field is the control. A logarithmic
    // slider moves in dB while the number stays linear.
    GtkWidget* slider(const std::string& key, const std::string& name, int row, double low,
                      double high, double step, int digits, bool logarithmic, const char* tooltip) {
        GtkWidget* spin = gtk_spin_button_new_with_range(low, high, step);
        gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), digits);
        GtkWidget* scale;
        // The bounds go through log10, so low must be above 0. The audio gain's 0.001 to 10000
        // becomes a slider from -60 to 80 dB in steps of 1 dB; at 20 dB the number field shows 10.
        if (logarithmic) {
            scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 20 * std::log10(low),
                                             20 * std::log10(high), 1);
            g_signal_connect(scale, "value-changed", G_CALLBACK(+[](GtkRange* r, gpointer s) {
                                 // Set while the number field is moving the slider. Without this
                                 // check the slider would write its converted value back over the
                                 // number just entered.
                                 if (g_object_get_data(G_OBJECT(r), "syncing")) return;
                                 gtk_spin_button_set_value(
                                     GTK_SPIN_BUTTON(s),
                                     std::pow(10.0, gtk_range_get_value(r) / 20));
                             }),
                             spin);
            g_signal_connect(spin, "value-changed", G_CALLBACK(+[](GtkSpinButton* s, gpointer r) {
                                 // The floor keeps log10 away from 0 and negative numbers; 1e-3 is
                                 // -60 dB, the low end of the audio gain's slider.
                                 double v = std::max(1e-3, gtk_spin_button_get_value(s));
                                 g_object_set_data(G_OBJECT(r), "syncing", GINT_TO_POINTER(1));
                                 gtk_range_set_value(GTK_RANGE(r), 20 * std::log10(v));
                                 g_object_set_data(G_OBJECT(r), "syncing", nullptr);
                             }),
                             scale);
        } else {
            // Here both widgets share one adjustment, so moving either moves the other and no
            // handlers are needed to keep them equal.
            scale = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL,
                                  gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(spin)));
        }
        gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
        gtk_widget_set_hexpand(scale, TRUE);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(heading), label(name, "muted"), FALSE, FALSE, 0);
        GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(line), scale, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(line), spin, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), line, FALSE, FALSE, 0);
        gtk_grid_attach(GTK_GRID(grid), box, 0, row, 2, 1);
        // refresh_cards greys the slider through this link together with its number field, and
        // rx888_controls uses it to reach the slider for its rounding.
        g_object_set_data(G_OBJECT(spin), "setting-slider", scale);
        g_object_set_data(G_OBJECT(spin), "setting-heading", heading);
        if (tooltip) {
            gtk_widget_set_tooltip_text(spin, tooltip);
            gtk_widget_set_tooltip_text(scale, tooltip);
        }
        file(spin, key);
        return spin;
    }
    // A tick carries its name in its own label, so it gets neither "setting-heading" nor
    // "setting-slider"; code that reads those links must expect null.
    GtkWidget* tick(GtkWidget* box, const std::string& key, const std::string& name,
                    const char* tooltip) {
        GtkWidget* t = gtk_check_button_new_with_label(name.c_str());
        if (tooltip) gtk_widget_set_tooltip_text(t, tooltip);
        gtk_box_pack_start(GTK_BOX(box), t, FALSE, FALSE, 0);
        file(t, key);
        return t;
    }
    GtkWidget* tick_box(int column, int row, int span) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
        gtk_grid_attach(GTK_GRID(grid), box, column, row, span, 1);
        return box;
    }
};

GtkWidget* new_grid(GtkWidget* parent, int column_spacing) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), column_spacing);
    gtk_box_pack_start(GTK_BOX(parent), grid, FALSE, FALSE, 0);
    return grid;
}

const char* audio_gain_tip =
    "Changes require a restart; individual audio-receiver volume remains live.";

// Fills rows 0 to 7 of the grid and serves two callers: a receiver's card, and the defaults card
// with card false. The keys are the same in both, which is what lets starting_values lay the
// defaults under a receiver's own values.
void sdrplay_controls(CardBuilder& b, bool card) {
    b.combo("sample-rate", "Sample rate", 0, 0,
            {{"", "Automatic (10 MS/s decoding \u00b7 7.2 MHz)"},
             {"2000000", "2 MS/s \u00b7 1.38 MHz, one band"},
             {"2048000", "2.048 MS/s \u00b7 1.38 MHz, one band"},
             {"3000000", "3 MS/s \u00b7 1.38 MHz, one band"},
             {"4000000", "4 MS/s \u00b7 1.38 MHz, one band"},
             {"5000000", "5 MS/s \u00b7 4.5 MHz"},
             {"6000000", "6 MS/s \u00b7 5.4 MHz"},
             {"7000000", "7 MS/s \u00b7 6.3 MHz"},
             {"8000000", "8 MS/s \u00b7 7.2 MHz"},
             {"9000000", "9 MS/s \u00b7 7.2 MHz"},
             {"10000000", "10 MS/s \u00b7 7.2 MHz"}},
            "Hardware sample rate; changes require a restart. Automatic: decoder 10 MS/s, audio "
            "2.048 MS/s. Rates below "
            "8 MS/s capture less spectrum, so fewer bands fit one receiver.",
            2);
    // The keyboard never steps the rate: it changes only by choosing from the open list.
    g_signal_connect(b.controls["sample-rate"], "move-active",
                     G_CALLBACK(+[](GtkComboBox* c, GtkScrollType, gpointer) {
                         // This handler runs ahead of the combo's own one, so stopping the signal
                         // here leaves the chosen row as it was.
                         g_signal_stop_emission_by_name(c, "move-active");
                     }),
                     nullptr);
    b.combo("antenna", "Antenna", 0, 1,
            {{"", "API default"}, {"A", "A"}, {"B", "B"}, {"C", "C"}, {"HiZ", "Hi-Z"}},
            "Uses the configured API antenna. Changes apply live.");
    b.combo("usb-mode", "USB transfer", 1, 1,
            {{"", "Automatic"}, {"bulk", "Bulk"}, {"isochronous", "Isochronous"}},
            "Changes require a restart. Automatic: isochronous, the API's default, which reserves "
            "its USB bandwidth "
            "when the stream starts. Bulk takes whatever is left, so beside another streaming "
            "receiver on a USB 2.0 "
            "hub it lost samples and dropped off.");
    b.slider("audio-gain", "Audio gain (\u00d7)", 2, 0.001, 10000, 0.5, 3, true,
             "Linear audio multiplier; the slider uses dB. Changes require a restart. Individual "
             "audio-receiver volume "
             "remains live.");
    b.slider("ppm", "Correction (ppm)", 3, -1000, 1000, 0.1, 2, false,
             "Frequency correction applies live. Use the numeric entry for fine adjustment.");
    b.entry("bandwidth", "Channel bandwidth", 0, 4, "Mode default",
            "Changes require a restart. Hz, k or M suffix. Default: decoder 4k, USB/LSB 3k, AM 6k. "
            "FT8 minimum 4k.");
    b.entry("center-frequency", "Capture center", 1, 4, "Automatic",
            "Hz, k or M suffix; all channels must fit the capture. Blank auto-centers on the "
            "selected bands. On a "
            "running receiver, press Enter or leave the box to move it.");
    // A card sets its gains through its gain panel: these three stay hidden.
    GtkWidget* lna =
        b.combo("lna-state", "RF Gain", 0, 5, {{"0", "Maximum"}},
                "Gain relative to maximum; states depend on model, capture frequency and antenna.");
    // Adds ids "1" to "27" after the "0" row above, so a saved state can be selected before its
    // real meaning is known; state 5 reads "State 5 (unknown)".
    for (int state = 1; state <= 27; ++state)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(lna), std::to_string(state).c_str(),
                                  ("State " + std::to_string(state) + " (unknown)").c_str());
    GtkWidget* reduction = gtk_spin_button_new_with_range(20, 59, 1);
    b.field(reduction, "gain-reduction", "IF reduction (dB)", 1, 5, nullptr);
    GtkWidget* agc_box = b.tick_box(0, 6, 2);
    b.tick(agc_box, "agc", "AGC", nullptr);
    // The hidden controls stay filed in the map, so card_values still reports them and card_set
    // can still change them. no_show_all is needed besides hide, because rebuild_receivers and
    // make_next_card call gtk_widget_show_all on the whole flow. The first two entries are the
    // boxes made by field, so their headings vanish as well.
    if (card)
        for (GtkWidget* w :
             {gtk_widget_get_parent(lna), gtk_widget_get_parent(reduction), agc_box}) {
            gtk_widget_set_no_show_all(w, TRUE);
            gtk_widget_hide(w);
        }
    GtkWidget* notches = b.tick_box(0, 7, 2);
    b.tick(notches, "rf-notch", "MW / FM notch",
           "Hardware MW/FM broadcast notch; supported models only. Applies live.");
    b.tick(notches, "mw-notch", "MW notch (Hi-Z, RSPduo)",
           "Separate RSPduo tuner-A Hi-Z MW notch. Applies live.");
}

// The model picks nothing but the HF note at the end; the controls are the same for each dongle.
// The "rtl-gain" key filed here is also what rtl_card later recognises the card by.
void rtl_controls(CardBuilder& b, const std::string& model) {
    b.combo("sample-rate", "Sample rate", 0, 0,
            {{"", "Automatic (2.4 MS/s \u00b7 2.16 MHz)"},
             {"2400000", "2.4 MS/s \u00b7 2.16 MHz"},
             {"2048000", "2.048 MS/s \u00b7 1.84 MHz"},
             {"1024000", "1.024 MS/s \u00b7 0.92 MHz"}},
            "How much spectrum the dongle captures at once: about 2 MHz at 2.4 MS/s, so one band "
            "per dongle. Lower it "
            "only if the log reports dropped samples. Changes require a restart.");
    b.combo("direct-sampling", "Direct sampling", 1, 0,
            {{"auto", "Automatic"},
             {"off", "Off (VHF/UHF; HF with a built-in upconverter)"},
             {"q", "Q branch (HF)"},
             {"i", "I branch"}},
            "HF needs direct sampling (usually the Q branch), a built-in upconverter (it switches "
            "in by itself, Direct "
            "sampling off) or an upconverter. Automatic uses Q for HF bands on dongles Morlith's "
            "radio list says have "
            "it, tries Q on dongles the list does not know (the log says if nothing is heard "
            "there), and is off "
            "otherwise. Changes require a restart.");
    GtkWidget* agc_column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_grid_attach(GTK_GRID(b.grid), agc_column, 0, 1, 1, 1);
    GtkWidget* agc_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(agc_column), agc_row, FALSE, FALSE, 0);
    b.tick(agc_row, "agc", "Tuner AGC",
           "Automatic tuner gain: Morlith picks the dongle's gain step from the level its samples "
           "reach (down at once "
           "when they clip, up slowly while they are low) and the note below shows the step in "
           "use. Untick it to set "
           "Tuner gain yourself. There is no tuner gain with direct sampling (HF). Changes apply "
           "at once, also while "
           "the receiver runs.");
    GtkWidget* gain_note = label("", "small");
    gtk_label_set_max_width_chars(GTK_LABEL(gain_note), 40);
    // Keeps the empty note out of the layout when the flow is shown with gtk_widget_show_all; it
    // has to be shown by name once it has text.
    gtk_widget_set_no_show_all(gain_note, TRUE);
    gtk_box_pack_start(GTK_BOX(agc_column), gain_note, FALSE, FALSE, 0);
    GtkWidget* bias = b.tick_box(1, 1, 1);
    b.tick(bias, "rtl-bias-t", "Bias tee (antenna DC power)",
           "4.5 V on the antenna port for an active antenna or LNA, on dongles that have a bias "
           "tee. Changes require a "
           "restart.");
    GtkWidget* gain = b.slider(
        "rtl-gain", "Tuner gain (dB)", 2, 0, 50, 0.5, 1, false,
        "Manual tuner gain with Tuner AGC off; the dongle uses the nearest step it has. Changes "
        "apply at once, also while the receiver runs. There is no tuner gain with direct "
        "sampling (HF).");
    // Lets code that holds only the gain control reach the note, which has no key in the controls
    // map.
    g_object_set_data(G_OBJECT(gain), "gain-note", gain_note);
    b.slider(
        "ppm", "Correction (ppm)", 3, -200, 200, 1, 0, false,
        "Frequency correction in whole ppm. Changes apply at once, also while the receiver runs.");
    b.slider("audio-gain", "Audio gain (\u00d7)", 4, 0.001, 10000, 0.5, 3, true, audio_gain_tip);
    b.entry("bandwidth", "Channel bandwidth", 0, 5, "Mode default",
            "Changes require a restart. Hz, k or M suffix. Default: decoder 4k.");
    b.entry(
        "center-frequency", "Capture center", 1, 5, "Automatic",
        "Blank auto-centers on the selected bands. Hz, k or M suffix. Changes require a restart.");
    // The answer only chooses the wording below. The last text stands for whatever is not one of
    // the three tested cases, so a dongle without a definite answer is told that Automatic will
    // try.
    radios::Hf hf = radios::rtl_hf(radios::catalog(), model);
    const char* note =
        hf == radios::Hf::direct_q
            ? "About 2 MHz at a time. HF by direct sampling (Automatic or Q branch)."
        : hf == radios::Hf::upconverter
            ? "About 2 MHz at a time. HF works with Direct sampling off (built-in upconverter)."
        : hf == radios::Hf::none
            ? "About 2 MHz at a time. HF needs an upconverter in front of it."
            : "About 2 MHz at a time. On HF, Automatic tries direct sampling; the log "
              "says if this dongle hears nothing there.";
    GtkWidget* hf_note = label(note, "small");
    gtk_label_set_max_width_chars(GTK_LABEL(hf_note), 40);
    gtk_grid_attach(GTK_GRID(b.grid), hf_note, 0, 6, 2, 1);
}

// The RX-888 number fields take only valid, non-blank text, so clearing one never sets 0.
gint refuse_blank(GtkSpinButton* spin, gdouble* value, gpointer) {
    // Handles the spin button's "input" signal, where TRUE means that *value was filled in and
    // GTK_INPUT_ERROR that the text is no number. Under the GTK_UPDATE_IF_VALID policy set in
    // rx888_controls, an error brings back the text of the last value. Returning FALSE would hand
    // the text to GTK's own conversion instead.
    const char* text = gtk_entry_get_text(GTK_ENTRY(spin));
    std::string t = text ? text : "";
    if (t.find_first_not_of(" \t") == std::string::npos) return GTK_INPUT_ERROR;
    std::istringstream in(t);
    // The classic locale reads a point as the decimal sign whatever the desktop's language, so
    // "10.5" is 10.5 everywhere.
    in.imbue(std::locale::classic());
    double v = 0;
    if (!(in >> v)) return GTK_INPUT_ERROR;
    *value = v;
    return TRUE;
}

// No "sample-rate" is filed for this backend: its rate is a choice between two ids under
// "rx888-rate". That key also marks the card for rx888_card, and starting_values leaves the sample
// rate check out for such receivers.
void rx888_controls(CardBuilder& b) {
    GtkWidget* attenuation =
        b.slider("rx888-attenuation", "HF attenuator (dB)", 0, 0, 31.5, 0.5, 1, false,
                 "Front-end step attenuator, 0.5 dB steps; applies live. Raise it when the RF "
                 "badge reports an overload.");
    // Snapping moves a typed number to the nearest step: 10.3 becomes 10.5. With the update policy
    // on the next line, text outside 0 to 31.5 is dropped in favour of the last value instead of
    // being clamped.
    gtk_spin_button_set_snap_to_ticks(GTK_SPIN_BUTTON(attenuation), TRUE);
    gtk_spin_button_set_update_policy(GTK_SPIN_BUTTON(attenuation), GTK_UPDATE_IF_VALID);
    g_signal_connect(attenuation, "input", G_CALLBACK(refuse_blank), nullptr);
    // The slider rounds to the nearest half dB.
    g_signal_connect(
        g_object_get_data(G_OBJECT(attenuation), "setting-slider"), "change-value",
        G_CALLBACK(+[](GtkRange* r, GtkScrollType, gdouble value, gpointer) -> gboolean {
            // 10.3 doubles to 20.6, rounds to 21 and halves to 10.5. Returning TRUE keeps the
            // range's default handler from setting the raw position afterwards, and the shared
            // adjustment takes the number field along.
            gtk_range_set_value(r, std::round(value * 2) / 2);
            return TRUE;
        }),
        nullptr);
    GtkWidget* vga = b.slider(
        "rx888-gain", "VGA gain (dB)", 1, -8, 32, 1, 0, false,
        "AD8370 variable-gain amplifier after the attenuator; applies live, and the applied step "
        "is approximate. Lower it when the RF badge reports an overload.");
    gtk_spin_button_set_update_policy(GTK_SPIN_BUTTON(vga), GTK_UPDATE_IF_VALID);
    g_signal_connect(vga, "input", G_CALLBACK(refuse_blank), nullptr);
    // Built once and kept, since the text needs the tab's title at run time; taking it from
    // tab_title keeps the tip in step when the tab is renamed.
    static const std::string rate_tip =
        std::string(
            "The rate the ADC samples at. Full captures more spectrum; half covers all HF "
            "(160m-10m) at about half the host CPU. The decoders work on a narrower slice "
            "cut from it, shown as \"decoding\" on the ") +
        support_gui::tab_title(support_gui::Tab::modes) + " tab. Changes require a restart.";
    b.combo("rx888-rate", "ADC sample rate", 0, 2,
            {{"full", "Full (128 MS/s \u00b7 0-64 MHz)"},
             {"half", "Half (64 MS/s \u00b7 0-32 MHz, all HF)"}},
            rate_tip.c_str());
    GtkWidget* ticks = b.tick_box(1, 2, 1);
    // tick_box lays ticks out in a line; these two are turned into a column so that both fit
    // beside the rate list.
    gtk_box_set_spacing(GTK_BOX(ticks), 4);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(ticks), GTK_ORIENTATION_VERTICAL);
    b.tick(ticks, "rx888-bias-t", "Bias tee (antenna DC power)", nullptr);
    b.tick(ticks, "rx888-reference", "External clock reference", nullptr);
    b.slider("audio-gain", "Audio gain (\u00d7)", 3, 0.001, 10000, 0.5, 3, true, audio_gain_tip);
    b.slider("ppm", "Correction (ppm)", 4, -1000, 1000, 0.1, 2, false,
             "ADC clock error applied to tuning and timestamps. Changes require a restart.");
    b.entry("bandwidth", "Channel bandwidth", 0, 5, "Mode default",
            "Changes require a restart. Hz, k or M suffix. Default: decoder 4k.");
    b.entry("center-frequency", "Capture center", 1, 5, "Automatic",
            "Blank auto-centers on the selected bands. Hz, k or M suffix. On a running receiver, "
            "press Enter or leave "
            "the box to move it.");
    b.combo("rx888-coverage", "Coverage", 0, 6,
            {{"bands", "Selected bands"}, {"all", "0 Hz and up (VLF to 6 m)"}},
            "Selected bands: the capture is sized to the bands you pick, at most 28.8 MHz wide. 0 "
            "Hz and up: one "
            "capture from 0 Hz to 57.6 MHz (28.8 MHz at the half ADC rate), so audio receivers and "
            "the web page can "
            "tune VLF, LF, the AM broadcast band, all of HF and 6 m. It takes about twice the "
            "capture CPU. Changes "
            "require a restart.");
}

// Cuts the antenna list down to what the model has: no model means four choices, and a model
// missing from the tests gets "API default" alone. The selected id is read first because emptying
// the list loses it.
void configure_antenna(GtkWidget* combo, const std::string& model) {
    std::string current = combo_value(combo);
    std::vector<std::string> ids;
    if (model.empty())
        ids = {"A", "B", "C", "HiZ"};
    else if (model == "RSP2")
        ids = {"A", "B", "HiZ"};
    else if (model == "RSPdx" || model == "RSPdxR2")
        ids = {"A", "B", "C"};
    else if (model == "RSPduo")
        ids = {"A", "HiZ"};
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), "", "API default");
    for (auto& id : ids)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), id.c_str(),
                                  id == "HiZ" ? "Hi-Z" : id.c_str());
    // A choice the model lacks is kept as an extra row, so narrowing the list does not quietly
    // change a setting: "C" on an RSP2 shows as "C (unavailable)". An empty choice needs no row,
    // as "API default" has the empty id.
    if (!current.empty() && std::find(ids.begin(), ids.end(), current) == ids.end())
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), current.c_str(),
                                  (current + " (unavailable)").c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), current.c_str());
}

// Changes wording only. The ticks keep their state and remain usable as far as refresh_cards
// allows. Both notch keys must already be in the map, since operator[] would add a null widget for
// a missing one; call this after sdrplay_controls.
void adjust_notches(std::map<std::string, GtkWidget*>& controls, const std::string& model) {
    static const std::set<std::string> rf{"RSP1A", "RSP1B", "RSP2", "RSPdx", "RSPdxR2", "RSPduo"};
    bool has_rf = rf.count(model) > 0, has_mw = model == "RSPduo";
    gtk_button_set_label(GTK_BUTTON(controls["rf-notch"]),
                         model == "RSPduo" ? "MW / FM notch (50 \u03a9)" : "MW / FM notch");
    gtk_widget_set_tooltip_text(
        controls["rf-notch"],
        has_rf ? "Hardware broadcast notch. MW/FM share this API switch; changes apply live."
               : "This receiver has no switchable MW/FM notch. Turn off any imported enabled "
                 "setting.");
    gtk_widget_set_tooltip_text(
        controls["mw-notch"],
        has_mw ? "Separate RSPduo tuner-A MW notch, active on the Hi-Z input. Changes apply live."
               : "Separate Hi-Z MW notch is available only on RSPduo; turn off any imported "
                 "enabled setting.");
}

// Writes the two words that card_set and set_defaults read back, so a tick survives being saved
// and loaded.
std::string tick_text(GtkWidget* control) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control)) ? "on" : "off";
}

// The classic locale writes a point and no thousands separators, matching how card_set parses the
// text. The stream's plain format drops trailing zeros, so 25.0 is saved as "25" and 24.5 as
// "24.5".
std::string number_text(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// The tick is set before "toggled" is connected, so showing the saved state does not count as a
// change. The serial is copied and freed with the widget, while flag is stored as a bare pointer
// and must therefore be a string literal or live as long as the tick.
GtkWidget* flag_tick(ConfigArea* area, const launcher::ReceiverProfile& r, const char* flag,
                     const char* name, bool on, const char* tooltip) {
    GtkWidget* tick = gtk_check_button_new_with_label(name);
    g_object_set_data_full(G_OBJECT(tick), "receiver-serial", g_strdup(r.serial.c_str()), g_free);
    g_object_set_data(G_OBJECT(tick), "receiver-flag", const_cast<char*>(flag));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tick), on);
    if (tooltip) gtk_widget_set_tooltip_text(tick, tooltip);
    g_signal_connect(tick, "toggled", G_CALLBACK(on_flag), area);
    return tick;
}

// gtk_container_get_children returns a list of its own, so destroying a child while walking it is
// fine, and only that list is freed afterwards. A null container is accepted because the card flow
// may not exist when the rows are rebuilt.
void destroy_children(GtkWidget* container) {
    if (!container) return;
    GList* old = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
}

}  // namespace

// Searches by widget pointer across the receiver cards. serial and key are written only on a
// match, so they keep their old contents when this returns false. Controls of the defaults card
// are not found here, as they live in default_widgets.
bool ConfigArea::card_of(GtkWidget* control, std::string& serial, std::string& key) const {
    for (auto& [s, controls] : receiver_widgets)
        for (auto& [k, c] : controls)
            if (c == control) {
                serial = s;
                key = k;
                return true;
            }
    return false;
}

// Throws std::out_of_range for a receiver without a card or a key its backend does not have. The
// spin button test must stand before the entry fallback: a spin button is an entry too and would
// give its raw text instead of its number.
std::string ConfigArea::card_get(const std::string& serial, const std::string& key) const {
    GtkWidget* control = receiver_widgets.at(serial).at(key);
    if (GTK_IS_COMBO_BOX(control)) return combo_value(control);
    if (GTK_IS_TOGGLE_BUTTON(control)) return tick_text(control);
    if (GTK_IS_SPIN_BUTTON(control))
        return number_text(gtk_spin_button_get_value(GTK_SPIN_BUTTON(control)));
    return gtk_entry_get_text(GTK_ENTRY(control));
}

// Takes the same text forms that card_get returns. It does not set the applying flag, so a caller
// that fills in saved values has to hold an Applying guard, or each control would report a change
// by the user.
void ConfigArea::card_set(const std::string& serial, const std::string& key,
                          const std::string& given) {
    GtkWidget* control = receiver_widgets.at(serial).at(key);
    std::string value = given;
    // A rate typed with a suffix ("2.5M") is kept in whole hertz, as the list's own entries are.
    if (key == "sample-rate" && !value.empty() && !rx888_card(serial)) {
        // The rate is put into a set of defaults so that the parser judges this one value and not
        // the rest of the card. On a dongle's card the backend is set too, so the rate is checked
        // as a dongle's rate.
        launcher::Values check = launcher::defaults();
        check["sample-rate"] = value;
        if (rtl_card(serial)) check["backend"] = backend_name(BackendType::rtl_sdr);
        try {
            // "2.5M" comes out as "2500000", the form of the list's ids. If the parser refuses the
            // text, value keeps what was given and the combo shows it as an extra row.
            value = std::to_string(static_cast<long long>(launcher::validate(check).sample_rate));
        } catch (const std::exception&) {
        }
    }
    if (GTK_IS_COMBO_BOX(control)) {
        // A saved value the list lacks is kept, not refused.
        if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), value.c_str())) {
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(control), value.c_str(), value.c_str());
            gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), value.c_str());
        }
    } else if (GTK_IS_TOGGLE_BUTTON(control)) {
        // AGC counts as on unless it is switched off in so many words, while the other ticks count
        // as off unless switched on: an empty value ticks "agc" but unticks "rf-notch".
        bool on =
            key == "agc" ? value != "off" && value != "false" : value == "on" || value == "true";
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), on);
    } else if (GTK_IS_SPIN_BUTTON(control)) {
        std::istringstream in(value);
        in.imbue(std::locale::classic());
        double v = 0;
        // Text that does not start with a number leaves the control at its present value. The spin
        // button itself limits a number to its range, so "80" for the tuner gain ends at 50.
        if (in >> v) gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), v);
    } else {
        gtk_entry_set_text(GTK_ENTRY(control), value.c_str());
    }
}

// Returns an empty set for a receiver whose card is not there, which is also the case while its
// serial still waits in cards_to_make_. An empty result therefore means "not known", not "no
// settings".
launcher::Values ConfigArea::card_values(const std::string& serial) const {
    launcher::Values values;
    auto it = receiver_widgets.find(serial);
    if (it == receiver_widgets.end()) return values;
    for (auto& [key, control] : it->second) values[key] = card_get(serial, key);
    return values;
}

// Judged by the controls present, not by the profile. It works while add_receiver_card is still
// filling the card, because the controls are filed before card_set asks; a receiver without a card
// gives false.
bool ConfigArea::rtl_card(const std::string& serial) const {
    auto it = receiver_widgets.find(serial);
    return it != receiver_widgets.end() && it->second.count("rtl-gain");
}

bool ConfigArea::rx888_card(const std::string& serial) const {
    auto it = receiver_widgets.find(serial);
    return it != receiver_widgets.end() && it->second.count("rx888-rate");
}

// Uses the SDRplay controls with the gains left visible, since this card has no gain panel to set
// them. The builder works on a local map, which is copied into default_widgets at the end; from
// then on default_values and set_defaults use that copy.
void ConfigArea::build_defaults_card(GtkWidget* page) {
    GtkWidget* expander = gtk_expander_new("Defaults for new receivers");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "card");
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "compact");
    gtk_box_pack_start(GTK_BOX(box), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8), FALSE, FALSE, 0);
    // As wide as a receiver card, whose controls it repeats.
    gtk_widget_set_size_request(box, 380, -1);
    gtk_widget_set_halign(expander, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(expander), box);
    gtk_box_pack_start(GTK_BOX(page), expander, FALSE, FALSE, 0);
    std::map<std::string, GtkWidget*> controls;
    CardBuilder builder{this, new_grid(box, 12), controls};
    sdrplay_controls(builder, false);
    // With no model the list offers the antennas of the whole family, as the receiver these
    // defaults will serve is not known yet.
    configure_antenna(controls["antenna"], "");
    for (auto& [key, control] : controls) {
        // Their values are only kept for receivers listed later: a change just saves.
        g_signal_handlers_disconnect_by_func(control, reinterpret_cast<gpointer>(on_card_changed),
                                             this);
        // The choice of signal must match connect_card's, so that number fields report their value
        // and not each keystroke.
        const char* signal = GTK_IS_TOGGLE_BUTTON(control) ? "toggled"
                             : GTK_IS_SPIN_BUTTON(control) ? "value-changed"
                                                           : "changed";
        g_signal_connect(control, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* area = static_cast<ConfigArea*>(data);
                             if (!area->applying && area->changed) area->changed();
                         }),
                         this);
    }
    default_widgets = controls;
}

// Gives the values in the form card_get uses, so they can be laid over a receiver's. Before
// build_defaults_card has run the result is empty, and starting_values then falls back on the
// backend's defaults.
launcher::Values ConfigArea::default_values() const {
    launcher::Values values;
    for (auto& [key, control] : default_widgets) {
        if (GTK_IS_COMBO_BOX(control))
            values[key] = combo_value(control);
        else if (GTK_IS_TOGGLE_BUTTON(control))
            values[key] = tick_text(control);
        else if (GTK_IS_SPIN_BUTTON(control))
            values[key] = number_text(gtk_spin_button_get_value(GTK_SPIN_BUTTON(control)));
        else
            values[key] = gtk_entry_get_text(GTK_ENTRY(control));
    }
    return values;
}

// Settings missing from values leave their controls alone. The guard covers the whole loop, so
// loading saved defaults does not trigger another save; the handlers on this card test the same
// flag.
void ConfigArea::set_defaults(const launcher::Values& values) {
    Applying guard(applying);
    for (auto& [key, control] : default_widgets) {
        auto it = values.find(key);
        if (it == values.end()) continue;
        if (GTK_IS_COMBO_BOX(control)) {
            std::string id = it->second;
            if (key == "sample-rate" && !id.empty()) {
                launcher::Values check = launcher::defaults();
                check["sample-rate"] = id;
                // Unlike card_set, this lets the parser's exception out to the caller; controls
                // handled before that point keep their new values, and the guard still resets the
                // flag.
                id = std::to_string(static_cast<long long>(launcher::validate(check).sample_rate));
            }
            if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), id.c_str())) {
                // The row's id stays the bare number, since that is what gets saved; only the
                // visible text has the unit, as in "2500000 samples/s".
                gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(control), id.c_str(),
                                          (key == "sample-rate" ? id + " samples/s" : id).c_str());
                gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), id.c_str());
            }
        } else if (GTK_IS_TOGGLE_BUTTON(control)) {
            bool on = key == "agc" ? it->second != "off" && it->second != "false"
                                   : it->second == "on" || it->second == "true";
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), on);
        } else if (GTK_IS_SPIN_BUTTON(control)) {
            std::istringstream in(it->second);
            in.imbue(std::locale::classic());
            double v = 0;
            // Empty text asks for 0, which the control limits to its range: ppm becomes 0, but the
            // audio gain 0.001 and the IF reduction 20. Text that is not a number changes nothing.
            if (it->second.empty())
                gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), 0);
            else if (in >> v)
                gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), v);
        } else {
            gtk_entry_set_text(GTK_ENTRY(control), it->second.c_str());
        }
    }
}

namespace {

// A card's values before the user's: the defaults and the backend's own.
launcher::Values backend_defaults(bool rx888, bool rtl) {
    // The launcher's defaults are the base for each backend, and an SDRplay receiver uses them as
    // they are. The other two replace only the keys their cards add or treat differently.
    launcher::Values values = launcher::defaults();
    if (rx888) {
        // The default rate depends on the number of processor threads; hardware_concurrency may
        // return 0 when it cannot tell, and that 0 is passed on.
        values["rx888-rate"] = launcher::rx888_default_rate(std::thread::hardware_concurrency());
        values["rx888-attenuation"] = "10";
        values["rx888-gain"] = "0";
        values["rx888-bias-t"] = "off";
        values["rx888-reference"] = "off";
        values["rx888-coverage"] = "bands";
    } else if (rtl) {
        values["rtl-gain"] = "25";
        values["direct-sampling"] = "auto";
        values["rtl-bias-t"] = "off";
        values["agc"] = "on";
        values["ppm"] = "0";
    }
    return values;
}

// A receiver's line under SELECT RECEIVERS: its number, its name and what keeps it from us.
std::string receiver_row_text(const ConfigArea& area, const launcher::ReceiverProfile& r, int n) {
    // Models and serials come from a listing: plain text, never markup.
    return std::to_string(n) + " \u00b7 " + launcher::receiver_name(r) +
           (area.availability ? area.availability(r) : std::string());
}

// A receiver's row under SELECT RECEIVERS: its tick, Spot and Share, Remove, and a note below.
void add_receiver_row(ConfigArea& area, const launcher::ReceiverProfile& r, int n) {
    const std::string text = receiver_row_text(area, r, n);
    GtkWidget* tick = flag_tick(&area, r, "enabled", text.c_str(), r.enabled, nullptr);
    // Wrapped, not cut: five receivers of one model differ only at the end of the line. Only
    // between words: a model or serial broken in two reads as two names.
    GtkLabel* name = GTK_LABEL(gtk_bin_get_child(GTK_BIN(tick)));
    gtk_label_set_line_wrap(name, TRUE);
    gtk_label_set_line_wrap_mode(name, PANGO_WRAP_WORD);
    gtk_label_set_xalign(name, 0);
    gtk_widget_set_tooltip_text(tick, text.c_str());
    // A receiver that is gone but still ticked stays usable so the user can untick it; one that is
    // neither available nor ticked is greyed out.
    gtk_widget_set_sensitive(tick, r.available || r.enabled);
    area.receiver_ticks[r.serial] = tick;
    // The name has the card's width to itself; Spot, Share and Remove stand under it at the
    // right, so a narrow card breaks no name and the card asks for no more room.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_pack_start(GTK_BOX(row), tick, FALSE, FALSE, 0);
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), line, FALSE, FALSE, 0);
    GtkWidget* remove = gtk_button_new_with_label("Remove");
    gtk_style_context_add_class(gtk_widget_get_style_context(remove), "inline");
    gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
    g_object_set_data_full(G_OBJECT(remove), "receiver-serial", g_strdup(r.serial.c_str()), g_free);
    g_signal_connect(remove, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                         auto* area = static_cast<ConfigArea*>(d);
                         if (area->remove_receiver) area->remove_receiver(serial_of(b));
                     }),
                     &area);
    // refresh_cards finds the button here, and greys it while its receiver runs or the window is
    // busy.
    area.remove_buttons[r.serial] = remove;
    GtkWidget* share =
        flag_tick(&area, r, "share", "Share", r.share,
                  "Let Vellix's listeners use this receiver (Sharing tab: Share Morlith's "
                  "receivers). Unticked, Vellix leaves it alone.");
    GtkWidget* spot = flag_tick(
        &area, r, "spot", "Spot", r.spot,
        "Decode and spot the modes ticked on this receiver's bands. Unticked, the receiver "
        "only receives them, for listeners and audio receivers.");
    area.share_ticks[r.serial] = share;
    area.spot_ticks[r.serial] = spot;
    // Packing from the end reverses the order: Remove goes to the far right, then Share, then
    // Spot, so the line reads Spot, Share, Remove.
    for (GtkWidget* w : {remove, share, spot}) {
        gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
        gtk_box_pack_end(GTK_BOX(line), w, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(area.receiver_select_box), row, FALSE, FALSE, 0);
    GtkWidget* note = label("", "small");
    gtk_label_set_max_width_chars(GTK_LABEL(note), 34);
    gtk_widget_set_margin_start(note, 24);
    // An empty note takes no space until it is shown by name; the gtk_widget_show_all in
    // rebuild_receivers passes over it.
    gtk_widget_set_no_show_all(note, TRUE);
    gtk_box_pack_start(GTK_BOX(area.receiver_select_box), note, FALSE, FALSE, 0);
    area.receiver_notes[r.serial] = note;
}

// Enter or focus-out in a card's capture centre tells the window which receiver's it was.
void connect_centre(ConfigArea& area, GtkWidget* centre, const std::string& serial) {
    // The entry gets its own copy of the serial because the callbacks receive only the area, and
    // the serial passed in need not outlive this call.
    g_object_set_data_full(G_OBJECT(centre), "receiver-serial", g_strdup(serial.c_str()), g_free);
    g_signal_connect(centre, "activate", G_CALLBACK(+[](GtkEntry* e, gpointer d) {
                         auto* area = static_cast<ConfigArea*>(d);
                         if (area->center_entered) area->center_entered(serial_of(e));
                     }),
                     &area);
    g_signal_connect(centre, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget* e, GdkEvent*, gpointer d) -> gboolean {
                         auto* area = static_cast<ConfigArea*>(d);
                         if (area->center_entered) area->center_entered(serial_of(e));
                         // FALSE lets the entry's own focus handling go on; TRUE would stop it and
                         // leave the entry drawn as if it still had the focus.
                         return FALSE;
                     }),
                     &area);
}

// The card's values: defaults, the backend's own, then the receiver's. A saved sample rate
// the parser refuses goes back to Automatic, in the card and in the profile.
launcher::Values starting_values(ConfigArea& area, launcher::ReceiverProfile& r, bool rx888,
                                 bool rtl, const std::string& caption) {
    // Later layers win. For a dongle the backend says agc "on"; if the defaults card has AGC
    // unticked the result is "off", and an agc value saved for this receiver overrides both.
    launcher::Values values = backend_defaults(rx888, rtl);
    for (auto& [key, value] : area.default_values()) values[key] = value;
    for (auto& [key, value] : r.values) values[key] = value;
    // Only a rate saved for this receiver is checked, not one from the defaults. An empty rate
    // means Automatic and needs no check, and an RX-888 card has no control for this key.
    auto rate = r.values.find("sample-rate");
    if (!rx888 && rate != r.values.end() && !rate->second.empty()) {
        launcher::Values check = launcher::defaults();
        check["sample-rate"] = rate->second;
        if (rtl) check["backend"] = backend_name(BackendType::rtl_sdr);
        try {
            values["sample-rate"] =
                std::to_string(static_cast<long long>(launcher::validate(check).sample_rate));
        } catch (const std::exception&) {
            // The log line comes before the erase because rate points at the entry being removed.
            // Erasing it from the profile as well keeps the message from coming back at the next
            // rebuild once the profile is saved.
            if (area.log)
                area.log(caption + ": saved sample rate '" + rate->second +
                         "' is not valid and was reset to Automatic.");
            values["sample-rate"] = "";
            r.values.erase("sample-rate");
        }
    }
    return values;
}

// A receiver's card on the SDR Config page: its level panel or title, its backend's
// controls, and their values.
void add_receiver_card(ConfigArea& area, launcher::ReceiverProfile& r) {
    // The backend is read from the receiver's saved values, and whatever is neither RX-888 nor
    // RTL-SDR gets the SDRplay controls. The order below matters: controls first, then the antenna
    // list and notch texts for the model, and the values last.
    const auto backend = launcher::backend_of(r.values);
    bool rx888 = backend == BackendType::rx888, rtl = backend == BackendType::rtl_sdr;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "card");
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "compact");
    gtk_widget_set_size_request(box, 380, -1);
    std::string caption = launcher::receiver_name(r);
    // The panel is optional. Without it the card gets a plain title; with it the panel fills the
    // box it is given, and level_boxes keeps that box under the serial.
    if (area.level_panel) {
        // The level panel heads the card: title, overload badge, meter and, on SDRplay cards, the
        // gains.
        GtkWidget* levels = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_box_pack_start(GTK_BOX(box), levels, FALSE, FALSE, 0);
        area.level_boxes[r.serial] = levels;
        area.level_panel(levels, r.serial, r.model + " \u00b7 " + r.serial, rx888 || rtl);
    } else {
        gtk_box_pack_start(GTK_BOX(box), label(caption, "section"), FALSE, FALSE, 0);
    }
    GtkWidget* card_note = label("", "small");
    gtk_widget_set_no_show_all(card_note, TRUE);
    gtk_box_pack_start(GTK_BOX(box), card_note, FALSE, FALSE, 0);
    area.card_notes[r.serial] = card_note;
    // Creates the receiver's entry, which is why rtl_card, rx888_card and card_set already work
    // further down. The reference stays valid when other receivers are added, because map entries
    // do not move.
    auto& controls = area.receiver_widgets[r.serial];
    CardBuilder builder{&area, new_grid(box, rtl || rx888 ? 14 : 12), controls};
    if (rx888)
        rx888_controls(builder);
    else if (rtl)
        rtl_controls(builder, r.model);
    else
        sdrplay_controls(builder, true);
    // The calibrate button goes at the right end of the ppm heading. Both the hook and its result
    // may be missing: without receiver_extra, or when it returns null, the heading stays as it is
    // and no button is recorded.
    if (!rtl && controls.count("ppm")) {
        auto* heading = static_cast<GtkWidget*>(
            g_object_get_data(G_OBJECT(controls["ppm"]), "setting-heading"));
        if (GtkWidget* calibrate =
                heading && area.receiver_extra ? area.receiver_extra(r.serial) : nullptr) {
            gtk_box_pack_end(GTK_BOX(heading), calibrate, FALSE, FALSE, 0);
            area.calibrate_buttons[r.serial] = calibrate;
        }
    }
    // Done before the values are filled in. If the saved antenna is not among the model's,
    // card_set finds no such row and adds it, so the saved choice is still shown.
    if (!rx888 && !rtl) {
        configure_antenna(controls["antenna"], r.model);
        adjust_notches(controls, r.model);
    }
    if (GtkWidget* centre =
            controls.count("center-frequency") ? controls["center-frequency"] : nullptr)
        connect_centre(area, centre, r.serial);
    launcher::Values values = starting_values(area, r, rx888, rtl, caption);
    // Walks the controls, not the values, so values without a control on this card are passed
    // over, and a control without a value keeps the state it was built with.
    for (auto& [key, control] : controls)
        if (auto v = values.find(key); v != values.end()) area.card_set(r.serial, key, v->second);
    gtk_container_add(GTK_CONTAINER(area.receiver_flow), box);
    // Has to follow the add, as the box has no parent before that. Keyboard focus then skips the
    // wrapper and goes straight to the controls in the card.
    gtk_widget_set_can_focus(gtk_widget_get_parent(box), FALSE);
}

}  // namespace

// Throws away the rows and cards and makes them anew from receivers. Rows are made at once; cards
// too, unless cards_later is set, in which case their serials are queued and make_next_card builds
// one per idle turn. The guard keeps the filling of controls from being reported as changes by the
// user.
void ConfigArea::rebuild_receivers() {
    Applying guard(applying);
    // Comes first, so that an idle step left from an earlier rebuild cannot add cards from the old
    // queue to the new page.
    stop_card_steps();
    destroy_children(receiver_select_box);
    destroy_children(receiver_flow);
    // These maps hold bare widget pointers, and the widgets were destroyed just above. A new map
    // of row or card widgets must be cleared here too, or refresh_cards and its like would touch
    // freed memory.
    receiver_ticks.clear();
    receiver_widgets.clear();
    spot_ticks.clear();
    share_ticks.clear();
    remove_buttons.clear();
    calibrate_buttons.clear();
    receiver_notes.clear();
    card_notes.clear();
    level_boxes.clear();
    if (drop_level_panels) drop_level_panels();
    int n = 0;
    for (auto& r : receivers) {
        add_receiver_row(*this, r, ++n);
        // Without a card page only the rows are made; the queue then stays empty and the waiting
        // callbacks run at the end of this call.
        if (!receiver_flow) continue;
        if (cards_later)
            cards_to_make_.push_back(r.serial);
        else
            add_receiver_card(*this, r);
    }
    gtk_widget_show_all(receiver_select_box);
    if (receiver_flow) gtk_widget_show_all(receiver_flow);
    // Nothing is left to build, so those who asked through after_cards are served now. They still
    // run under this method's guard, with applying set.
    if (cards_to_make_.empty()) {
        run_after_cards();
        return;
    }
    // The weak pointer sets card_flow_ to null when the page is destroyed, which is how a step
    // that comes later notices that there is nowhere to put its card.
    card_flow_ = receiver_flow;
    g_object_add_weak_pointer(G_OBJECT(card_flow_), reinterpret_cast<gpointer*>(&card_flow_));
    // Idle steps run when no more urgent events wait, so the window can draw and answer between
    // two cards. The id is kept so that stop_card_steps can cancel the source.
    card_step_ = g_idle_add(make_next_card, this);
}

// Replaces the text of one row in place, without the cost of a rebuild and without losing focus or
// card contents. The number is the position in receivers plus 1, the same count rebuild_receivers
// gives. A serial without a row changes nothing.
void ConfigArea::relabel_receiver(const std::string& serial) {
    const auto tick = receiver_ticks.find(serial);
    if (tick == receiver_ticks.end()) return;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (receivers[i].serial != serial) continue;
        const std::string text = receiver_row_text(*this, receivers[i], static_cast<int>(i) + 1);
        gtk_label_set_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(tick->second))), text.c_str());
        gtk_widget_set_tooltip_text(tick->second, text.c_str());
        return;
    }
}

// Runs then at once if no cards are waiting, otherwise when the last one is done. It is queued
// first in either case, so callbacks run in the order they were handed in.
void ConfigArea::after_cards(std::function<void()> then) {
    after_cards_.push_back(std::move(then));
    if (!cards_pending()) run_after_cards();
}

void ConfigArea::run_after_cards() {
    // Taken first: one of them may rebuild the cards and queue more.
    auto waiting = std::exchange(after_cards_, {});
    for (auto& then : waiting) then();
}

// Brings the stepwise building back to its idle state and may be called when nothing is running.
// after_cards_ is left alone on purpose of order: callbacks waiting for cancelled cards run after
// the rebuild that replaces them.
void ConfigArea::stop_card_steps() {
    if (card_step_) g_source_remove(card_step_);
    card_step_ = 0;
    cards_to_make_.clear();
    // A non-null pointer means the flow still exists, so the weak pointer can be taken off; after
    // its destruction GLib has already cleared both.
    if (card_flow_)
        g_object_remove_weak_pointer(G_OBJECT(card_flow_),
                                     reinterpret_cast<gpointer*>(&card_flow_));
    card_flow_ = nullptr;
}

// Builds one card per call and is called again until the queue is empty. With two receivers
// queued, the first call makes the first card, the second call the second, and a third one reports
// the end and removes the source.
gboolean ConfigArea::make_next_card(gpointer data) {
    auto* area = static_cast<ConfigArea*>(data);
    if (!area->card_flow_) {  // the page went with its window
        area->card_step_ = 0;
        area->stop_card_steps();
        // The callbacks are dropped, not run, because the cards they waited for will not come.
        area->after_cards_.clear();
        return G_SOURCE_REMOVE;
    }
    if (area->cards_to_make_.empty()) {
        // A turn of its own after the last card: the refresh and the card's frame apart.
        area->card_step_ = 0;
        // card_step_ is zeroed just before this, so the call does not remove the source that is
        // running now; returning G_SOURCE_REMOVE does that. It still has to run, to take the weak
        // pointer off.
        area->stop_card_steps();
        if (area->cards_built) area->cards_built();
        area->run_after_cards();
        return G_SOURCE_REMOVE;
    }
    // The serial leaves the queue before its card is built, so a card that throws is reported once
    // and not tried again in each turn.
    std::string serial = area->cards_to_make_.front();
    area->cards_to_make_.erase(area->cards_to_make_.begin());
    try {
        Applying guard(area->applying);
        // The profile is looked up by serial at this point, since receivers may have changed after
        // the queue was made; a receiver that has gone simply gets no card.
        for (auto& r : area->receivers)
            if (r.serial == serial) add_receiver_card(*area, r);
        gtk_widget_show_all(area->receiver_flow);
    } catch (const std::exception&) {
        if (area->log)
            area->log(
                serial +
                ": its settings card could not be shown; press Refresh receivers to try again.");
    }
    // Also reached after a failed card, so one bad receiver does not keep the others from getting
    // theirs.
    return G_SOURCE_CONTINUE;
}

// Sets which controls can be used, from each card's ticks, the model and whether the receiver
// runs. Values are not touched. owned says whether a receiver is running, and busy matters only
// for the Remove buttons.
void ConfigArea::refresh_cards(const std::function<bool(const std::string&)>& owned, bool busy) {
    Applying guard(applying);
    for (auto& [serial, controls] : receiver_widgets) {
        // Holds an entry for each key of the card, false for controls that are not ticks, so the
        // rules can ask for a tick by name.
        std::map<std::string, bool> ticks;
        for (auto& [key, control] : controls)
            ticks[key] = GTK_IS_TOGGLE_BUTTON(control) &&
                         gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control));
        std::string model;
        for (auto& r : receivers)
            if (r.serial == serial) model = r.model;
        bool running = owned(serial);
        auto sensitive = receiver_config::card_sensitivity(ticks, model, running);
        for (auto& [key, control] : controls) {
            gtk_widget_set_sensitive(control, sensitive[key]);
            // The slider is a widget of its own beside the number field; left out here, it could
            // still be dragged and would change a greyed number.
            if (auto* s =
                    static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(control), "setting-slider")))
                gtk_widget_set_sensitive(s, sensitive[key]);
        }
    }
    // A running receiver cannot be removed, whatever busy says. The tooltip is set in both
    // branches because the button lives on while its receiver starts and stops.
    for (auto& [serial, button] : remove_buttons) {
        if (owned(serial)) {
            gtk_widget_set_sensitive(button, FALSE);
            gtk_widget_set_tooltip_text(button, "Stop this receiver before removing it.");
        } else {
            gtk_widget_set_sensitive(button, !busy);
            gtk_widget_set_tooltip_text(
                button,
                "Take this receiver out of the session. Its settings are kept and "
                "return if it is listed again.");
        }
    }
}

}  // namespace config_gui
