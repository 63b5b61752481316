/*
 * Ties the setting controls, the band table and the level panels to one session and shows what the
 * planner makes of it. A user's change arrives at config_.changed, which fires `changed` and then
 * saves; `changed` is connected to refresh(), which plans the session again and rewrites notices,
 * ticks, notes and gain lists from the result. The receivers and band assignments in config_ are
 * what gets planned, while the cards and the table's model hold copies that rebuild_receivers
 * brings back in line. config_.applying is raised while code moves controls, so those moves are
 * not taken for the user's. The page widgets must exist before wire_table runs, and show_plan must
 * run before the gain refreshes, which read the planned_ it stores.
 */
#include "gui/config/receiver_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <optional>
#include <set>
#include <sstream>

#include "engine/core/band_presets.hpp"
#include "engine/core/signal.hpp"
#include "engine/radio/sdrplay/rf_gain.hpp"
#include "gui/modes_model/known_cost.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/owner_programs.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/update_check.hpp"
#include "gui/telemetry/model/telemetry.hpp"
#include "platform/text.hpp"

namespace config_gui {

namespace {

// A hidden button keeps its old label, tooltip and sensitivity, since nobody sees them; they are
// written again the next time it is shown. An empty tooltip is passed as null, which removes the
// tooltip in GTK.
void show_fix(GtkWidget* button, const receiver_config::FixButton& shown) {
    gtk_widget_set_visible(button, shown.visible);
    if (!shown.visible) return;
    support_gui::set_button_label(GTK_BUTTON(button), shown.label.c_str());
    gtk_widget_set_sensitive(button, shown.sensitive);
    gtk_widget_set_tooltip_text(button, shown.tooltip.empty() ? nullptr : shown.tooltip.c_str());
}

// Empty text hides the label, so a notice without content takes no room on the page.
void show_text(GtkWidget* label, const std::string& text) {
    support_gui::set_label_text(GTK_LABEL(label), text.c_str());
    gtk_widget_set_visible(label, !text.empty());
}

// The decode channels of launches as (mode, dial) pairs: what a retune would change.
std::set<std::pair<int, std::string>> channel_identities(
    const std::vector<launcher::ReceiverLaunch>& launches) {
    // Being a set, it ignores order and duplicates: moving a channel from one receiver to another
    // leaves the result equal. Dials are compared as text in MHz with six decimals, that is to 1
    // Hz, so tiny differences between doubles do not count; 14074000 Hz becomes "14.074000".
    std::set<std::pair<int, std::string>> ids;
    char dial[48];
    for (const auto& l : launches)
        for (const auto& c : l.options.decoder_channels) {
            std::snprintf(dial, sizeof dial, "%.6f", c.dial / 1e6);
            ids.insert({static_cast<int>(c.mode), dial});
        }
    return ids;
}

using platform::fixed;

// Gives a control's state as text for comparing and for panel signatures. Ticks read "1" or "0"
// here, while config_.get answers "true" for a tick, so the two must not be mixed.
std::string control_value(GtkWidget* w) {
    if (GTK_IS_TOGGLE_BUTTON(w))
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "1" : "0";
    // This test must come before the entry test: a GtkSpinButton is also a GtkEntry, and the entry
    // branch would return the typed text instead of the value.
    if (GTK_IS_SPIN_BUTTON(w)) return fixed(gtk_spin_button_get_value(GTK_SPIN_BUTTON(w)), 6);
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    if (GTK_IS_COMBO_BOX(w)) {
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(w));
        return id ? id : "";
    }
    return "";
}

// A missing card, a missing key and a control that is no toggle all read as not ticked, so callers
// need no check of their own before asking.
bool ticked(const std::map<std::string, GtkWidget*>* controls, const char* key) {
    if (!controls) return false;
    auto it = controls->find(key);
    return it != controls->end() && GTK_IS_TOGGLE_BUTTON(it->second) &&
           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(it->second));
}

// Looks up without inserting, unlike operator[], so asking for a key a card lacks leaves no null
// entry behind in the card's map. Null stands for both a missing card and a missing key.
GtkWidget* control(std::map<std::string, GtkWidget*>* controls, const char* key) {
    if (!controls) return nullptr;
    auto it = controls->find(key);
    return it == controls->end() ? nullptr : it->second;
}

// Takes the reduction as a positive number and puts the minus sign in front itself: 24 gives "−24
// dB". Zero would read as "−0 dB", which is why the RF gain callers word that case separately.
std::string minus_db(double reduction) {
    return "\u2212" + fixed(reduction, 0) + " dB";
}

}  // namespace

ReceiverPages::ReceiverPages(const support_gui::DesktopSlot& desktop, telemetry_gui::Meters& meters)
    : desktop_(desktop), meters_(meters) {
    // The pages show what they hold again whenever it changes.
    changed.connect([this] { refresh(); });
}

// The queued idle callback holds a bare pointer to this object, so it has to be taken off the main
// loop here. Dropping alive_ makes the weak tokens held by open confirmation questions expire, so
// an answer given later does nothing.
ReceiverPages::~ReceiverPages() {
    alive_.reset();
    if (gain_idle_) g_source_remove(gain_idle_);
}

// The hooks are set before the page is built, so a control made during the build finds them in
// place.
void ReceiverPages::build_modes_page(GtkWidget* page) {
    // A user's change refreshes what shows the session and saves it a moment later.
    config_.changed = [this] {
        guarded("setting change", [this] {
            changed();
            links.autosave();
        });
    };
    config_.availability = [this](const launcher::ReceiverProfile& r) {
        return links.availability(r);
    };
    // Cards made after the rows: their controls join the plan, the notes and the meters.
    config_.cards_built = [this] { changed(); };
    config_.receiver_extra = [this](const std::string& serial) {
        return links.calibrate_button(serial);
    };
    config_.build_modes_page(page);
}

// wire_table uses reception_box and the two fix buttons without checking them, and they are null
// until the pages are built, so it cannot run earlier than this.
void ReceiverPages::build_sdr_page(GtkWidget* page) {
    config_.build_sdr_page(page);
    wire_table();
}

GtkWidget* ReceiverPages::build_settings_page(GtkWidget* page) {
    return config_.build_settings_page(page);
}

// about_link is null until config_ has made the ABOUT card, so the signal can be connected only
// after that call.
void ReceiverPages::finish_settings_page(GtkWidget* column) {
    config_.finish_settings_page(column, update_check::site(), update_check::download_page());
    // The site opens in the owner's browser, never from a sealed window.
    g_signal_connect(config_.about_link, "activate-link",
                     G_CALLBACK(+[](GtkLinkButton* link, gpointer d) -> gboolean {
                         // Returning TRUE ends the signal, which also keeps GTK's own link handler
                         // from opening anything.
                         if (!static_cast<ReceiverPages*>(d)->desktop_->opens_windows())
                             return TRUE;
                         std::string failure;
                         // What the browser cannot take the toolkit's own handler tries.
                         return owner_programs::open(gtk_link_button_get_uri(link), failure);
                     }),
                     this);
}

// Builds the band table, puts it at the top of the reception box and joins the hooks between the
// table, the cards and the session. The table is packed at the end and then moved to place 0,
// because the box may already hold other widgets.
void ReceiverPages::wire_table() {
    table_.veto = [this] { return config_.applying; };
    table_.busy = [this] { return links.busy && links.busy(); };
    GtkWidget* table = table_.build();
    gtk_box_pack_start(GTK_BOX(config_.reception_box), table, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(config_.reception_box), table, 0);
    // An empty band means there is no assignment to copy. Otherwise the table's model is the
    // source and band_assignments follows it: a band without a pin is erased rather than stored
    // empty, so a missing key stands for Automatic. The last step goes through config_.changed, so
    // a table edit refreshes and saves like a change of any other setting.
    table_.changed = [this](const std::string& band) {
        guarded("table change", [this, band] {
            if (!band.empty()) {
                std::string pinned = table_.model.assignment(band);
                if (pinned.empty())
                    config_.band_assignments.erase(band);
                else
                    config_.band_assignments[band] = pinned;
            }
            if (config_.changed) config_.changed();
        });
    };
    // The table's values enter the session here, at the moment they are asked for. The model is
    // told whether the custom frequency list is in use, as the table alone does not know which
    // channel source is chosen.
    config_.write_table = [this](launcher::Values& values) {
        table_.model.write(values, config_.custom_frequencies());
    };
    config_.card_changed = [this](const std::string& serial, const std::string& key) {
        guarded("card change", [&] { links.live_changed(serial, key); });
    };
    config_.level_panel = [this](GtkWidget* box, const std::string& serial,
                                 const std::string& title,
                                 bool hide) { embed_level_panel(box, serial, title, hide); };
    config_.drop_level_panels = [this] { meters_.drop_panels(); };
    config_.center_entered = [this](const std::string& serial) {
        guarded("capture centre", [&] { links.center_entered(serial); });
    };
    config_.log = [this](const std::string& text) { links.log(text); };
    config_.remove_receiver = [this](const std::string& serial) {
        guarded("remove receiver", [&] { remove_receiver(serial); });
    };
    g_signal_connect(config_.fix_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* pages = static_cast<ReceiverPages*>(d);
                         // The fix is copied before it is carried out. perform_fix changes a
                         // control or an assignment, that leads to refresh_plan, and refresh_plan
                         // resets fix_; a reference to the member would change its content while
                         // perform_fix still uses it.
                         receiver_config::Fix copy = pages->fix_;
                         guarded("fix", [pages, copy] { pages->perform_fix(copy); });
                     }),
                     this);
    g_signal_connect(config_.second_fix_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* pages = static_cast<ReceiverPages*>(d);
                         receiver_config::Fix copy = pages->second_fix_;
                         guarded("fix", [pages, copy] { pages->perform_fix(copy); });
                     }),
                     this);
}

// Loads the table's model from a profile. The fallback modes come from validating the profile's
// values, laid over the defaults, with "modes" taken out; if those values do not validate, FT8
// stands in and loading goes on.
void ReceiverPages::table_from_session(const launcher::SessionProfile& profile) {
    std::vector<DigitalMode> defaults{DigitalMode::FT8};
    try {
        launcher::Values check = launcher::defaults();
        for (auto& [key, value] : profile.values) check[key] = value;
        check.erase("modes");
        defaults = launcher::validate(check).modes;
    } catch (const std::exception&) {
    }
    table_.model.read(profile.values, defaults);
    // Goes over all columns, not just the assigned bands, so that a pin left from the previous
    // session is cleared where the new profile has none.
    for (const auto& band : modes::TableModel::columns()) {
        auto at = profile.assignments.find(band);
        table_.model.assign(band, at == profile.assignments.end() ? std::string() : at->second);
    }
    // The model is filled even before the table's widgets are built; only the redraw needs the
    // grid.
    if (table_.grid) {
        table_.refresh();
        table_.rebuild_all_choices();
    }
}

// The order matters: card edits are merged into the receivers, the rows and cards are made again
// from them, then the table's model gets the receivers and pins, then the menus are filled from
// the model, and `changed` refreshes the rest. The merge goes key by key, so a stored value
// without a control survives, and a receiver whose card is not made yet keeps all its values.
void ReceiverPages::rebuild_receivers() {
    // Edits made on the cards go into the receivers before their cards are made again.
    for (auto& r : config_.receivers)
        for (auto& [key, value] : config_.card_values(r.serial)) r.values[key] = value;
    config_.rebuild_receivers();
    table_.model.receivers.clear();
    for (auto& r : config_.receivers)
        table_.model.receivers.emplace_back(r.serial, launcher::receiver_name(r));
    // Here band_assignments is the source and the model the copy, the reverse of the table's own
    // change hook. A band without an entry is assigned empty, which shows as Automatic.
    for (const auto& band : modes::TableModel::columns()) {
        auto at = config_.band_assignments.find(band);
        table_.model.assign(band,
                            at == config_.band_assignments.end() ? std::string() : at->second);
    }
    if (table_.grid) table_.rebuild_all_choices();
    changed();
}

// Pins a band from code, with empty `serials` meaning Automatic. The model and band_assignments
// are changed together, because the next plan reads one and the menu shows the other. A band
// without a menu in the table is ignored.
void ReceiverPages::assign_band(const std::string& band, const std::string& serials) {
    if (!table_.choice_buttons.count(band)) return;
    table_.model.assign(band, serials);
    if (serials.empty())
        config_.band_assignments.erase(band);
    else
        config_.band_assignments[band] = serials;
    table_.rebuild_choices(band);
    // During a change made by code the caller does its own refresh and save; without this return a
    // half-applied session could be planned and stored.
    if (config_.applying) return;
    changed();
    links.autosave();
}

// Only asks the question; the removal itself happens in forget_receiver once the user confirms.
// The serial is captured by value, because the answer may come after the row that supplied it has
// been made again.
void ReceiverPages::remove_receiver(const std::string& serial) {
    bool listed = links.listed(serial).has_value();
    std::string question =
        "Remove receiver " + serial +
        " from this session?\n\nBands pinned to it return to Automatic. Its settings are kept: " +
        (listed ? "it is attached, so the next refresh lists it again, unticked, with the same "
                  "settings."
                : "when it is attached again it is listed with the same settings.");
    // The token is weak, so the open question does not keep anything alive. If the pages are
    // destroyed before the answer, the lock fails and the removal is skipped.
    desktop_->confirm(links.window(), question, [this, serial, token = std::weak_ptr<int>(alive_)] {
        if (token.lock()) guarded("remove receiver", [&] { forget_receiver(serial); });
    });
}

void ReceiverPages::forget_receiver(const std::string& serial) {
    // Checked again here, after the answer, since a run or a check may have begun while the
    // question was open.
    if (links.owned(serial) || links.busy() || links.checking()) return;
    // The card's last settings reach receivers.conf, so the receiver returns with them.
    links.remember_receivers(config_.session());
    links.journal(serial + ": removed from the session by the user; its settings are kept");
    std::erase_if(config_.receivers,
                  [&](const launcher::ReceiverProfile& r) { return r.serial == serial; });
    // A band pinned to two receivers keeps the other one; a band left with none loses its entry
    // and so returns to Automatic. erase gives the next iterator, which is why the loop header
    // does not advance it.
    for (auto it = config_.band_assignments.begin(); it != config_.band_assignments.end();) {
        launcher::drop_serial(it->second, serial);
        it = it->second.empty() ? config_.band_assignments.erase(it) : std::next(it);
    }
    // The serial has already left config_.receivers, so the merge in rebuild_receivers no longer
    // reads its card and nothing of it returns to the session.
    rebuild_receivers();
    links.autosave();
}

// The fix was worked out at the last refresh, so its target may have changed since. A card that is
// gone, a key the card lacks, or a receiver our engine now runs makes clearing a setting do
// nothing. The two "open" kinds just switch tabs and leave the session as it is.
void ReceiverPages::perform_fix(const receiver_config::Fix& f) {
    switch (f.kind) {
        case receiver_config::Fix::clear_setting: {
            auto card = config_.receiver_widgets.find(f.receiver);
            if (card == config_.receiver_widgets.end() || !card->second.count(f.key) ||
                links.owned(f.receiver))
                return;
            GtkWidget* control = card->second.at(f.key);
            // The control's own change handler records the change and refreshes.
            if (GTK_IS_COMBO_BOX(control))
                gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), "");
            else
                gtk_entry_set_text(GTK_ENTRY(control), "");
            break;
        }
        case receiver_config::Fix::automatic_band:
            assign_band(f.band, "");
            break;
        case receiver_config::Fix::open_sdr_config:
        case receiver_config::Fix::open_audio:
            links.show_tab(support_gui::tab_at(receiver_config::fix_page(f)));
            break;
        default:
            break;
    }
}

// Expects choices made with the missing receiver counted as present, as refresh_plan does;
// otherwise its capture would carry no bands to name. A serial that is not in the session is shown
// as the serial itself.
std::string ReceiverPages::missing_receiver_notice(const launcher::SessionProfile& session,
                                                   const launcher::BandChoices& choices,
                                                   const std::string& serial) const {
    std::string name = serial;
    for (const auto& r : session.receivers)
        if (r.serial == serial) name = launcher::receiver_name(r);
    // Tested first because a receiver held by another program needs a different remedy than one
    // that is unplugged.
    if (links.held_by_vellix(serial))
        return name + " is in use by Vellix. Free it in Vellix's settings, or untick it here.";
    std::vector<std::string> carried;
    for (const auto& c : choices.captures)
        if (c.serial == serial) carried = c.group_labels;
    // Joins the labels as prose and matches the verb: one label A gives "A has", two give "A and B
    // have", three give "A, B and C have". Without labels the whole sentence is left out.
    std::string waiting;
    for (std::size_t i = 0; i < carried.size(); ++i)
        waiting += (i == 0 ? "" : i + 1 == carried.size() ? " and " : ", ") + carried[i];
    if (!waiting.empty())
        waiting += (carried.size() == 1 ? " has" : " have") +
                   std::string(" no receiver until it is back. ");
    return name + " is not attached, or is busy. " + waiting +
           "Press Refresh receivers, or untick it.";
}

// Brings the pages in line with the settings: first what is visible and usable, then the station,
// then the plan. It does nothing while code is applying changes, which also stops it from entering
// itself through a control it moves.
void ReceiverPages::refresh() {
    if (config_.applying || !links.window()) return;
    config_.applying = true;
    // Clears the flag on each way out, a thrown exception included; a flag left set would silence
    // all later user changes. Plain false is right rather than a saved value, because the early
    // return above guarantees it was false on entry.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{config_.applying};
    bool decoder = config_.decoder();
    // The band table means nothing to a mode without decoders.
    gtk_widget_set_visible(config_.reception_box, decoder);
    gtk_widget_set_sensitive(config_.reception_box, decoder);
    gtk_widget_set_visible(config_.channel_source_box, decoder);
    gtk_widget_set_sensitive(config_.channel_source_box, decoder);
    gtk_widget_set_visible(config_.single_frequency_box, config_.get("mode") == "audio");
    const bool bands = !config_.custom_frequencies();
    // The custom list is shown in audio mode too if it is the chosen channel source, but greyed,
    // as its sensitivity also asks for a decoder mode.
    gtk_widget_set_visible(config_.frequencies_box, !bands);
    gtk_widget_set_sensitive(config_.frequencies_box, decoder && !bands);
    gtk_widget_set_sensitive(config_.station_card, decoder);
    // widgets.at throws for a key without a control, so these five controls, and the two below,
    // must be registered before the first refresh.
    for (const char* key :
         {"all-txt", "workers", "decode-depth", "decoder-timeout", "wspr-timeout"})
        gtk_widget_set_sensitive(config_.widgets.at(key), decoder);
    for (const char* key : {"wav", "sink"})
        gtk_widget_set_sensitive(config_.widgets.at(key), !decoder);
    refresh_station();
    refresh_plan();
}

// An invalid callsign or grid unticks both reporting services rather than just greying them, so
// the session saved next has them off. Entering a valid station again does not tick them back. The
// toggles are moved under refresh()'s applying flag, so they do not count as user changes.
void ReceiverPages::refresh_station() {
    bool decoder = config_.decoder();
    bool identity = launcher::reporting_station(config_.get("callsign"), config_.get("grid"));
    // Reporting needs a valid station: an invalid one turns it off.
    if (GtkWidget* psk =
            config_.widgets.count("pskreporter") ? config_.widgets.at("pskreporter") : nullptr) {
        gtk_widget_set_sensitive(psk, identity);
        if (!identity) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(psk), FALSE);
    }
    if (GtkWidget* wspr =
            config_.widgets.count("wsprnet") ? config_.widgets.at("wsprnet") : nullptr)
        if (!identity) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(wspr), FALSE);
    // Written after the toggles above, because it reads "pskreporter" back and must see a tick
    // that was just removed.
    support_gui::set_label_text(
        GTK_LABEL(config_.station_note),
        !decoder ? "PSK Reporter: off in audio mode."
        : identity
            ? (config_.get("pskreporter") == "true"
                   ? "PSK Reporter: enabled. Station identity is valid."
                   : "PSK Reporter: off. Station identity is valid.")
            : "PSK Reporter: off. Enter a valid callsign and a 4, 6 or 8 character grid to enable "
              "reporting.");
}

// Plans the session and spreads the outcome over the pages. It works on a copy: marking all
// receivers available here does not touch config_.receivers. With several ticked receivers
// missing, the last one in the list is the one named.
void ReceiverPages::refresh_plan() {
    launcher::SessionProfile session = config_.session();
    // A ticked receiver that is not attached is planned as if it were, so that the notice
    // can name the bands that wait for it.
    std::string missing;
    for (auto& r : session.receivers) {
        if (r.enabled && !r.available) missing = r.serial;
        r.available = true;
    }
    // These two tell fix_for whether the card control or the band menu that perform_fix would act
    // on is there.
    auto has_control = [this](const std::string& serial, const std::string& key) {
        auto card = config_.receiver_widgets.find(serial);
        return card != config_.receiver_widgets.end() && card->second.count(key) > 0;
    };
    auto has_menu = [this](const std::string& band) {
        return table_.choice_buttons.count(band) > 0;
    };
    std::vector<launcher::ReceiverLaunch> plan;
    std::string problem;
    bool planned = false;
    // Reset before planning, so the fix of an earlier problem cannot stay on the button once that
    // problem is gone.
    fix_ = {};
    try {
        plan = launcher::plan_receivers(session);
        // This handler must stay ahead of the general one: it alone carries the issue, receiver,
        // setting and band from which a fix can be derived. Other failures give just their text.
        planned = true;
    } catch (const launcher::PlanError& e) {
        problem = e.what();
        fix_ =
            receiver_config::fix_for(e.issue, e.receiver, e.setting, e.band, has_control, has_menu);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // With nothing ticked, the planner's own complaint would be beside the point, so this text
    // replaces it and its fix.
    if (std::none_of(session.receivers.begin(), session.receivers.end(),
                     [](const launcher::ReceiverProfile& r) { return r.enabled; })) {
        problem = "Tick a receiver to see which bands it can cover.";
        fix_ = {};
        missing.clear();
    }
    // While receivers run (here or under a followed service) the Live pages show what runs.
    const bool running = links.receiving() || links.following_journal();
    // Also stores the launches in planned_, which the gain refreshes further down read. After a
    // failed plan with nothing running this is an empty list.
    show_plan(running ? links.launches() : plan);
    // Must follow show_plan, which has just written the preview of the empty list into the same
    // label. `planned` is tested rather than an empty plan, as planning may succeed without any
    // launch.
    if (!running && !planned && config_.plan_preview)
        support_gui::set_label_text(GTK_LABEL(config_.plan_preview),
                                    "Select receivers and channels to preview the capture.");
    // One coverage lane per ticked receiver, numbered by its place in the list.
    std::vector<modes::Coverage> lanes;
    const auto& shown = running ? links.launches() : plan;
    for (std::size_t i = 0; i < session.receivers.size(); ++i) {
        const auto& r = session.receivers[i];
        if (!r.enabled) continue;
        // The number is the place in the whole list, unticked receivers included: with the first
        // and third of three ticked, the lanes are "1" and "3", matching the rows. A ticked
        // receiver without launches still gets a lane, just an empty one.
        modes::Coverage lane{r.serial, std::to_string(i + 1), launcher::receiver_name(r), {}};
        for (const auto& l : shown)
            if (l.serial == r.serial)
                lane.bands.insert(lane.bands.end(), l.bands.begin(), l.bands.end());
        lanes.push_back(std::move(lane));
    }
    table_.set_coverage(std::move(lanes));
    table_.show_known_cost(config_.custom_frequencies(), config_gui::pc_cores());

    launcher::BandChoices choices;
    bool band_mode = config_.decoder();
    // Keeps the mode as it was before band_choices could fail. The notes are switched off after a
    // failure, but the band menus stay usable, so that the user can change an assignment that may
    // be the cause.
    const bool menus = band_mode;
    try {
        choices = launcher::band_choices(session);
    } catch (const std::exception&) {
        band_mode = false;
    }
    show_band_ticks(session, choices, menus);
    // The missing receiver outranks a planning problem, and the fix goes with the text it belonged
    // to. The boot service notice is the weakest and appears when nothing else is wrong.
    if (!missing.empty() && !links.receiving()) {
        problem = missing_receiver_notice(session, choices, missing);
        fix_ = {};
    } else if (problem.empty() && links.boot_service_running()) {
        problem = boot_service_notice;
    }
    refresh_notes(session, choices, plan, band_mode, problem);
    // Has to come before refresh_gains: refresh_rtl_gain disables controls but never enables them,
    // so it relies on their sensitivity having been set anew here.
    config_.refresh_cards([this](const std::string& serial) { return links.owned(serial); },
                          links.busy() || links.checking());
    // Any problem text counts as a failure here, not just a failed plan. That costs at most one
    // more trial plan.
    refresh_gains(session, !problem.empty());
    meters_.refresh("");
}

// Fills the two notice lines with their buttons, then the note of each receiver's row and card.
// The first line is about the whole plan, the second about bands that cannot be added.
void ReceiverPages::refresh_notes(const launcher::SessionProfile& session,
                                  const launcher::BandChoices& choices,
                                  const std::vector<launcher::ReceiverLaunch>& plan, bool band_mode,
                                  const std::string& problem) {
    auto has_control = [this](const std::string& serial, const std::string& key) {
        auto card = config_.receiver_widgets.find(serial);
        return card != config_.receiver_widgets.end() && card->second.count(key) > 0;
    };
    auto has_menu = [this](const std::string& band) {
        return table_.choice_buttons.count(band) > 0;
    };
    // While receiving, a selection the running receivers cannot be retuned to says why
    // before Apply and Save is pressed, but only when the decode channels would change.
    std::string notice = problem;
    if (links.receiving() && notice.empty() && !links.busy() && !links.live_request_in_flight()) {
        std::vector<launcher::ReceiverLaunch> owned;
        for (const auto& l : links.launches())
            if (links.owned(l.serial)) owned.push_back(l);
        // plan_retune is called just to see whether it throws. `owned` holds the launches our
        // engine runs, leaving out others that links.launches() may list.
        try {
            if (!owned.empty()) launcher::plan_retune(session, owned);
        } catch (const std::exception& e) {
            // An objection is shown only if mode and dial pairs differ between what runs and what
            // is planned; a change that leaves the channels alone stays silent.
            if (channel_identities(owned) != channel_identities(plan)) notice = e.what();
        }
    }
    show_text(config_.plan_warning, notice);
    // While receiving, an empty Fix is passed, so the button does not offer a remedy for a plan
    // that is not the one running.
    show_fix(config_.fix_button,
             receiver_config::fix_button(links.receiving() ? receiver_config::Fix{} : fix_,
                                         links.owned(fix_.receiver)));
    second_fix_ = {};
    std::string reception;
    // A band that a receiver's own setting keeps out is named with the setting first.
    if (band_mode) {
        // The order of this list is the priority: the first issue that blocks an unticked band is
        // explained, and the break leaves the others for a later refresh.
        for (auto issue :
             {launcher::PlanIssue::receiver_unusable, launcher::PlanIssue::capture_narrowed,
              launcher::PlanIssue::own_capture}) {
            auto blocked = [&](const launcher::BandChoice& c) {
                return !c.ticked && !c.available && c.issue == issue;
            };
            auto first = std::find_if(choices.choices.begin(), choices.choices.end(), blocked);
            if (first == choices.choices.end()) continue;
            std::vector<std::string> labels;
            // Gathers the bands that share receiver, setting and detail with the first one, so one
            // sentence is true for all of them. Bands blocked for another reason are not mixed in.
            for (const auto& c : choices.choices)
                if (blocked(c) && c.receiver == first->receiver && c.setting == first->setting &&
                    c.detail == first->detail)
                    labels.push_back(band_label(c.band));
            std::string prose;
            for (std::size_t i = 0; i < labels.size(); ++i)
                prose += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
            reception = prose + " cannot be added: " +
                        (first->detail.empty() ? first->message : first->detail);
            second_fix_ = receiver_config::fix_for(issue, first->receiver, first->setting, "",
                                                   has_control, has_menu);
            break;
        }
    }
    // The planner's own notes have their turn when no blocked band was named, and just the first
    // is shown, since there is one line and one button.
    if (reception.empty() && !choices.notes.empty()) {
        const auto& note = choices.notes.front();
        reception = note.text;
        second_fix_ = receiver_config::fix_for(note.issue, note.receiver, "", note.band,
                                               has_control, has_menu);
    }
    show_text(config_.reception_warning, reception);
    show_fix(config_.second_fix_button,
             receiver_config::fix_button(second_fix_, links.owned(second_fix_.receiver)));
    // Both pointers may stay null, for a receiver without a capture or one not in the session, and
    // are handed on that way. They point into `choices` and `session`, so they are used within
    // this pass and not kept.
    for (auto& [serial, label] : config_.receiver_notes) {
        const launcher::ReceiverCapture* capture = nullptr;
        for (auto& c : choices.captures)
            if (c.serial == serial) capture = &c;
        const launcher::ReceiverProfile* receiver = nullptr;
        for (auto& r : session.receivers)
            if (r.serial == serial) receiver = &r;
        auto note = receiver_config::receiver_note(
            band_mode, capture, receiver, plan, choices.issue == launcher::PlanIssue::none,
            &support_gui::rate_text, &support_gui::span_text);
        // The labels outlive the refresh, so the class is removed as well as added; otherwise a
        // solved warning would keep its colour.
        GtkStyleContext* style = gtk_widget_get_style_context(label);
        if (note.warn)
            gtk_style_context_add_class(style, "warning");
        else
            gtk_style_context_remove_class(style, "warning");
        show_text(label, note.text);
        // A row can exist before its card while the cards are being made one by one, so the card's
        // note is looked up and skipped if absent.
        if (auto card = config_.card_notes.find(serial); card != config_.card_notes.end()) {
            GtkStyleContext* card_style = gtk_widget_get_style_context(card->second);
            if (note.warn)
                gtk_style_context_add_class(card_style, "warning");
            else
                gtk_style_context_remove_class(card_style, "warning");
            show_text(card->second, note.text);
        }
    }
}

// Refreshes the gain lists on the cards. Model and frequency come from the first source that knows
// the receiver: planned_, then the trial plan without gain states, then the receiver's stored
// model with the frequency left at 0.
void ReceiverPages::refresh_gains(const launcher::SessionProfile& session, bool plan_failed) {
    // When a gain state is what stops the plan, the captures are planned without the gain
    // states (they move no capture), so the gain lists still name the band's decibels.
    std::optional<std::vector<launcher::ReceiverLaunch>> without_gains;
    if (plan_failed) {
        launcher::SessionProfile trial = session;
        for (auto& r : trial.receivers) r.values.erase("lna-state");
        try {
            without_gains = launcher::plan_receivers(trial);
        } catch (const std::exception&) {
        }
    }
    for (const auto& [serial, controls] : config_.receiver_widgets) {
        if (controls.count("rtl-gain")) refresh_rtl_gain(serial);
        auto lna = controls.find("lna-state");
        if (lna == controls.end()) continue;
        std::string model;
        double rf = 0;
        for (const auto& l : planned_)
            if (l.serial == serial) model = l.model, rf = ::receiver_rf_frequency(l.options);
        if (model.empty() && without_gains)
            for (const auto& l : *without_gains)
                if (l.serial == serial) model = l.model, rf = ::receiver_rf_frequency(l.options);
        if (model.empty())
            for (const auto& r : config_.receivers)
                if (r.serial == serial) model = r.model;
        auto antenna = controls.find("antenna");
        const char* a = antenna == controls.end()
                            ? nullptr
                            : gtk_combo_box_get_active_id(GTK_COMBO_BOX(antenna->second));
        refresh_rf_gain(config_.rx888_card(serial), model, rf, lna->second, a ? a : "");
    }
}

// An unticked band that cannot be added is greyed with the reason as its tip. A ticked band stays
// usable whatever its state, because unticking it may be the way out. If band_choices failed,
// `choices` is empty and the boxes keep the general tip and stay usable. `band_mode` governs just
// the menus.
void ReceiverPages::show_band_ticks(const launcher::SessionProfile& session,
                                    const launcher::BandChoices& choices, bool band_mode) {
    static const std::string automatic =
        "Automatic placement uses the fewest selected receivers. Manual assignments take priority.";
    auto name = [&](const std::string& serial) {
        for (const auto& r : session.receivers)
            if (r.serial == serial) return launcher::receiver_name(r);
        return serial;
    };
    for (auto& [band, tick] : table_.band_boxes) {
        std::string tip = automatic;
        bool sensitive = true;
        auto choice = std::find_if(choices.choices.begin(), choices.choices.end(),
                                   [&](const launcher::BandChoice& c) { return c.band == band; });
        if (choice != choices.choices.end()) {
            const std::string label = band_label(band);
            if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(tick))) {
                if (!choice->available) sensitive = false, tip = choice->message;
            } else if (choice->issue == launcher::PlanIssue::no_channel) {
                // A ticked band with nothing to decode says so before the placement tips are
                // considered.
                tip = choice->message;
            } else if (choice->planned_serials.size() >= 2) {
                std::string names;
                for (const auto& serial : choice->planned_serials)
                    names += (names.empty() ? "" : ", ") + name(serial);
                tip = label + " is decoded on " + names +
                      " (overlap; their spots are reported as a union).";
            } else if (!choice->planned_serial.empty()) {
                // "Assigned" needs the band's pin to include the receiver it is planned on; a pin
                // that names others still gives "automatic".
                auto pinned = config_.band_assignments.find(band);
                bool assigned = pinned != config_.band_assignments.end() &&
                                launcher::assigned_to(pinned->second, choice->planned_serial);
                tip = label + " is on " + name(choice->planned_serial) +
                      (assigned ? " (assigned)." : " (automatic).");
            }
        }
        gtk_widget_set_sensitive(tick, sensitive);
        gtk_widget_set_tooltip_text(tick, tip.c_str());
        if (auto menu = table_.choice_buttons.find(band); menu != table_.choice_buttons.end())
            gtk_widget_set_sensitive(menu->second, band_mode);
    }
}

// The copy in planned_ is what the gain lists, the level panels and rtl_direct_sampling consult
// until the next refresh, whether it came from a plan or from running receivers.
void ReceiverPages::show_plan(const std::vector<launcher::ReceiverLaunch>& launches) {
    planned_ = launches;
    auto preview = receiver_config::plan_preview(launches);
    if (config_.plan_preview)
        support_gui::set_label_text(GTK_LABEL(config_.plan_preview), preview.text.c_str());
    plan_shown(preview.channels);
}

void ReceiverPages::apply_session(const launcher::SessionProfile& profile) {
    config_.apply_session(profile);
    // The cards on screen belong to the session being replaced: their values must not
    // flow into the new one when the cards are made again.
    config_.receiver_widgets.clear();
    table_from_session(profile);
    // The profile cannot know what is plugged in now, so model and availability are taken from the
    // device list. A receiver not listed counts as missing once devices have been listed; before
    // that it is taken as present, so no false notice appears.
    for (auto& r : config_.receivers) {
        if (auto device = links.listed(r.serial)) {
            r.model = device->first;
            r.available = device->second;
        } else {
            r.available = !config_.devices_listed;
        }
    }
    rebuild_receivers();
}

// Both places are written. With the receiver alone changed, the next rebuild_receivers would copy
// the card's old value over it; with the card alone, a receiver whose card is not made yet would
// miss the value.
void ReceiverPages::set_ppm(const std::string& serial, const std::string& ppm) {
    for (auto& r : config_.receivers)
        if (r.serial == serial) r.values["ppm"] = ppm;
    // The card's control holds the value the next save and rebuild read.
    if (config_.receiver_widgets.count(serial) && config_.receiver_widgets.at(serial).count("ppm"))
        config_.card_set(serial, "ppm", ppm);
}

void ReceiverPages::embed_level_panel(GtkWidget* box, const std::string& serial,
                                      const std::string& title, bool hide_gains) {
    auto* panel = meters_.embed(box, serial, title, hide_gains);
    std::string key = serial;
    // Holds the key rather than the panel's address: panels are dropped and made again with the
    // cards, and looking it up at the time of the change finds the present one or none.
    panel->gain_changed = [this, key](GtkWidget* w) {
        auto it = meters_.panels.find(key);
        if (it != meters_.panels.end()) card_gain_changed(*it->second, w);
    };
}

// Carries a move on a level panel into the matching card control, which holds the setting that
// gets saved. The card is changed with applying set, so its own handler stays quiet, and this
// method then does the live change, the meters and the save itself.
void ReceiverPages::card_gain_changed(telemetry_gui::LevelPanel& panel, GtkWidget* widget) {
    auto found = config_.receiver_widgets.find(panel.key);
    // `updating` is set while refresh_gain_controls moves the sliders; without this test showing a
    // value would count as setting it.
    if (panel.updating || config_.applying || found == config_.receiver_widgets.end()) return;
    auto* controls = &found->second;
    GtkWidget* changed = nullptr;
    config_.applying = true;
    if (widget == panel.rf_scale) {
        if (GtkWidget* lna = control(controls, "lna-state")) {
            // The slider's value is a place in rf_states, not a state number. With reductions 0,
            // 12 and 24 dB for states 0, 1 and 2, the sorted list starts at 24, so place 0 selects
            // state 2 and place 2 selects state 0.
            const long p = std::lround(gtk_range_get_value(GTK_RANGE(panel.rf_scale)));
            if (p >= 0 && p < static_cast<long>(panel.rf_states.size())) {
                gtk_combo_box_set_active_id(
                    GTK_COMBO_BOX(lna),
                    std::to_string(panel.rf_states[static_cast<std::size_t>(p)].first).c_str());
                changed = lna;
            }
        }
    } else if (widget == panel.if_scale) {
        // The slider shows gain as a negative number and the card stores the reduction as a
        // positive one: −40 on the slider becomes 40. Under AGC the move is ignored, as the
        // reduction is not the user's to set then.
        GtkWidget* reduction = control(controls, "gain-reduction");
        if (reduction && !ticked(controls, "agc")) {
            gtk_spin_button_set_value(
                GTK_SPIN_BUTTON(reduction),
                -static_cast<double>(std::lround(gtk_range_get_value(GTK_RANGE(panel.if_scale)))));
            changed = reduction;
        }
    } else if (widget == panel.agc_check) {
        if (GtkWidget* agc = control(controls, "agc")) {
            gtk_toggle_button_set_active(
                GTK_TOGGLE_BUTTON(agc),
                gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(panel.agc_check)));
            changed = agc;
        }
    }
    config_.applying = false;
    // Ends here if the card lacks the control or the move was refused, so nothing is sent or
    // saved.
    if (!changed) return;
    std::string key;
    // live_changed wants the setting key, so the map is searched backwards by the widget.
    for (auto& [k, w] : *controls)
        if (w == changed) key = k;
    const std::string serial = panel.key;  // the refresh below may rebuild nothing, but stay safe
    links.live_changed(serial, key);
    meters_.refresh("");
    links.autosave();
    // Dragging a slider brings many changes in quick succession; a nonzero id means a full refresh
    // is already queued, so a burst costs one plan once the main loop is idle.
    if (!gain_idle_)
        gain_idle_ = g_idle_add(
            +[](gpointer d) -> gboolean {
                auto* pages = static_cast<ReceiverPages*>(d);
                // Cleared before the refresh, so a change made during it can queue another, and
                // the destructor does not try to remove a source that has ended.
                pages->gain_idle_ = 0;
                pages->changed();
                return G_SOURCE_REMOVE;
            },
            this);
}

// Sets the panel's AGC tick and two sliders from the card, the plan and the latest reading. The
// panel's key may have no card; then the controls show as unset and cannot be used.
void ReceiverPages::refresh_gain_controls(telemetry_gui::LevelPanel& panel) {
    auto found = config_.receiver_widgets.find(panel.key);
    auto* controls = found == config_.receiver_widgets.end() ? nullptr : &found->second;
    const bool owned = links.owned(panel.key);
    const auto now = telemetry_gui::monotonic_us();
    auto at = meters_.levels_at.find(panel.key);
    // The clock is in microseconds, so a level reading counts as recent for 5 seconds.
    const bool recent = at != meters_.levels_at.end() && now - at->second <= 5000000;
    auto snap = meters_.snapshots.find(panel.key);
    // The signature collects the inputs that decide how the panel looks, and an equal one leaves
    // the sliders untouched. An input added to the code below must be added here too, or the panel
    // will not follow its changes.
    std::string sig = owned ? "1" : "0";
    for (const char* k : {"agc", "gain-reduction", "lna-state", "antenna"})
        if (GtkWidget* w = control(controls, k)) sig += "|" + control_value(w);
    sig += recent ? "|1" : "|0";
    if (snap != meters_.snapshots.end())
        sig +=
            "|" + snap->second.if_gain.state + "|" + std::to_string(snap->second.if_gain.reduction);
    bool pending = false;
    if (auto gain = links.gain_pending(panel.key)) {
        pending = *gain;
        sig += pending ? "|1" : "|0";
    }
    const launcher::ReceiverLaunch* plan = nullptr;
    for (const auto& l : planned_)
        if (l.serial == panel.key) {
            // The first launch with this serial supplies model and frequency, while all of them
            // enter the signature.
            if (!plan) plan = &l;
            sig += "|" + l.model + "|" + fixed(::receiver_rf_frequency(l.options), 6);
        }
    if (sig == panel.signature) return;
    panel.signature = sig;
    panel.updating = true;

    const bool agc = ticked(controls, "agc");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(panel.agc_check), controls && agc);
    gtk_widget_set_sensitive(panel.agc_check, control(controls, "agc") != nullptr);

    panel.rf_states.clear();
    gtk_scale_clear_marks(GTK_SCALE(panel.rf_scale));
    GtkWidget* lna = control(controls, "lna-state");
    if (controls && plan && lna) {
        GtkWidget* antenna = control(controls, "antenna");
        auto table =
            launcher::rf_gain_reductions(plan->model, ::receiver_rf_frequency(plan->options),
                                         antenna ? control_value(antenna) : std::string());
        if (table) {
            for (std::size_t i = 0; i < table->size(); ++i)
                panel.rf_states.emplace_back(static_cast<int>(i), (*table)[i]);
            // Largest reduction first, so the slider's right end is the most gain. States with
            // equal reductions keep their numeric order.
            std::stable_sort(panel.rf_states.begin(), panel.rf_states.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
        }
        for (std::size_t i = 0; i < panel.rf_states.size(); ++i)
            gtk_scale_add_mark(GTK_SCALE(panel.rf_scale), static_cast<double>(i), GTK_POS_BOTTOM,
                               nullptr);
    }
    const std::size_t n = panel.rf_states.size();
    // The upper end is at least 1, so the slider has some length with no state or a single one;
    // four states give 0 to 3. With fewer than two there is nothing to choose and it is greyed.
    gtk_range_set_range(GTK_RANGE(panel.rf_scale), 0, std::max<double>(n ? n - 1.0 : 0, 1));
    gtk_widget_set_sensitive(panel.rf_scale, n >= 2);
    // A saved state the mapping lacks keeps the raw selector, the only way to repair it.
    const std::string saved_state = lna ? control_value(lna) : std::string();
    const bool mapped =
        std::any_of(panel.rf_states.begin(), panel.rf_states.end(),
                    [&](const auto& s) { return std::to_string(s.first) == saved_state; });
    if (lna) {
        GtkWidget* row = gtk_widget_get_parent(lna);
        if (n && mapped) {
            // no_show_all keeps a later show_all on the page from bringing the row back. In the
            // other branch it has to be cleared first, because show_all passes over a widget that
            // has it set.
            gtk_widget_set_no_show_all(row, TRUE);
            gtk_widget_hide(row);
        } else {
            gtk_widget_set_no_show_all(row, FALSE);
            gtk_widget_show_all(row);
        }
    }
    // The dash stays when the card's state has no entry in rf_states; the slider is then left
    // where it was.
    std::string rf_text = "\u2014";
    const std::string current = lna ? control_value(lna) : std::string();
    for (std::size_t i = 0; i < n; ++i)
        if (std::to_string(panel.rf_states[i].first) == current) {
            gtk_range_set_value(GTK_RANGE(panel.rf_scale), static_cast<double>(i));
            rf_text = panel.rf_states[i].second == 0 ? "Max" : minus_db(panel.rf_states[i].second);
            break;
        }
    support_gui::set_label_text(GTK_LABEL(panel.rf_value), rf_text.c_str());

    // Manual reduction runs from 20 to 59 dB. Under AGC the scale reaches to 0, so that a reported
    // reduction under 20 can be shown without being clamped.
    gtk_range_set_range(GTK_RANGE(panel.if_scale), -59, agc ? 0 : -20);
    GtkWidget* reduction = control(controls, "gain-reduction");
    // A reading counts only if our engine runs the receiver, its state is "ready" and levels came
    // in lately; an old snapshot may remain after a run has ended.
    const bool fresh =
        owned && snap != meters_.snapshots.end() && snap->second.if_gain.state == "ready" && recent;
    // While a manual change is pending, the reading still shows the old gain, so the card's value
    // is shown instead and the slider does not jump back. Under AGC the reading is the only
    // source, and without a fresh one the text is a dash.
    if (fresh && (agc || !pending)) {
        gtk_range_set_value(GTK_RANGE(panel.if_scale),
                            -static_cast<double>(snap->second.if_gain.reduction));
        support_gui::set_label_text(GTK_LABEL(panel.if_value),
                                    minus_db(snap->second.if_gain.reduction).c_str());
    } else if (!agc && reduction) {
        const double v = gtk_spin_button_get_value(GTK_SPIN_BUTTON(reduction));
        gtk_range_set_value(GTK_RANGE(panel.if_scale), -v);
        support_gui::set_label_text(GTK_LABEL(panel.if_value), minus_db(v).c_str());
    } else {
        support_gui::set_label_text(GTK_LABEL(panel.if_value), "\u2014");
    }
    gtk_widget_set_sensitive(panel.if_scale, !agc && reduction);
    panel.updating = false;
}

// Answers from the strongest source first: the running engine, then the card's choice, then the
// plan. If our engine runs the receiver but no launch carries its serial, the card decides.
// Without a card the answer is false.
bool ReceiverPages::rtl_direct_sampling(const std::string& serial) const {
    auto found = config_.receiver_widgets.find(serial);
    if (found == config_.receiver_widgets.end()) return false;
    // A running engine samples as it was started; otherwise the card's choice, and under
    // Automatic what the planner chose.
    if (links.owned(serial))
        for (const auto& l : links.launches())
            if (l.serial == serial) return l.options.direct_sampling != 0;
    auto ds = found->second.find("direct-sampling");
    const std::string mode = ds == found->second.end() ? std::string() : control_value(ds->second);
    // An explicit choice settles it: "q" and "i" mean direct sampling, and anything else but
    // "auto", an absent control included, means the tuner is used.
    if (mode != "auto") return mode == "q" || mode == "i";
    for (const auto& l : planned_)
        if (l.serial == serial) return l.options.direct_sampling != 0;
    return false;
}

std::string ReceiverPages::rtl_overload_advice(const std::string& serial) const {
    auto found = config_.receiver_widgets.find(serial);
    const auto* controls = found == config_.receiver_widgets.end() ? nullptr : &found->second;
    return telemetry::rtl_overload_advice(rtl_direct_sampling(serial), ticked(controls, "agc"));
}

// Greys the gain when the tuner is bypassed or under AGC, and explains why in the note. It never
// makes a control usable again; config_.refresh_cards has to do that beforehand.
void ReceiverPages::refresh_rtl_gain(const std::string& serial) {
    auto found = config_.receiver_widgets.find(serial);
    if (found == config_.receiver_widgets.end()) return;
    auto* controls = &found->second;
    GtkWidget* gain = control(controls, "rtl-gain");
    if (!gain) return;
    const bool owned = links.owned(serial);
    const bool direct = rtl_direct_sampling(serial);
    const bool agc = ticked(controls, "agc");
    if (direct || agc) gtk_widget_set_sensitive(gain, FALSE);
    if (direct)
        if (GtkWidget* a = control(controls, "agc")) gtk_widget_set_sensitive(a, FALSE);
    // The note label travels as data on the gain control itself. A control without one still gets
    // its sensitivity set, just no explanation.
    auto* note = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(gain), "gain-note"));
    if (!note) return;
    std::string text;
    if (direct) {
        text =
            "Direct sampling (HF): the dongle's tuner is off, so there is no gain to set; the "
            "antenna goes straight "
            "to its converter. If RF ! shows, put an attenuator in front of the dongle.";
    } else if (agc) {
        text = "Tuner AGC sets the gain";
        // The live figure is added when our engine runs the receiver and the tuner's reading is
        // ready: a gain of 28 gives "Tuner AGC sets the gain: 28.0 dB now." Otherwise the sentence
        // ends without it.
        auto snap = meters_.snapshots.find(serial);
        if (owned && snap != meters_.snapshots.end() && snap->second.tuner.state == "ready")
            text += ": " + fixed(snap->second.tuner.gain, 1) + " dB now";
        text += ". Untick it to set Tuner gain yourself.";
    }
    support_gui::set_label_text(GTK_LABEL(note), text.c_str());
    gtk_widget_set_visible(note, direct || agc);
}

// Fills a card's list of RF gain states with decibels for the given model, frequency and antenna,
// or with bare state numbers when no table is known. The ids stay the state numbers in both cases,
// so the stored setting keeps its meaning while the labels and their order change.
void ReceiverPages::refresh_rf_gain(bool rx888, const std::string& model, double rf_hz,
                                    GtkWidget* combo, const std::string& antenna) {
    if (rx888 || !combo) return;
    const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    // State 0 is taken when nothing is selected or the id is not a number.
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
        // Least reduction first, so the list opens with the most gain; the panel's slider runs the
        // other way. Stable sorting keeps equal reductions in state order.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return (*table)[static_cast<std::size_t>(a)] < (*table)[static_cast<std::size_t>(b)];
        });
        for (int i : order) {
            const int r = (*table)[static_cast<std::size_t>(i)];
            std::string label = r == 0 ? "Maximum" : minus_db(r);
            // States with the same reduction would look alike, so they get their number: a table
            // of 0, 6, 6 lists "Maximum", "−6 dB (state 1)" and "−6 dB (state 2)".
            if (std::count(table->begin(), table->end(), r) > 1)
                label += " (state " + std::to_string(i) + ")";
            choices.emplace_back(std::to_string(i), label);
        }
        // A stored state outside the table gets a row of its own. With ten states and 12 stored,
        // "State 12 (unavailable)" is added; without it no row would match when the selection is
        // restored, and the setting would be lost.
        if (current < 0 || current >= n)
            choices.emplace_back(std::to_string(current),
                                 "State " + std::to_string(current) + " (unavailable)");
        const std::string tip =
            "Reduction from maximum RF gain for " + model + " at " + fixed(rf_hz / 1e6, 6) +
            " MHz. Applies to the whole capture; separate from IF and audio gain.";
        telemetry_gui::set_tooltip(combo, tip);
    } else {
        choices.emplace_back("0", "Maximum");
        for (int i = 1; i <= 27; ++i)
            choices.emplace_back(std::to_string(i), "State " + std::to_string(i) + " (unknown)");
        if (current < 0 || current > 27)
            choices.emplace_back(std::to_string(current),
                                 "State " + std::to_string(current) + " (unknown)");
        gtk_widget_set_tooltip_text(
            combo,
            "dB mapping is unknown. Select a receiver and, for RSP2/RSPduo, an explicit "
            "antenna. RSPdx HDR status below 2 MHz is unknown. State numbers are "
            "preserved.");
    }
    // An unchanged list is left alone, so a refresh does not empty a list the user has open. The
    // tooltip is set before this test, because the frequency in it can change while the labels
    // stay equal.
    if (auto* old = static_cast<Choices*>(g_object_get_data(G_OBJECT(combo), "rf-gain-choices"));
        old && *old == choices)
        return;
    // The old flag is put back rather than cleared: this runs inside refresh(), where it is
    // already set and must stay so. Emptying and refilling the list emits change signals that
    // would otherwise pass for the user's choice.
    const bool was = config_.applying;
    config_.applying = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
    for (const auto& [cid, label] : choices)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), cid.c_str(), label.c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), std::to_string(current).c_str());
    config_.applying = was;
    // The combo owns this copy: GLib calls the deleter when the data is replaced or the widget is
    // finalized. `choices` is moved from here, so it must not be used afterwards.
    g_object_set_data_full(
        G_OBJECT(combo), "rf-gain-choices", new Choices(std::move(choices)),
        +[](gpointer d) { delete static_cast<Choices*>(d); });
}

// Counted at the first call and kept for the life of the process, as refresh_plan asks for it on
// each pass.
unsigned pc_cores() {
    static const unsigned cores = known_cost::physical_cores("/sys/devices/system/cpu");
    return cores;
}

}  // namespace config_gui
