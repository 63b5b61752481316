// The Modes / Frequencies table and the SDR Config cards wired to the session: the table's
// model writes the band keys, the cards the receivers' own values; every refresh shows the
// plan, its problems with their one-click fixes, the receivers' notes and which card
// controls a running receiver lets the user touch.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "engine/core/band_presets.hpp"
#include "gui/modes_model/known_cost.hpp"
#include "gui/shell/app.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/texts.hpp"

namespace {

// A hidden button returns early with its old label, sensitivity and tooltip, which are set again
// the next time it is shown. An empty tooltip is passed as null, which in GTK takes the tooltip
// away.
void show_fix(GtkWidget* button, const receiver_config::FixButton& shown) {
    gtk_widget_set_visible(button, shown.visible);
    if (!shown.visible) return;
    if (shown.label != gtk_button_get_label(GTK_BUTTON(button))) gtk_button_set_label(GTK_BUTTON(button), shown.label.c_str());
    gtk_widget_set_sensitive(button, shown.sensitive);
    gtk_widget_set_tooltip_text(button, shown.tooltip.empty() ? nullptr : shown.tooltip.c_str());
}

// Empty text hides the label as well, so a caller clears a notice by passing "" and no blank line
// stays on the page.
void show_text(GtkWidget* label, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_widget_set_visible(label, !text.empty());
}

// The decode channels of launches as (mode, dial) pairs: what a retune would change.
std::set<std::pair<int, std::string>> channel_identities(const std::vector<launcher::ReceiverLaunch>& launches) {
    // A set, so neither the order of the launches nor the receiver that carries a channel matters:
    // a channel that only moves from one receiver to another gives the same identities.
    std::set<std::pair<int, std::string>> ids;
    char dial[48];
    for (const auto& l : launches)
        for (const auto& c : l.options.decoder_channels) {
            // The dial is compared as text with six decimals, so 14074000 becomes "14.074000" and
            // a floating-point difference below that step does not count as another channel.
            std::snprintf(dial, sizeof dial, "%.6f", c.dial / 1e6);
            ids.insert({static_cast<int>(c.mode), dial});
        }
    return ids;
}

}  // namespace

// Needs the reception box and both fix buttons to exist already. The callbacks keep a plain
// `this`, so they may run only while the App lives; the removal question, which can be answered
// later, carries a token for that.
void App::build_receiver_pages() {
    mode_table.veto = [this] { return config.applying; };
    gtk_box_pack_start(GTK_BOX(config.reception_box), mode_table.build(), FALSE, FALSE, 0);
    mode_table.changed = [this](const std::string& band) {
        guarded("table change", [this, band] {
            // An empty band means the change is not about one band's receiver: no assignment is
            // copied and only the general change handler runs.
            if (!band.empty()) {
                // Automatic is stored as a missing entry, not as an empty string; assign_band and
                // forget_receiver keep the same rule, and readers of the map turn a missing entry
                // back into "".
                std::string pinned = mode_table.model.assignment(band);
                if (pinned.empty()) config.band_assignments.erase(band);
                else config.band_assignments[band] = pinned;
            }
            if (config.changed) config.changed();
        });
    };
    config.write_table = [this](launcher::Values& values) {
        auto list = values.find("frequencies");
        // The flag is worked out before the model writes, so it tells whether the values already
        // held a non-empty frequency list, not what the table is about to put there.
        mode_table.model.write(values, list != values.end() && !list->second.empty());
    };
    config.card_changed = [this](const std::string& serial, const std::string& key) {
        guarded("card change", [&] { live_sdr_changed(serial, key); });
    };
    config.level_panel = [this](GtkWidget* box, const std::string& serial, const std::string& title, bool hide) {
        embed_level_panel(box, serial, title, hide);
    };
    config.drop_level_panels = [this] { meters.drop_panels(); };
    config.center_entered = [this](const std::string& serial) {
        guarded("capture centre", [&] { center_entered(serial); });
    };
    config.log = [this](const std::string& text) { append(text, false, ""); };
    config.remove_receiver = [this](const std::string& serial) {
        guarded("remove receiver", [&] {
            // Being attached changes only the wording of the question; the removal that follows is
            // the same in both cases.
            bool listed = std::any_of(discovery.devices.begin(), discovery.devices.end(),
                                      [&](const Device& d) { return d.serial == serial; });
            std::string question =
                "Remove receiver " + serial +
                " from this session?\n\nBands pinned to it return to Automatic. Its settings are kept: " +
                (listed ? "it is attached, so the next refresh lists it again, unticked, with the same settings."
                        : "when it is attached again it is listed with the same settings.");
            desktop->confirm(GTK_WINDOW(shell.window), question,
                             [this, serial, token = std::weak_ptr<int>(alive)] {
                                 // The answer may come after the App is gone. The weak token is
                                 // tested before `this` is used, and the serial is held by value,
                                 // so a late answer then does nothing.
                                 if (token.lock()) guarded("remove receiver", [&] { forget_receiver(serial); });
                             });
        });
    };
    g_signal_connect(config.fix_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         // The fix is copied because performing it can lead to a refresh, and
                         // refresh_receiver_pages assigns app->fix anew; a reference to the member
                         // would change while perform_fix still reads the band or key from it.
                         receiver_config::Fix copy = app->fix;
                         guarded("fix", [app, copy] { app->perform_fix(copy); });
                     }),
                     this);
    g_signal_connect(config.second_fix_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         receiver_config::Fix copy = app->second_fix;
                         guarded("fix", [app, copy] { app->perform_fix(copy); });
                     }),
                     this);
}

void App::table_from_session(const launcher::SessionProfile& profile) {
    // FT8 stands when the profile does not validate: the assignment below happens only after
    // validate has returned, so an exception leaves this value untouched.
    std::vector<DigitalMode> defaults{DigitalMode::FT8};
    try {
        launcher::Values check = launcher::defaults();
        // The profile's values are laid over the defaults so that validate sees a complete set.
        // "modes" is then taken out, so the result is the modes that validate yields without a
        // stored choice.
        for (auto& [key, value] : profile.values) check[key] = value;
        check.erase("modes");
        defaults = launcher::validate(check).modes;
    } catch (const std::exception&) {
    }
    mode_table.model.read(profile.values, defaults);
    // Every column is assigned, with "" where the profile has no pin, so that no pin of the
    // session shown before stays in the model.
    for (const auto& band : modes::TableModel::columns()) {
        auto at = profile.assignments.find(band);
        mode_table.model.assign(band, at == profile.assignments.end() ? std::string() : at->second);
    }
    // Without a grid only the model is filled; there are no widgets to bring up to date yet.
    if (mode_table.grid) {
        mode_table.refresh();
        mode_table.rebuild_all_choices();
    }
}

// The order matters: card edits are saved, the cards are made again, then the model gets its
// receivers and pins, and only then are the choice menus rebuilt from that model.
void App::rebuild_receivers() {
    // Edits made on the cards go into the receivers before their cards are made again.
    for (auto& r : config.receivers)
        for (auto& [key, value] : config.card_values(r.serial)) r.values[key] = value;
    config.rebuild_receivers();
    mode_table.model.receivers.clear();
    for (auto& r : config.receivers) mode_table.model.receivers.emplace_back(r.serial, launcher::receiver_name(r));
    // The pins are read again from band_assignments because forget_receiver edits that map, not
    // the table's model, before it calls this.
    for (const auto& band : modes::TableModel::columns()) {
        auto at = config.band_assignments.find(band);
        mode_table.model.assign(band, at == config.band_assignments.end() ? std::string() : at->second);
    }
    if (mode_table.grid) mode_table.rebuild_all_choices();
    update();
}

// Sets a band's pin in both places that hold it, the table's model and band_assignments; ""
// returns the band to Automatic. A band without a choice button is ignored.
void App::assign_band(const std::string& band, const std::string& serials) {
    if (!mode_table.choice_buttons.count(band)) return;
    mode_table.model.assign(band, serials);
    if (serials.empty()) config.band_assignments.erase(band);
    else config.band_assignments[band] = serials;
    mode_table.rebuild_choices(band);
    // While settings are being applied the pin is still recorded, but neither the update nor the
    // autosave is started from here.
    if (config.applying) return;
    update();
    autosave_session();
}

void App::forget_receiver(const std::string& serial) {
    // Tested here and not only when the question is asked, because reception or a frequency check
    // may have started while the question was open.
    if (sdr_owned(serial) || shell.busy || frequency.current()) return;
    // The card's last settings reach receivers.conf, so the receiver returns with them.
    remember_receivers(config.session());
    journal_settings(serial + ": removed from the session by the user; its settings are kept");
    std::erase_if(config.receivers, [&](const launcher::ReceiverProfile& r) { return r.serial == serial; });
    // A band pinned to several receivers keeps the others; one pinned to this receiver alone is
    // left empty and loses its entry, which makes it Automatic. erase returns the next iterator,
    // so no entry is skipped and no erased one is used.
    for (auto it = config.band_assignments.begin(); it != config.band_assignments.end();) {
        launcher::drop_serial(it->second, serial);
        it = it->second.empty() ? config.band_assignments.erase(it) : std::next(it);
    }
    rebuild_receivers();
    autosave_session();
}

void App::perform_fix(const receiver_config::Fix& f) {
    switch (f.kind) {
    case receiver_config::Fix::clear_setting: {
        auto card = config.receiver_widgets.find(f.receiver);
        // The button may have been drawn for an earlier state, so the card, its control and the
        // receiver's ownership are looked up again; a fix that no longer applies does nothing.
        if (card == config.receiver_widgets.end() || !card->second.count(f.key) || sdr_owned(f.receiver)) return;
        GtkWidget* control = card->second.at(f.key);
        // The control's own change handler records the change and refreshes.
        if (GTK_IS_COMBO_BOX(control)) gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), "");
        else gtk_entry_set_text(GTK_ENTRY(control), "");
        break;
    }
    case receiver_config::Fix::automatic_band:
        // assign_band does the update and the autosave itself, so nothing more is needed here.
        assign_band(f.band, "");
        break;
    case receiver_config::Fix::open_sdr_config:
    case receiver_config::Fix::open_audio:
        gtk_notebook_set_current_page(GTK_NOTEBOOK(shell.notebook), receiver_config::fix_page(f));
        break;
    default:
        break;
    }
}

// True only when nothing is received from this window. A failed discovery counts against it when
// native discovery is required, so refresh_receiver_pages does not show the service's notice in
// that case.
bool App::boot_service_running() const {
    return support.service_active() && !receiving() && !(discovery.discovery_failed && requires_native_discovery());
}

std::string App::missing_receiver_notice(const launcher::SessionProfile& session, const launcher::BandChoices& choices,
                                         const std::string& serial) const {
    // The serial stands in for the name when the session has no receiver with it.
    std::string name = serial;
    for (const auto& r : session.receivers)
        if (r.serial == serial) name = launcher::receiver_name(r);
    if (held_by_vellix(serial)) return name + " is in use by Vellix. Free it in Vellix's settings, or untick it here.";
    // The bands come from the capture planned for the absent receiver, which exists only because
    // the refresh marks every receiver as available before planning. Without such a capture the
    // sentence about waiting bands is left out.
    std::vector<std::string> carried;
    for (const auto& c : choices.captures)
        if (c.serial == serial) carried = c.group_labels;
    // Joins the labels as prose: three labels 20m, 40m and 80m give "20m, 40m and 80m have no
    // receiver until it is back.", a single one gives "20m has no receiver until it is back."
    std::string waiting;
    for (std::size_t i = 0; i < carried.size(); ++i)
        waiting += (i == 0 ? "" : i + 1 == carried.size() ? " and " : ", ") + carried[i];
    if (!waiting.empty()) waiting += (carried.size() == 1 ? " has" : " have") + std::string(" no receiver until it is back. ");
    return name + " is not attached, or is busy. " + waiting + "Press Refresh receivers, or untick it.";
}

// Works on its own copy of the session, so the changes made to it for planning never reach the
// cards. The plan comes first because the coverage, notices, receiver notes and gain lists below
// are all drawn from it.
void App::refresh_receiver_pages() {
    launcher::SessionProfile session = config.session();
    // A ticked receiver that is not attached is planned as if it were, so that the notice
    // can name the bands that wait for it.
    std::string missing;
    for (auto& r : session.receivers) {
        // With several ticked receivers absent, the last one in the list is the one named.
        if (r.enabled && !r.available) missing = r.serial;
        r.available = true;
    }
    // These two tell fix_for whether the card has the control and whether the band has a menu.
    // perform_fix and assign_band make the same tests before they act.
    auto has_control = [this](const std::string& serial, const std::string& key) {
        auto card = config.receiver_widgets.find(serial);
        return card != config.receiver_widgets.end() && card->second.count(key) > 0;
    };
    auto has_menu = [this](const std::string& band) { return mode_table.choice_buttons.count(band) > 0; };
    std::vector<launcher::ReceiverLaunch> plan;
    std::string problem;
    // Cleared before planning, so a fix from the last refresh does not outlive the problem it was
    // for.
    fix = {};
    try {
        plan = launcher::plan_receivers(session);
    } catch (const launcher::PlanError& e) {
        // A PlanError says which receiver, setting and band are at fault, from which a fix can be
        // made; any other exception gives only its text, and the button gets no fix.
        problem = e.what();
        fix = receiver_config::fix_for(e.issue, e.receiver, e.setting, e.band, has_control, has_menu);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (std::none_of(session.receivers.begin(), session.receivers.end(),
                     [](const launcher::ReceiverProfile& r) { return r.enabled; })) {
        problem = "Tick a receiver to see which bands it can cover.";
        fix = {};
        missing.clear();
    }
    // While receivers run (here or under a followed service) the Live pages show what runs.
    const bool running = receiving() || following_journal();
    show_plan(running ? supervision.launches : plan);
    // One coverage lane per ticked receiver, numbered by its place in the list.
    std::vector<modes::Coverage> lanes;
    const auto& shown = running ? supervision.launches : plan;
    for (std::size_t i = 0; i < session.receivers.size(); ++i) {
        const auto& r = session.receivers[i];
        if (!r.enabled) continue;
        // The number counts unticked receivers too: with the first and third of three ticked, the
        // lanes are "1" and "3", matching their places in the list. A ticked receiver without a
        // launch still gets a lane, with no bands.
        modes::Coverage lane{r.serial, std::to_string(i + 1), launcher::receiver_name(r), {}};
        for (const auto& l : shown)
            if (l.serial == r.serial) lane.bands.insert(lane.bands.end(), l.bands.begin(), l.bands.end());
        lanes.push_back(std::move(lane));
    }
    mode_table.set_coverage(std::move(lanes));
    auto source = session.values.find("channel-source");
    mode_table.show_known_cost(source != session.values.end() && source->second == "custom", pc_cores());

    launcher::BandChoices choices;
    bool band_mode = config.decoder();
    // Kept apart from band_mode, which turns false when the choices cannot be worked out: the
    // bands' menus then stay usable in decoder mode, while the blocked bands and receiver notes
    // below are handled as outside it.
    const bool menus = band_mode;
    try {
        choices = launcher::band_choices(session);
    } catch (const std::exception&) {
        band_mode = false;
    }
    show_band_ticks(session, choices, menus);
    // An absent receiver outranks whatever the planner said, and the planner's fix goes with its
    // message. The service's notice comes last, shown only when there is no other problem.
    if (!missing.empty() && !receiving()) {
        problem = missing_receiver_notice(session, choices, missing);
        fix = {};
    } else if (problem.empty() && boot_service_running()) {
        problem = boot_service_notice;
    }
    // While receiving, a selection the running receivers cannot be retuned to says why
    // before Apply and Save is pressed, but only when the decode channels would change.
    std::string notice = problem;
    if (receiving() && notice.empty() && !shell.busy && !live_request_in_flight()) {
        std::vector<launcher::ReceiverLaunch> owned;
        // Only the receivers this window runs are tested for a retune; launches of others in the
        // list are left out.
        for (const auto& l : supervision.launches)
            if (sdr_owned(l.serial)) owned.push_back(l);
        try {
            if (!owned.empty()) launcher::plan_retune(session, owned);
        } catch (const std::exception& e) {
            // A refused retune is not mentioned when the channels are the same on both sides, for
            // example when the plan only places the same dials on other receivers.
            if (channel_identities(owned) != channel_identities(plan)) notice = e.what();
        }
    }
    show_text(config.plan_warning, notice);
    // While receiving, the button is given an empty fix, although `fix` itself keeps its value.
    show_fix(config.fix_button, receiver_config::fix_button(receiving() ? receiver_config::Fix{} : fix,
                                                            sdr_owned(fix.receiver)));
    second_fix = {};
    std::string reception;
    // A band that a receiver's own setting keeps out is named with the setting first.
    if (band_mode) {
        // The order of this list is the priority: the first issue that blocks a band supplies the
        // line and the second fix, and the loop ends there.
        for (auto issue : {launcher::PlanIssue::receiver_unusable, launcher::PlanIssue::capture_narrowed,
                           launcher::PlanIssue::own_capture}) {
            auto blocked = [&](const launcher::BandChoice& c) { return !c.ticked && !c.available && c.issue == issue; };
            auto first = std::find_if(choices.choices.begin(), choices.choices.end(), blocked);
            if (first == choices.choices.end()) continue;
            std::vector<std::string> labels;
            // Bands share the sentence only when receiver, setting and detail all match the first
            // one, so the reason and the single fix hold for every band named.
            for (const auto& c : choices.choices)
                if (blocked(c) && c.receiver == first->receiver && c.setting == first->setting && c.detail == first->detail)
                    labels.push_back(band_label(c.band));
            std::string prose;
            for (std::size_t i = 0; i < labels.size(); ++i)
                prose += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
            reception = prose + " cannot be added: " + (first->detail.empty() ? first->message : first->detail);
            second_fix = receiver_config::fix_for(issue, first->receiver, first->setting, "", has_control, has_menu);
            break;
        }
    }
    // The planner's first note is used only when no blocked band has filled the line. If
    // band_choices threw, the notes are empty and the line is hidden.
    if (reception.empty() && !choices.notes.empty()) {
        const auto& note = choices.notes.front();
        reception = note.text;
        second_fix = receiver_config::fix_for(note.issue, note.receiver, "", note.band, has_control, has_menu);
    }
    show_text(config.reception_warning, reception);
    show_fix(config.second_fix_button, receiver_config::fix_button(second_fix, sdr_owned(second_fix.receiver)));
    for (auto& [serial, label] : config.receiver_notes) {
        // Both pointers lead into `choices` and `session`, which live until this method ends. A
        // pointer stays null when nothing matches, so receiver_note is called with null for a
        // receiver without a capture.
        const launcher::ReceiverCapture* capture = nullptr;
        for (auto& c : choices.captures)
            if (c.serial == serial) capture = &c;
        const launcher::ReceiverProfile* receiver = nullptr;
        for (auto& r : session.receivers)
            if (r.serial == serial) receiver = &r;
        auto note = receiver_config::receiver_note(band_mode, capture, receiver, plan,
                                                   choices.issue == launcher::PlanIssue::none, &support_gui::rate_text,
                                                   &support_gui::span_text);
        GtkStyleContext* style = gtk_widget_get_style_context(label);
        // The class is removed as well as added, since the labels outlive a refresh and would
        // otherwise keep the look of an earlier warning.
        if (note.warn) gtk_style_context_add_class(style, "warning");
        else gtk_style_context_remove_class(style, "warning");
        show_text(label, note.text);
        if (auto card = config.card_notes.find(serial); card != config.card_notes.end()) {
            GtkStyleContext* card_style = gtk_widget_get_style_context(card->second);
            if (note.warn) gtk_style_context_add_class(card_style, "warning");
            else gtk_style_context_remove_class(card_style, "warning");
            show_text(card->second, note.text);
        }
    }
    config.refresh_cards([this](const std::string& serial) { return sdr_owned(serial); }, shell.busy);
    // When a gain state is what stops the plan, the captures are planned without the gain
    // states (they move no capture), so the gain lists still name the band's decibels.
    std::optional<std::vector<launcher::ReceiverLaunch>> without_gains;
    if (!problem.empty()) {
        launcher::SessionProfile trial = session;
        // Erased in a copy, so the session's own gain states stay. If this plan fails too,
        // `without_gains` stays empty and the lookup below goes on to its last source.
        for (auto& r : trial.receivers) r.values.erase("lna-state");
        try {
            without_gains = launcher::plan_receivers(trial);
        } catch (const std::exception&) {
        }
    }
    for (const auto& [serial, controls] : config.receiver_widgets) {
        if (controls.count("rtl-gain")) refresh_rtl_gain(serial);
        auto lna = controls.find("lna-state");
        if (lna == controls.end()) continue;
        // The model and frequency are looked for first in the supervisor's planned launches, then
        // in the plan without gain states. After that only the model is taken from the receiver
        // itself, and the frequency stays 0.
        std::string model;
        double rf = 0;
        for (const auto& l : supervision.planned)
            if (l.serial == serial) model = l.model, rf = ::receiver_rf_frequency(l.options);
        if (model.empty() && without_gains)
            for (const auto& l : *without_gains)
                if (l.serial == serial) model = l.model, rf = ::receiver_rf_frequency(l.options);
        if (model.empty())
            for (const auto& r : config.receivers)
                if (r.serial == serial) model = r.model;
        auto antenna = controls.find("antenna");
        // GTK returns null when no row is active; that and a card without an antenna control both
        // reach refresh_rf_gain as "".
        const char* a = antenna == controls.end() ? nullptr : gtk_combo_box_get_active_id(GTK_COMBO_BOX(antenna->second));
        refresh_rf_gain(config.rx888_card(serial), model, rf, lna->second, a ? a : "");
    }
    meters.refresh("");
    if (shell.apply_button) {
        gtk_widget_set_sensitive(shell.apply_button, !shell.busy);
        GtkStyleContext* style = gtk_widget_get_style_context(shell.apply_button);
        // The button can be pressed whenever the shell is not busy; the "primary" look is what
        // marks changes that are still to be applied.
        if (!shell.busy && unapplied()) gtk_style_context_add_class(style, "primary");
        else gtk_style_context_remove_class(style, "primary");
    }
    refresh_configured_consumers();
}

void App::show_band_ticks(const launcher::SessionProfile& session, const launcher::BandChoices& choices,
                          bool band_mode) {
    static const std::string automatic =
        "Automatic placement uses the fewest selected receivers. Manual assignments take priority.";
    auto name = [&](const std::string& serial) {
        for (const auto& r : session.receivers)
            if (r.serial == serial) return launcher::receiver_name(r);
        return serial;
    };
    // A band without an entry in the choices, as when band_choices threw, keeps a usable tick and
    // the automatic tip.
    for (auto& [band, tick] : mode_table.band_boxes) {
        std::string tip = automatic;
        bool sensitive = true;
        auto choice = std::find_if(choices.choices.begin(), choices.choices.end(),
                                   [&](const launcher::BandChoice& c) { return c.band == band; });
        if (choice != choices.choices.end()) {
            const std::string label = band_label(band);
            if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(tick))) {
                // Only an unticked box is disabled. A ticked band that cannot be received stays
                // usable, so the user can still untick it.
                if (!choice->available) sensitive = false, tip = choice->message;
            } else if (choice->issue == launcher::PlanIssue::no_channel) {
                tip = choice->message;
            } else if (choice->planned_serials.size() >= 2) {
                // With two planned receivers A and B the names read "A, B". This is tested before
                // the single receiver, so an overlap is not described as being on one of them.
                std::string names;
                for (const auto& serial : choice->planned_serials) names += (names.empty() ? "" : ", ") + name(serial);
                tip = label + " is decoded on " + names + " (overlap; their spots are reported as a union).";
            } else if (!choice->planned_serial.empty()) {
                auto pinned = config.band_assignments.find(band);
                // A pin alone is not enough: the tip says "assigned" only when the pin includes
                // the receiver the band was really planned on.
                bool assigned = pinned != config.band_assignments.end() &&
                                launcher::assigned_to(pinned->second, choice->planned_serial);
                tip = label + " is on " + name(choice->planned_serial) + (assigned ? " (assigned)." : " (automatic).");
            }
        }
        gtk_widget_set_sensitive(tick, sensitive);
        gtk_widget_set_tooltip_text(tick, tip.c_str());
        if (auto menu = mode_table.choice_buttons.find(band); menu != mode_table.choice_buttons.end())
            gtk_widget_set_sensitive(menu->second, band_mode);
    }
}

unsigned App::pc_cores() {
    // Counted at the first call and kept for the life of the process, so later refreshes do not
    // read the system's files again.
    static const unsigned cores = known_cost::physical_cores("/sys/devices/system/cpu");
    return cores;
}

