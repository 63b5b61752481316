// Capture windows and the diagnosis of a plan that cannot be made: the first cause that
// re-running the solver on a changed problem can prove, in one sentence with its fix.
#include <algorithm>
#include <cstdio>

#include "engine/core/capture_fit_error.hpp"
#include "gui/planner/planner.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {

// Works out how wide a window each receiver can capture and, once the solver has found no plan,
// names one cause. Planner::diagnose tries its checks in a fixed order: a receiver that takes
// nothing, narrowed captures, a group out of reach, blocking assignments, consumers needing their
// own capture, and finally too few receivers. The helper checks return an empty optional to pass
// control on, and the first finding ends the search. Most proofs change one part of the problem
// and solve again. Group positions must match between the groups, the single-bit masks and the
// failing index.
std::string consumer_text(const Group& g) {
    return (g.analysis ? "analysis channel " : "audio receiver ") + g.consumer_id + " at " +
           platform::fixed(g.frequency / 1e6, 6) + " MHz";
}

// Compares whole items, as narrowed_by can hold "sample-rate,center-frequency" and either name may
// be asked for.
bool has_word(const std::string& list, const std::string& word) {
    auto words = pieces(list, ',');
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A diagnosis under its headline; the detail is the text alone.
PlanError headed(const std::string& headline, PlanIssue issue, const std::string& text,
                 std::string band, std::string receiver, std::string setting, std::string value) {
    PlanError e(issue, headline + ": " + text, std::move(band), std::move(receiver),
                std::move(setting), std::move(value));
    e.detail = text;
    return e;
}

}  // namespace

// Computed once per serial and suffix, then served from the cache, so slots that share a serial
// but differ in suffix keep separate entries. A validation failure is cached too, as the problem
// text.
const ReceiverCapture& Planner::capture(const Slot& slot) {
    std::string key = slot.serial + slot.suffix;
    if (auto it = captures.find(key); it != captures.end()) return it->second;
    ReceiverCapture c;
    c.serial = slot.serial;
    c.name = receiver_name(slot);
    c.backend = slot.backend;
    c.center_setting = effective(slot, "center-frequency");
    if (slot.backend == BackendType::rx888) {
        const BackendTraits& rx888 = traits(BackendType::rx888);
        // The wider coverage_span applies only with coverage "all" and a rate other than "half".
        // Width and widest are equal here, so an RX888 is never listed as narrowed by its sample
        // rate.
        double window = rx888.largest_span;
        if (effective(slot, "rx888-coverage") == "all" && effective(slot, "rx888-rate") != "half")
            window = rx888.coverage_span;
        c.width = c.widest = window;
    } else {
        c.sample_rate_setting = effective(slot, "sample-rate");
        // A minimal decoder setup on one band, validated just to learn the sample rate and capture
        // width that come out of it.
        Values probe{{"mode", "decoder"}, {"bands", "20"}};
        if (slot.backend == BackendType::rtl_sdr)
            probe["backend"] = backend_name(BackendType::rtl_sdr);
        try {
            // Must run before the sample rate goes into the probe: this is the width with the rate
            // left open, against which the configured rate is measured.
            c.widest = usable_width(validate(probe).capture_width);
            if (!c.sample_rate_setting.empty()) probe["sample-rate"] = c.sample_rate_setting;
            Options options = validate(probe);
            c.rate = options.sample_rate;
            c.width = usable_width(options.capture_width);
            // Widths are in Hz, and the 1 Hz margin keeps rounding from counting as narrowing. A
            // configured rate that gives the full width is not blamed.
            if (c.width < c.widest - 1) {
                c.narrowed_by = "sample-rate";
                c.narrowed_value = c.sample_rate_setting;
            }
        } catch (const std::exception& e) {
            // If the configured rate is what fails, widest is already set while rate and width
            // keep their initial values.
            c.problem = e.what();
        }
    }
    if (!c.center_setting.empty()) {
        // The sample rate comes first when both apply, and other code here relies on that by
        // testing for it as a prefix. narrowed_value then keeps the sample rate, not the center.
        c.narrowed_by += c.narrowed_by.empty() ? "center-frequency" : ",center-frequency";
        if (c.narrowed_value.empty()) c.narrowed_value = c.center_setting;
    }
    return captures.emplace(key, std::move(c)).first->second;
}

// The sample-rate clause quotes the rate and width from the capture; any other key quotes the
// configured value itself.
std::string Planner::narrowed_clause(const Slot& slot, const std::string& key) {
    const ReceiverCapture& c = capture(slot);
    if (key == "sample-rate")
        return c.name + " is set to " + short_number(c.rate / 1e6, 3) + " MS/s and captures only " +
               short_number(c.width / 1e6, 2) + " MHz";
    return c.name + " has " + setting_label(key) + " fixed at " + effective(slot, key);
}

// Looks for a receiver that refuses every group, then relaxes its settings one at a time to find
// the one responsible. The first such receiver ends the diagnosis, even if other receivers are
// usable.
std::optional<PlanError> Planner::unusable_receiver(const std::vector<Group>& groups,
                                                    const std::string& headline_key) {
    const std::size_t n = groups.size();
    std::vector<Slot*> base = all_slots();
    auto one = [](std::size_t g) { return 1ull << g; };
    // 1. A receiver that can take nothing.
    static const char* const table[] = {
        "bandwidth",      "center-frequency",  "sample-rate", "lna-state",  "antenna",
        "gain-reduction", "usb-mode",          "ppm",         "audio-gain", "rx888-rate",
        "rx888-coverage", "rx888-attenuation", "rx888-gain"};
    for (Slot* s : base) {
        bool all_refused = true;
        std::string reason;
        for (std::size_t g = 0; g < n; ++g) {
            Verdict v = verdict(*s, groups, one(g));
            if (v.code != Verdict::Code::refused) all_refused = false;
            if (reason.empty()) reason = v.message;
        }
        // An empty reason covers an empty group list, where all_refused stays true without any
        // verdict.
        if (!all_refused || reason.empty()) continue;
        // The table order decides which setting is named when relaxing any of several would help.
        for (const char* key : table) {
            std::string value = effective(*s, key);
            if (value.empty()) continue;
            Slot& relaxed = variant(*s, key);
            // Not being refused is enough here. A group that merely falls outside the capture is
            // left to the later checks.
            for (std::size_t g = 0; g < n; ++g)
                if (verdict(relaxed, groups, one(g)).code != Verdict::Code::refused)
                    return PlanError(PlanIssue::receiver_unusable,
                                     receiver_name(*s) + " cannot be used: " + reason +
                                         ". Change " + setting_label(key) + " (now " + value +
                                         ") in SDR Config.",
                                     headline_key, s->serial, key, value);
        }
        // No single setting explains the refusals, so the error names the receiver but no setting.
        return PlanError(PlanIssue::receiver_unusable,
                         receiver_name(*s) + " cannot be used: " + reason +
                             ". Check its settings in SDR Config.",
                         headline_key, s->serial);
    }
    return std::nullopt;
}

// Blames a fixed center or a low sample rate only if lifting it makes the groups solvable with the
// assignments unchanged.
std::optional<PlanError> Planner::narrowed_capture(const std::vector<Group>& groups,
                                                   const Values& assignments,
                                                   const std::string& headline,
                                                   const std::string& headline_key) {
    std::vector<Slot*> base = all_slots();
    auto solvable = [&](const std::vector<Slot*>& slots, const std::vector<Group>& gs,
                        const Values& pins) { return !solve(slots, gs, pins).empty(); };
    // 2. Settings that narrow a capture.
    std::vector<std::pair<Slot*, std::string>> entries;
    for (Slot* s : base) {
        if (!effective(*s, "center-frequency").empty()) entries.push_back({s, "center-frequency"});
        // A prefix test suffices because capture() puts the sample rate first in narrowed_by.
        if (capture(*s).narrowed_by.rfind("sample-rate", 0) == 0)
            entries.push_back({s, "sample-rate"});
    }
    if (!entries.empty()) {
        // All the narrowing settings are lifted together first. If even that gives no plan, none
        // of them is the cause and the single trials are skipped.
        std::vector<Slot*> relaxed = base;
        for (auto& slot : relaxed) {
            Slot* r = slot;
            // The match is against the original slot while r moves on, so a receiver with both a
            // fixed center and a low rate ends up with both relaxed.
            for (auto& [s, key] : entries)
                if (s == slot) r = &variant(*r, key);
            slot = r;
        }
        if (solvable(relaxed, groups, assignments)) {
            for (auto& [s, key] : entries) {
                std::vector<Slot*> trial = base;
                // Works on a fresh copy of the base, so the other receivers keep their settings
                // and the trial proves this one entry sufficient.
                std::replace(trial.begin(), trial.end(), s, &variant(*s, key));
                if (!solvable(trial, groups, assignments)) continue;
                std::string fix =
                    key == "sample-rate"
                        ? "Set its " + setting_label(key) + " to Automatic in SDR Config."
                        : "Clear " + setting_label(key) + " in SDR Config.";
                return headed(headline, PlanIssue::capture_narrowed,
                              narrowed_clause(*s, key) + ". " + fix, headline_key, s->serial, key,
                              effective(*s, key));
            }
            // Reached when only a joint change helps. With A's center fixed and B's rate too low,
            // each trial may fail alone though both together solve; both clauses are then listed
            // and no single receiver is named.
            std::vector<std::string> clauses;
            for (auto& [s, key] : entries) clauses.push_back(narrowed_clause(*s, key));
            return headed(headline, PlanIssue::capture_narrowed,
                          join(clauses, "; ", "; ") + ". Set these to Automatic in SDR Config.",
                          headline_key, "", "", "");
        }
    }
    return std::nullopt;
}

// Checks whether the groups fit without pins and, if so, which pin stands in the way. The label,
// name and slot lookups fall back to the raw key or serial when they find no match.
std::optional<PlanError> Planner::blocking_assignment(const std::vector<Group>& groups,
                                                      const Values& assignments,
                                                      std::int32_t failing,
                                                      const std::string& headline) {
    const std::size_t n = groups.size();
    std::vector<Slot*> base = all_slots();
    auto solvable = [&](const std::vector<Slot*>& slots, const std::vector<Group>& gs,
                        const Values& pins) { return !solve(slots, gs, pins).empty(); };
    // 4. Assignments that leave no room.
    auto slot_of = [&](const std::string& serial) -> Slot* {
        for (Slot* s : base)
            if (s->serial == serial) return s;
        return nullptr;
    };
    auto label_of = [&](const std::string& key) {
        for (const auto& g : groups)
            if (g.name == key) return group_label(g);
        return key;
    };
    auto names_of = [&](const std::string& value) {
        std::vector<std::string> names;
        for (const auto& serial : assigned_serials(value)) {
            Slot* s = slot_of(serial);
            names.push_back(s ? receiver_name(*s) : serial);
        }
        return names.empty() ? value : join(names, " and ", ", ");
    };
    std::vector<std::pair<std::string, std::string>> pins;
    for (std::size_t g = 0; g < n; ++g) {
        auto it = assignments.find(groups[g].name);
        if (it == assignments.end() || it->second.empty()) continue;
        bool ticked = false;
        // A pin counts if at least one of its serials belongs to a current slot; the others place
        // nothing and cannot block.
        for (const auto& serial : assigned_serials(it->second)) ticked = ticked || slot_of(serial);
        if (!ticked) continue;
        // The failing group's own pin goes to the front, so it is tried first and gets the blame
        // when dropping any of several pins would do.
        if (failing >= 0 && static_cast<std::size_t>(failing) == g)
            pins.insert(pins.begin(), {it->first, it->second});
        else
            pins.push_back({it->first, it->second});
    }
    // Solving without pins is the proof that they are the obstacle; if that fails too, the cause
    // lies elsewhere.
    if (!pins.empty() && solvable(base, groups, {})) {
        for (std::size_t p = 0; p < pins.size(); ++p) {
            Values rest;
            // Leaves out one pin at a time: with pins for 20, 40 and 80 m, the first pass keeps 40
            // and 80, the second 20 and 80.
            for (std::size_t q = 0; q < pins.size(); ++q)
                if (q != p) rest[pins[q].first] = pins[q].second;
            if (!solvable(base, groups, rest)) continue;
            const auto& [key, value] = pins[p];
            std::string label = label_of(key);
            std::string advice = " Set " + label + " to Automatic.";
            for (const auto& serial : assigned_serials(value)) {
                Slot* s = slot_of(serial);
                // On an RX888 whose coverage is not "all", widening the coverage may make room
                // while the pin stays, so that is offered first.
                if (s && s->backend == BackendType::rx888 &&
                    effective(*s, "rx888-coverage") != "all") {
                    advice =
                        " Set its Coverage to all in SDR Config (bands sizes the capture window, "
                        "up to 32 MHz, to "
                        "the selected bands), or set " +
                        label + " to Automatic.";
                    break;
                }
            }
            // The headline already names the failing group, so its own pin can be called "it"; any
            // other pin needs its label.
            std::string text = failing >= 0 && key == groups[failing].name
                                   ? "it is assigned to " + names_of(value) +
                                         ", which has no room for it." + advice
                                   : label + " is assigned to " + names_of(value) + "." + advice;
            // The pinned key travels as the band and the pinned serials as the receiver.
            // choices_uncached depends on this layout when it copies the error.
            return headed(headline, PlanIssue::assignment_blocks, text, key, value, "", "");
        }
        // No single pin is enough, so pins are gathered by target. The separate order list keeps
        // first-seen order, which the map would lose: 20 to A, 40 to B, 80 to A lists A's pins
        // first, then B's.
        std::vector<std::string> order;
        std::map<std::string, std::vector<std::string>> clauses;
        for (const auto& [key, value] : pins) {
            if (!clauses.count(value)) order.push_back(value);
            clauses[value].push_back(label_of(key) + " to " + names_of(value));
        }
        std::vector<std::string> parts;
        for (const auto& value : order) parts.push_back(join(clauses[value], " and ", ", "));
        return headed(headline, PlanIssue::assignment_blocks,
                      "the assignments leave no room (" + join(parts, "; ", "; ") +
                          "). Set one or more of them to Automatic.",
                      pins.front().first, pins.front().second, "", "");
    }
    return std::nullopt;
}

// Meant for a set of groups that solve() could not place. A failing index of 0 or more must point
// into groups as ordered here, and the text is then about that group; a negative one is about the
// ticked set as a whole. placed serves the receiver lines of the last check only.
PlanError Planner::diagnose(
    const std::vector<Group>& groups, const Values& assignments, std::int32_t failing,
    const std::optional<std::map<std::string, std::vector<std::string>>>& placed) {
    const std::size_t n = groups.size();
    const std::string headline = failing >= 0 ? group_label(groups[failing]) + " does not fit"
                                              : std::string("The ticked bands do not fit");
    const std::string headline_key = failing >= 0 ? groups[failing].name : std::string();
    std::vector<Slot*> base = all_slots();
    auto solvable = [&](const std::vector<Slot*>& slots, const std::vector<Group>& gs,
                        const Values& pins) { return !solve(slots, gs, pins).empty(); };
    auto one = [](std::size_t g) { return 1ull << g; };

    if (auto e = unusable_receiver(groups, headline_key)) return *e;

    if (auto e = narrowed_capture(groups, assignments, headline, headline_key)) return *e;

    // 3. A group out of reach.
    for (std::size_t g = 0; g < n; ++g) {
        // With a failing group given, the reach of the other groups is not examined.
        if (failing >= 0 && static_cast<std::size_t>(failing) != g) continue;
        bool reachable = false;
        // Tests the group alone on each receiver without regard to pins, so a failure here cannot
        // be due to other groups or assignments.
        for (Slot* s : base)
            reachable = reachable || verdict(*s, groups, one(g)).code == Verdict::Code::fits;
        if (reachable) continue;
        std::vector<std::string> items;
        std::string culprit_serial, culprit_key;
        for (Slot* s : base) {
            Verdict v = verdict(*s, groups, one(g));
            std::string name = receiver_name(*s);
            if (v.code == Verdict::Code::refused) {
                items.push_back(name + ": " + v.message);
            } else if (!effective(*s, "center-frequency").empty()) {
                items.push_back(narrowed_clause(*s, "center-frequency"));
                // The first receiver with a setting to blame supplies the fix and the error's
                // serial and key; later ones still add their item to the text.
                if (culprit_key.empty())
                    culprit_serial = s->serial, culprit_key = "center-frequency";
            } else if (s->backend == BackendType::rx888) {
                bool all = effective(*s, "rx888-coverage") == "all",
                     half = effective(*s, "rx888-rate") == "half";
                items.push_back(name + " covers " +
                                (all ? (half ? "0-28.8 MHz with Coverage set to 0 Hz and up"
                                             : "0-57.6 MHz with Coverage set to 0 Hz and up")
                                     : (half ? "0-32 MHz at ADC sample rate Half"
                                             : "0-64 MHz at ADC sample rate Full")));
            } else if (s->backend == BackendType::rtl_sdr &&
                       v.code == Verdict::Code::capture_does_not_fit &&
                       (v.message.rfind("HF", 0) == 0 ||
                        v.message.rfind("direct sampling", 0) == 0)) {
                items.push_back(name + ": " + v.message);
            } else if (capture(*s).narrowed_by.rfind("sample-rate", 0) == 0) {
                items.push_back(narrowed_clause(*s, "sample-rate"));
                // A fixed center is tested earlier in this chain, so a receiver with both limits
                // is described by its center.
                if (culprit_key.empty()) culprit_serial = s->serial, culprit_key = "sample-rate";
            } else {
                items.push_back(name + " cannot capture it");
            }
        }
        std::string fix =
            culprit_key == "center-frequency"
                ? "Clear Capture center in SDR Config, or tick another receiver."
            : culprit_key == "sample-rate"
                ? "Set Sample rate to Automatic in SDR Config, or tick another receiver."
            : failing < 0 ? "Tick another receiver, or untick it."
                          : "Tick another receiver for it.";
        return PlanError(
            PlanIssue::out_of_reach,
            group_label(groups[g]) + " is out of reach: " + join(items, "; ", "; ") + ". " + fix,
            groups[g].name, culprit_serial, culprit_key);
    }

    if (auto e = blocking_assignment(groups, assignments, failing, headline)) return *e;

    // 5. Audio receivers and analysis channels that need captures of their own.
    std::vector<Group> bands_only, consumers;
    for (const auto& g : groups) (g.consumer_id.empty() ? bands_only : consumers).push_back(g);
    // If the bands fit without the audio and analysis groups, those groups are what tips the plan
    // over.
    if (!bands_only.empty() && !consumers.empty() && solvable(base, bands_only, assignments)) {
        std::vector<Group> culprits;
        // Stops at the first consumer whose removal alone makes the rest solvable.
        for (std::size_t c = 0; c < n && culprits.empty(); ++c) {
            if (groups[c].consumer_id.empty()) continue;
            std::vector<Group> rest;
            for (std::size_t g = 0; g < n; ++g)
                if (g != c) rest.push_back(groups[g]);
            if (solvable(base, rest, assignments)) culprits.push_back(groups[c]);
        }
        // When no single removal helps, for instance with two channels that each need a capture,
        // all consumers are named together.
        if (culprits.empty()) culprits = consumers;
        std::vector<std::string> labels;
        for (const auto& g : culprits) labels.push_back(consumer_text(g));
        std::string joined = join(labels, " and ", ", ");
        bool single = culprits.size() == 1;
        return headed(headline, PlanIssue::own_capture,
                      joined + (single ? " needs its own capture" : " need their own captures") +
                          ". Retune or remove " + (single ? "it" : "them") +
                          " in Audio Receivers, choose External Decoder, or tick another receiver.",
                      headline_key, "", "", joined);
    }

    // 6. Too few receivers.
    std::string lines;
    for (Slot* s : base) {
        const ReceiverCapture& c = capture(*s);
        lines += "\n" + c.name + ": ";
        if (failing >= 0) {
            Verdict v = verdict(*s, groups, one(failing));
            // A receiver that cannot take the failing group gets a short line; its width and
            // current load would not matter.
            if (v.code != Verdict::Code::fits) {
                lines += "cannot take " + group_label(groups[failing]);
                if (v.code == Verdict::Code::refused) lines += " (" + v.message + ")";
                continue;
            }
        }
        // Without placements the iterator is just a placeholder and must not be compared, which is
        // why the next condition tests placed first.
        auto it = placed ? placed->find(s->serial) : decltype(placed->end()){};
        if (placed && it != placed->end() && !it->second.empty())
            lines += join(it->second, " ", " ") + ", ";
        else
            lines += "idle, ";
        lines += "one capture up to " + short_number(c.width / 1e6, 2) + " MHz wide";
        if (has_word(c.narrowed_by, "sample-rate"))
            lines += " (Sample rate " + short_number(c.rate / 1e6, 3) + " MS/s)";
        if (has_word(c.narrowed_by, "center-frequency"))
            lines += " (Capture center fixed at " + effective(*s, "center-frequency") + ")";
    }
    if (failing >= 0)
        return PlanError(PlanIssue::too_few_receivers,
                         group_label(groups[failing]) + " needs another receiver." + lines +
                             "\nUntick a band or tick another receiver.",
                         headline_key);
    // Positions in groups of the bands alone, since the advice is to untick and consumers have no
    // tick to remove.
    std::vector<std::size_t> band_indices;
    for (std::size_t g = 0; g < n; ++g)
        if (groups[g].consumer_id.empty()) band_indices.push_back(g);
    std::vector<std::size_t> dropped;
    const std::size_t count = band_indices.size();
    // Seeks the shortest run of bands at either end whose removal gives a plan, and stops short of
    // dropping them all. With four bands it tries the last, the first, the last two, the first
    // two, then the last three and the first three.
    for (std::size_t k = 1; count > 1 && k < count && dropped.empty(); ++k) {
        for (bool from_end : {true, false}) {
            std::vector<std::size_t> drop(from_end ? band_indices.end() - k : band_indices.begin(),
                                          from_end ? band_indices.end() : band_indices.begin() + k);
            std::vector<Group> rest;
            for (std::size_t g = 0; g < n; ++g)
                if (std::find(drop.begin(), drop.end(), g) == drop.end()) rest.push_back(groups[g]);
            if (solvable(base, rest, assignments)) {
                dropped = drop;
                break;
            }
        }
    }
    std::vector<std::string> labels;
    for (std::size_t g : dropped) labels.push_back(group_label(groups[g]));
    // If no such run was found, labels is empty and the advice says just "bands".
    return PlanError(PlanIssue::too_few_receivers,
                     "The ticked bands need more receivers than are ticked." + lines + "\nUntick " +
                         (labels.empty() ? std::string("bands") : join(labels, " and ", ", ")) +
                         ", or tick another receiver.");
}

}  // namespace launcher
