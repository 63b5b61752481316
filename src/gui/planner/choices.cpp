// Band choices: every preset band judged for the band picker, each ticked receiver's
// capture, and the assignments the planner has to ignore.
#include <algorithm>

#include "engine/core/band_presets.hpp"
#include "gui/planner/planner.hpp"

namespace launcher {

namespace {

// Judges the preset bands for a session and collects the result in one BandChoices.
// choices_uncached builds a planner and one digital group per usable band, solves for the ticked
// groups, and then re-solves with one unticked band added at a time to see whether it would still
// fit. The group order after sort_groups is shared state: solver masks and the index given to
// diagnose both refer to it. Errors from preparing the planner or from the band groups end up as
// an issue and message in the result.
void record(BandChoices& out, const std::exception& e) {
    out.issue = PlanIssue::other;
    out.message = e.what();
    // The cast succeeds for PlanError and types derived from it; for other exceptions receiver,
    // setting and band keep whatever they held before.
    if (auto* plan = dynamic_cast<const PlanError*>(&e)) {
        out.issue = plan->issue;
        out.receiver = plan->receiver;
        out.setting = plan->setting;
        out.band = plan->band;
    }
}

// A note for each assignment the planner has to ignore: its receiver is not ticked or no
// longer listed.
void note_ignored_assignments(BandChoices& out, const SessionProfile& session,
                              const std::vector<std::string>& ticked,
                              const std::vector<Group>& consumers,
                              const std::vector<Slot*>& slots) {
    for (const auto& [key, serials] : session.assignments) {
        std::string label;
        if (key.rfind("@", 0) == 0) {
            const Group* consumer = nullptr;
            for (const auto& g : consumers)
                if (g.name == key) consumer = &g;
            // A pin for a consumer that is not in this session's groups has nothing to place, so
            // it gets no note.
            if (!consumer) continue;
            label = (consumer->analysis ? "Analysis channel " : "Audio receiver ") + key.substr(1);
        } else {
            if (std::find(ticked.begin(), ticked.end(), key) == ticked.end()) continue;
            label = band_label(key);
        }
        for (const auto& serial : assigned_serials(serials)) {
            bool slot = false;
            // One pin can name several serials, and each is checked by itself: with A ticked and B
            // not, a pin to both yields one note, for B.
            for (Slot* s : slots) slot = slot || s->serial == serial;
            if (slot) continue;
            const ReceiverProfile* listed = nullptr;
            for (const auto& r : session.receivers)
                if (r.serial == serial) listed = &r;
            std::string text =
                listed ? label + " is assigned to " + receiver_name(*listed) +
                             ", which is not ticked, so it is placed automatically. Tick that "
                             "receiver or set " +
                             label + " to Automatic."
                       : label + " is assigned to a receiver that is no longer listed (" + serial +
                             "), so it is placed automatically. Set " + label + " to Automatic.";
            out.notes.push_back({PlanIssue::assigned_receiver_off, key, serial, text});
        }
    }
}

// Each receiver's capture, with why it takes none of the ticked groups when it refuses them all.
std::vector<ReceiverCapture> slot_captures(Planner& planner, const std::vector<Slot*>& slots,
                                           const std::vector<Group>& groups) {
    std::vector<ReceiverCapture> captures;
    for (Slot* s : slots) {
        // A copy, because capture() hands out its cached entry and the problem set below depends
        // on the groups of this call.
        ReceiverCapture c = planner.capture(*s);
        // Without groups nothing could be refused, and all_refused would stay true by default. A
        // problem already found by capture() is kept.
        if (!groups.empty() && c.problem.empty()) {
            bool all_refused = true;
            std::string first;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                Verdict v = planner.verdict(*s, groups, 1ull << g);
                if (v.code != Verdict::Code::refused) all_refused = false;
                if (first.empty()) first = v.message;
            }
            // One group that is not refused is enough to leave the problem empty, even if that
            // group does not fit the capture.
            if (all_refused) c.problem = first;
        }
        captures.push_back(c);
    }
    return captures;
}

}  // namespace

BandChoices choices_uncached(const SessionProfile& session) {
    const Values values = reporting_checked(session.values);
    BandChoices out;
    std::vector<std::string> ticked;
    if (auto bands = values.find("bands"); bands != values.end())
        ticked = list(bands->second, true);
    auto is_ticked = [&](const std::string& band) {
        return std::find(ticked.begin(), ticked.end(), band) != ticked.end();
    };
    for (const auto& row : band_presets()) {
        BandChoice c;
        c.band = row.id;
        c.ticked = is_ticked(row.id);
        out.choices.push_back(c);
    }

    std::unique_ptr<Planner> planner;
    std::vector<Group> consumers;
    // On failure here the choices are still returned, with their band and tick filled in, so the
    // picker has its rows beside the error.
    try {
        planner = prepare(session);
        check_modes(session, *planner);
        consumers = consumer_groups(values);
    } catch (const std::exception& e) {
        record(out, e);
        return out;
    }

    auto slots = planner->all_slots();
    std::map<std::string, Group> digital;
    for (auto& c : out.choices) {
        // Ticked, but nothing to decode there: no receiver takes it, its tick says why.
        if (auto asked = c.ticked ? unmet_band(values, c.band) : std::nullopt) {
            c.issue = PlanIssue::no_channel;
            c.message = no_preset_text(*asked, c.band) + ", or untick " + band_label(c.band) + ".";
            // Skipping the digital entry keeps the band out of ticked_groups, so it cannot make
            // the other ticked bands fail.
            continue;
        }
        try {
            digital.emplace(c.band, digital_group(values, c.band, true));
        } catch (const std::exception& e) {
            // A missing preset concerns this band alone and the loop goes on; any other failure
            // ends the whole judgement further down.
            if (!has_preset(values, c.band)) {
                std::string label = band_label(c.band);
                c.issue = PlanIssue::no_channel;
                c.available = false;
                c.message = no_preset_text(values, c.band) +
                            (c.ticked ? ", or untick " + label + "." : " to use it.");
                // The first ticked band without a preset supplies the overall issue; later ones
                // are reported on their own row.
                if (c.ticked && out.issue == PlanIssue::none) {
                    out.issue = PlanIssue::no_channel;
                    out.message = c.message;
                    out.band = c.band;
                }
                continue;
            }
            // The failure is reported once for the whole plan, so verdicts already given to
            // earlier bands are withdrawn.
            for (auto& d : out.choices) {
                d.available = true;
                d.issue = PlanIssue::none;
                d.message.clear();
            }
            // An earlier band without a preset may have set this, and record() overwrites it for a
            // PlanError only.
            out.band.clear();
            record(out, e);
            return out;
        }
    }

    std::vector<Group> ticked_groups = consumers;
    for (const auto& c : out.choices)
        if (c.ticked && digital.count(c.band)) ticked_groups.push_back(digital.at(c.band));
    // From here a group's position is its bit number in the masks, so the order must not change
    // between solve() and reading its result.
    sort_groups(ticked_groups);

    out.captures = slot_captures(*planner, slots, ticked_groups);

    // Stays true when nothing is ticked, so unticked bands are still tried one by one below.
    bool fits = true;
    std::map<std::string, std::vector<std::string>> placements;
    if (ticked_groups.empty()) {
        if (out.issue == PlanIssue::none) {
            out.issue = PlanIssue::nothing_selected;
            out.message = nothing_selected(values);
        }
    } else {
        auto masks = planner->solve(slots, ticked_groups, session.assignments);
        if (masks.empty()) {
            fits = false;
            // An issue found earlier takes precedence. The -1 says that no single group is to
            // blame, and there are no placements to pass.
            if (out.issue == PlanIssue::none)
                record(out,
                       planner->diagnose(ticked_groups, session.assignments, -1, std::nullopt));
        } else {
            for (std::size_t s = 0; s < slots.size(); ++s)
                for (std::size_t g = 0; g < ticked_groups.size(); ++g) {
                    // masks runs parallel to slots, and bit g stands for ticked_groups[g]: a mask
                    // of 5 places groups 0 and 2 on that receiver.
                    if (!((masks[s] >> g) & 1u)) continue;
                    placements[slots[s]->serial].push_back(group_label(ticked_groups[g]));
                    for (auto& c : out.choices)
                        if (c.band == ticked_groups[g].name) {
                            c.planned_serials.push_back(slots[s]->serial);
                            // A group may be placed on several receivers; this keeps the first in
                            // slot order, while planned_serials holds them all.
                            if (c.planned_serial.empty()) c.planned_serial = slots[s]->serial;
                        }
                }
        }
    }
    for (auto& c : out.captures)
        if (auto it = placements.find(c.serial); it != placements.end()) {
            c.group_labels = it->second;
            c.used = true;
        }

    for (auto& c : out.choices) {
        if (c.ticked || !digital.count(c.band)) continue;
        if (!fits) {
            c.available = false;
            c.issue = PlanIssue::ticked_do_not_fit;
            c.message = "Not available until the ticked bands fit. " + out.message;
            continue;
        }
        std::vector<Group> trial = ticked_groups;
        trial.push_back(digital.at(c.band));
        sort_groups(trial);
        // With 32 groups already ticked, one more band makes 33 and is turned down before the
        // solver runs.
        if (trial.size() > 32) {
            c.available = false;
            c.issue = PlanIssue::too_many_groups;
            c.message = "Too many channel groups (" + std::to_string(trial.size()) +
                        "); the limit is 32. Untick bands or remove audio receivers.";
            continue;
        }
        if (!planner->solve(slots, trial, session.assignments).empty()) continue;
        // Sorting may have put the new band anywhere, so its position is looked up again; the
        // empty consumer_id rules out audio and analysis groups.
        std::int32_t index = 0;
        for (std::size_t g = 0; g < trial.size(); ++g)
            if (trial[g].consumer_id.empty() && trial[g].name == c.band)
                index = static_cast<std::int32_t>(g);
        PlanError e = planner->diagnose(trial, session.assignments, index, placements);
        c.available = false;
        c.issue = e.issue;
        c.message = e.what();
        c.detail = e.detail;
        c.receiver = e.receiver;
        c.setting = e.setting;
        // For a blocking assignment the error carries the pinned group's key in band and the
        // pinned serials in receiver, so the key is passed on here as the value.
        c.value = e.issue == PlanIssue::assignment_blocks ? e.band : e.value;
    }

    note_ignored_assignments(out, session, ticked, consumers, slots);
    return out;
}

}  // namespace launcher
