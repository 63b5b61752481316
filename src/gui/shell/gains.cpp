// The gain rows of the receiver cards' level panels: RF and IF sliders and the AGC tick over
// the card's own "lna-state", "gain-reduction" and "agc" controls, and the RTL-SDR tuner gain note.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include "engine/core/band_presets.hpp"
#include "engine/radio/sdrplay/rf_gain.hpp"
#include "gui/shell/app.hpp"
#include "gui/telemetry/model/telemetry.hpp"

namespace {

// Formats with the classic locale, so the decimal mark stays a point and no digit grouping appears
// whatever locale the desktop runs in: fixed(7.1, 6) gives "7.100000". Labels and the change
// signature in refresh_gain_controls both use it.
std::string fixed(double v, int digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << v;
    return out.str();
}

// Reads a card control as text, whichever kind of widget it is. The spin button test has to come
// before the entry test, because in GTK 3 a spin button is also an entry and would otherwise
// return its raw, locale-formatted text. A null widget, an unknown kind or a combo with no active
// id gives an empty string.
std::string control_value(GtkWidget* w) {
    if (GTK_IS_TOGGLE_BUTTON(w)) return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "1" : "0";
    if (GTK_IS_SPIN_BUTTON(w)) return fixed(gtk_spin_button_get_value(GTK_SPIN_BUTTON(w)), 6);
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    if (GTK_IS_COMBO_BOX(w)) {
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(w));
        return id ? id : "";
    }
    return "";
}

// A missing map, a missing key and a control that isn't a toggle all read as unticked, so callers
// needn't check whether the card has the control.
bool ticked(const std::map<std::string, GtkWidget*>* controls, const char* key) {
    if (!controls) return false;
    auto it = controls->find(key);
    return it != controls->end() && GTK_IS_TOGGLE_BUTTON(it->second) &&
           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(it->second));
}

GtkWidget* control(std::map<std::string, GtkWidget*>* controls, const char* key) {
    if (!controls) return nullptr;
    auto it = controls->find(key);
    return it == controls->end() ? nullptr : it->second;
}

// Takes the reduction as a positive number and writes it with a true minus sign: 42 becomes "−42
// dB".
std::string minus_db(double reduction) { return "\u2212" + fixed(reduction, 0) + " dB"; }

}  // namespace

void App::embed_level_panel(GtkWidget* box, const std::string& serial, const std::string& title, bool hide_gains) {
    auto* panel = meters.embed(box, serial, title, hide_gains);
    std::string key = serial;
    // The callback holds the serial and looks the panel up again on each call, so a signal that
    // arrives after the panel has left the map does nothing.
    panel->gain_changed = [this, key](GtkWidget* w) {
        auto it = meters.panels.find(key);
        if (it != meters.panels.end()) card_gain_changed(*it->second, w);
    };
}

// Copies a move of a panel slider or tick into the matching card control, then hands that
// control's key on as a live change. It returns early while refresh_gain_controls is moving the
// sliders itself (panel.updating) or while card controls are being filled in by code
// (config.applying); without this, a refresh would come back as a user edit.
void App::card_gain_changed(telemetry_gui::LevelPanel& panel, GtkWidget* widget) {
    auto found = config.receiver_widgets.find(panel.key);
    if (panel.updating || config.applying || found == config.receiver_widgets.end()) return;
    auto* controls = &found->second;
    GtkWidget* changed = nullptr;
    // Held up while the card control is set, since setting it emits that control's own change
    // signal. It comes down again before live_sdr_changed runs.
    config.applying = true;
    if (widget == panel.rf_scale) {
        if (GtkWidget* lna = control(controls, "lna-state")) {
            // The slider position is an index into rf_states, not a state number. The bounds check
            // matters because the slider spans at least 0 to 1 even when rf_states is empty.
            const long p = std::lround(gtk_range_get_value(GTK_RANGE(panel.rf_scale)));
            if (p >= 0 && p < static_cast<long>(panel.rf_states.size())) {
                gtk_combo_box_set_active_id(GTK_COMBO_BOX(lna),
                                            std::to_string(panel.rf_states[static_cast<std::size_t>(p)].first).c_str());
                changed = lna;
            }
        }
    } else if (widget == panel.if_scale) {
        GtkWidget* reduction = control(controls, "gain-reduction");
        // With AGC ticked the IF slider only displays, so a move is dropped and the card's manual
        // value stays as it was.
        if (reduction && !ticked(controls, "agc")) {
            // The slider runs in negative dB and the card stores a positive reduction: a slider at
            // -42.4 rounds to -42 and is stored as 42.
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(reduction),
                                      -static_cast<double>(std::lround(gtk_range_get_value(GTK_RANGE(panel.if_scale)))));
            changed = reduction;
        }
    } else if (widget == panel.agc_check) {
        if (GtkWidget* agc = control(controls, "agc")) {
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(agc),
                                         gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(panel.agc_check)));
            changed = agc;
        }
    }
    config.applying = false;
    if (!changed) return;
    std::string key;
    for (auto& [k, w] : *controls)
        if (w == changed) key = k;
    const std::string serial = panel.key;  // the refresh below may rebuild nothing, but stay safe
    live_sdr_changed(serial, key);
    meters.refresh("");
    autosave_session();
    // A drag sends many changes, so a non-zero gain_timer means an update is already queued and no
    // second one is added. The id is cleared before update() runs, which lets a change made during
    // the update queue another.
    if (!gain_timer)
        gain_timer = g_idle_add(+[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            app->gain_timer = 0;
            app->update();
            return G_SOURCE_REMOVE;
        }, this);
}

// Brings the panel's sliders, tick and labels in line with the card, the planned launch and the
// reported gain. Everything the display depends on is first joined into a signature, and the
// widgets are touched only when it differs from the last one. A new input to the display must also
// be added to the signature, or changes to it won't show.
void App::refresh_gain_controls(telemetry_gui::LevelPanel& panel) {
    auto found = config.receiver_widgets.find(panel.key);
    auto* controls = found == config.receiver_widgets.end() ? nullptr : &found->second;
    const bool owned = sdr_owned(panel.key);
    const auto now = telemetry_gui::monotonic_us();
    auto at = meters.levels_at.find(panel.key);
    // The times are in microseconds, so a level counts as recent for up to five seconds.
    const bool recent = at != meters.levels_at.end() && now - at->second <= 5000000;
    auto snap = meters.snapshots.find(panel.key);
    std::string sig = owned ? "1" : "0";
    for (const char* k : {"agc", "gain-reduction", "lna-state", "antenna"})
        if (GtkWidget* w = control(controls, k)) sig += "|" + control_value(w);
    sig += recent ? "|1" : "|0";
    if (snap != meters.snapshots.end())
        sig += "|" + snap->second.if_gain.state + "|" + std::to_string(snap->second.if_gain.reduction);
    bool pending = false;
    if (auto live = config.live_sdr.find(panel.key); live != config.live_sdr.end()) {
        // True while a gain change is being sent or waits in the queue, when the reported
        // reduction may still be the old one.
        pending = live->second.gain_in_flight || live->second.queued_keys.count("gain-reduction");
        sig += pending ? "|1" : "|0";
    }
    const launcher::ReceiverLaunch* plan = nullptr;
    for (const auto& l : supervision.planned)
        if (l.serial == panel.key) {
            // The first planned launch for this serial supplies the model and frequency, though
            // every match goes into the signature.
            if (!plan) plan = &l;
            sig += "|" + l.model + "|" + fixed(::receiver_rf_frequency(l.options), 6);
        }
    if (sig == panel.signature) return;
    panel.signature = sig;
    // Raised until the end of the method, so the signals from the setters below are ignored by
    // card_gain_changed.
    panel.updating = true;

    const bool agc = ticked(controls, "agc");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(panel.agc_check), controls && agc);
    gtk_widget_set_sensitive(panel.agc_check, control(controls, "agc") != nullptr);

    panel.rf_states.clear();
    gtk_scale_clear_marks(GTK_SCALE(panel.rf_scale));
    GtkWidget* lna = control(controls, "lna-state");
    if (controls && plan && lna) {
        GtkWidget* antenna = control(controls, "antenna");
        auto table = launcher::rf_gain_reductions(plan->model, ::receiver_rf_frequency(plan->options),
                                                  antenna ? control_value(antenna) : std::string());
        if (table) {
            for (std::size_t i = 0; i < table->size(); ++i)
                panel.rf_states.emplace_back(static_cast<int>(i), (*table)[i]);
            // Largest reduction first, so the right end of the slider is the highest gain.
            // Reductions of 0, 6, 12 and 18 for states 0 to 3 put state 3 at position 0 and state
            // 0 at position 3. The stable sort keeps states with equal reductions in number order.
            std::stable_sort(panel.rf_states.begin(), panel.rf_states.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
        }
        for (std::size_t i = 0; i < panel.rf_states.size(); ++i)
            gtk_scale_add_mark(GTK_SCALE(panel.rf_scale), static_cast<double>(i), GTK_POS_BOTTOM, nullptr);
    }
    const std::size_t n = panel.rf_states.size();
    // The upper end is at least 1 so the range always has a width: four states give 0 to 3, while
    // none or one gives 0 to 1 with the slider disabled.
    gtk_range_set_range(GTK_RANGE(panel.rf_scale), 0, std::max<double>(n ? n - 1.0 : 0, 1));
    gtk_widget_set_sensitive(panel.rf_scale, n >= 2);
    // A saved state the mapping lacks keeps the raw selector, the only way to repair it.
    const std::string saved_state = lna ? control_value(lna) : std::string();
    const bool mapped = std::any_of(panel.rf_states.begin(), panel.rf_states.end(),
                                    [&](const auto& s) { return std::to_string(s.first) == saved_state; });
    if (lna) {
        GtkWidget* row = gtk_widget_get_parent(lna);
        if (n && mapped) {
            // The no-show-all flag keeps a later show_all on a parent from bringing the hidden row
            // back. In the other branch it has to be cleared first, or show_all would skip the
            // row.
            gtk_widget_set_no_show_all(row, TRUE);
            gtk_widget_hide(row);
        } else {
            gtk_widget_set_no_show_all(row, FALSE);
            gtk_widget_show_all(row);
        }
    }
    std::string rf_text = "\u2014";
    const std::string current = lna ? control_value(lna) : std::string();
    for (std::size_t i = 0; i < n; ++i)
        if (std::to_string(panel.rf_states[i].first) == current) {
            gtk_range_set_value(GTK_RANGE(panel.rf_scale), static_cast<double>(i));
            rf_text = panel.rf_states[i].second == 0 ? "Max" : minus_db(panel.rf_states[i].second);
            break;
        }
    gtk_label_set_text(GTK_LABEL(panel.rf_value), rf_text.c_str());

    // Set before the value, because GTK clamps a value to the current range. Under AGC the range
    // reaches 0, so a reported reduction of 12 shows at -12; the manual range would stop it at
    // -20.
    gtk_range_set_range(GTK_RANGE(panel.if_scale), -59, agc ? 0 : -20);
    GtkWidget* reduction = control(controls, "gain-reduction");
    const bool fresh = owned && snap != meters.snapshots.end() && snap->second.if_gain.state == "ready" && recent;
    // The reported reduction is preferred, except in manual mode with a change pending: then the
    // card's own value is shown, so the slider doesn't jump back to the old setting. Under AGC
    // without a fresh report there is no figure to show, only a dash.
    if (fresh && (agc || !pending)) {
        gtk_range_set_value(GTK_RANGE(panel.if_scale), -static_cast<double>(snap->second.if_gain.reduction));
        gtk_label_set_text(GTK_LABEL(panel.if_value), minus_db(snap->second.if_gain.reduction).c_str());
    } else if (!agc && reduction) {
        const double v = gtk_spin_button_get_value(GTK_SPIN_BUTTON(reduction));
        gtk_range_set_value(GTK_RANGE(panel.if_scale), -v);
        gtk_label_set_text(GTK_LABEL(panel.if_value), minus_db(v).c_str());
    } else {
        gtk_label_set_text(GTK_LABEL(panel.if_value), "\u2014");
    }
    gtk_widget_set_sensitive(panel.if_scale, !agc && reduction);
    panel.updating = false;
}

bool App::rtl_direct_sampling(const std::string& serial) const {
    auto found = config.receiver_widgets.find(serial);
    if (found == config.receiver_widgets.end()) return false;
    // A running engine samples as it was started; otherwise the card's choice, and under
    // Automatic what the planner chose.
    if (sdr_owned(serial))
        for (const auto& l : supervision.launches)
            if (l.serial == serial) return l.options.direct_sampling != 0;
    auto ds = found->second.find("direct-sampling");
    const std::string mode = ds == found->second.end() ? std::string() : control_value(ds->second);
    // An explicit choice decides by itself: "q" and "i" mean direct sampling, and any other text
    // or a missing selector means not. Only "auto" goes on to the planned launch.
    if (mode != "auto") return mode == "q" || mode == "i";
    for (const auto& l : supervision.planned)
        if (l.serial == serial) return l.options.direct_sampling != 0;
    return false;
}

std::string App::rtl_overload_advice(const std::string& serial) const {
    auto found = config.receiver_widgets.find(serial);
    const auto* controls = found == config.receiver_widgets.end() ? nullptr : &found->second;
    return telemetry::rtl_overload_advice(rtl_direct_sampling(serial), ticked(controls, "agc"));
}

void App::refresh_rtl_gain(const std::string& serial) {
    auto found = config.receiver_widgets.find(serial);
    if (found == config.receiver_widgets.end()) return;
    auto* controls = &found->second;
    GtkWidget* gain = control(controls, "rtl-gain");
    if (!gain) return;
    const bool owned = sdr_owned(serial);
    const bool direct = rtl_direct_sampling(serial);
    const bool agc = ticked(controls, "agc");
    // This method only disables the controls and never enables them again, so their sensitivity
    // must be restored elsewhere once direct sampling or AGC is off.
    if (direct || agc) gtk_widget_set_sensitive(gain, FALSE);
    if (direct)
        if (GtkWidget* a = control(controls, "agc")) gtk_widget_set_sensitive(a, FALSE);
    // The note label is attached to the gain control as object data. A control without one still
    // gets its sensitivity set above.
    auto* note = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(gain), "gain-note"));
    if (!note) return;
    std::string text;
    // Direct sampling is tested first, so it wins over a ticked AGC. With neither, the text is
    // cleared and the note hidden.
    if (direct) {
        text = "Direct sampling (HF): the dongle's tuner is off, so there is no gain to set; the antenna goes straight "
               "to its converter. If RF ! shows, put an attenuator in front of the dongle.";
    } else if (agc) {
        text = "Tuner AGC sets the gain";
        auto snap = meters.snapshots.find(serial);
        if (owned && snap != meters.snapshots.end() && snap->second.tuner.state == "ready")
            text += ": " + fixed(snap->second.tuner.gain, 1) + " dB now";
        text += ". Untick it to set Tuner gain yourself.";
    }
    gtk_label_set_text(GTK_LABEL(note), text.c_str());
    gtk_widget_set_visible(note, direct || agc);
}

// Rebuilds the combo's list of RF states for a model, frequency and antenna while keeping the
// selected state. Ids are state numbers and labels are reductions, so the selection survives a
// change of table even when its label changes.
void App::refresh_rf_gain(bool rx888, const std::string& model, double rf_hz, GtkWidget* combo,
                          const std::string& antenna) {
    if (rx888 || !combo) return;
    const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    // No active id, or one that isn't a number, falls back to state 0.
    int current = 0;
    if (id) {
        try {
            current = std::stoi(id);
        } catch (const std::exception&) {
        }
    }
    using Choices = std::vector<std::pair<std::string, std::string>>;
    Choices choices;
    auto table = launcher::rf_gain_reductions(model, rf_hz, antenna);
    if (table) {
        const int n = static_cast<int>(table->size());
        std::vector<int> order(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
        // Smallest reduction first, so maximum gain heads the list; this is the reverse of the
        // panel slider's order.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return (*table)[static_cast<std::size_t>(a)] < (*table)[static_cast<std::size_t>(b)];
        });
        for (int i : order) {
            const int r = (*table)[static_cast<std::size_t>(i)];
            std::string label = r == 0 ? "Maximum" : minus_db(r);
            // Equal reductions would give identical labels, so the state number is added: with
            // reductions 0, 6, 6 the last two read "−6 dB (state 1)" and "−6 dB (state 2)".
            if (std::count(table->begin(), table->end(), r) > 1) label += " (state " + std::to_string(i) + ")";
            choices.emplace_back(std::to_string(i), label);
        }
        // A selected state outside the table keeps an entry of its own, otherwise set_active_id
        // below would find no match and the selection would be lost. With ten states, a saved 12
        // is listed as "State 12 (unavailable)".
        if (current < 0 || current >= n)
            choices.emplace_back(std::to_string(current), "State " + std::to_string(current) + " (unavailable)");
        const std::string tip = "Reduction from maximum RF gain for " + model + " at " + fixed(rf_hz / 1e6, 6) +
                                " MHz. Applies to the whole capture; separate from IF and audio gain.";
        telemetry_gui::set_tooltip(combo, tip);
    } else {
        choices.emplace_back("0", "Maximum");
        for (int i = 1; i <= 27; ++i) choices.emplace_back(std::to_string(i), "State " + std::to_string(i) + " (unknown)");
        if (current < 0 || current > 27) choices.emplace_back(std::to_string(current), "State " + std::to_string(current) + " (unknown)");
        gtk_widget_set_tooltip_text(combo, "dB mapping is unknown. Select a receiver and, for RSP2/RSPduo, an explicit "
                                           "antenna. RSPdx HDR status below 2 MHz is unknown. State numbers are "
                                           "preserved.");
    }
    // An unchanged list is left alone, which avoids clearing and refilling the combo on every
    // call. The tooltip is set before this check because the frequency it quotes can change while
    // the choices stay the same.
    if (auto* old = static_cast<Choices*>(g_object_get_data(G_OBJECT(combo), "rf-gain-choices")); old && *old == choices)
        return;
    // The earlier value is put back rather than set to false, so a caller that already holds the
    // flag keeps it.
    const bool was = config.applying;
    config.applying = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
    for (const auto& [cid, label] : choices)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), cid.c_str(), label.c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), std::to_string(current).c_str());
    config.applying = was;
    // The combo owns this copy: GLib calls the deleter when the data is replaced or the combo is
    // destroyed.
    g_object_set_data_full(G_OBJECT(combo), "rf-gain-choices", new Choices(std::move(choices)),
                           +[](gpointer d) { delete static_cast<Choices*>(d); });
}
