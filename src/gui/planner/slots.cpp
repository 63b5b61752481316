// Receiver slots: the ticked receivers a planning run works with, and the session checks
// that come before any grouping.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "gui/planner/planner.hpp"

namespace launcher {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Own settings first, then the session's; no engine default.
std::string lookup(const ReceiverProfile& receiver, const Values& values, const std::string& key) {
    // An empty value among the receiver's own settings still counts as found and hides the
    // session's; variant() relies on this to blank a key. The result is empty both for a key set
    // to nothing and for one set nowhere.
    if (auto it = receiver.values.find(key); it != receiver.values.end()) return it->second;
    if (auto it = values.find(key); it != values.end()) return it->second;
    return {};
}

bool has_value(const Values& values, const char* key, const char* value) {
    auto it = values.find(key);
    return it != values.end() && it->second == value;
}

}  // namespace

bool safe_serial(const std::string& text) {
    // The length is held to 1 through 64 characters, so an empty serial is refused before the loop
    // could let it pass.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Works on its own copy, so the caller's profile is left as it was. A key that is absent stays
// absent; only one already there turns to "false".
Values reporting_checked(Values values) {
    // Reporting needs a valid station: without one the window shows it off and the engines
    // run without it, while the session keeps the owner's choice.
    if (!reporting_station(values))
        for (const char* key : {"pskreporter", "wsprnet"})
            if (auto it = values.find(key); it != values.end()) it->second = "false";
    return values;
}

std::unique_ptr<Planner> prepare(const SessionProfile& session) {
    const Values& values = session.values;
    // A profile that names no backend passes; a slot that finds none by lookup() either becomes an
    // SDRplay one further down.
    auto backend = values.find("backend");
    if ((backend != values.end() && !names_backend(backend->second, BackendType::sdrplay)) ||
        values.count("iq-file") || values.count("start-utc") || values.count("iq-rate"))
        fail("The launcher supports live SDRplay profiles only");

    auto planner = std::make_unique<Planner>();
    planner->session.values = reporting_checked(session.values);
    planner->session.assignments = session.assignments;

    std::set<std::string> seen;
    std::vector<const ReceiverProfile*> ticked;
    for (const auto& r : session.receivers) {
        // Tested before the tick, so a bad or repeated serial stops planning even on an unticked
        // receiver. Serials have to be unique because assignments name receivers by them and
        // variants are keyed by them.
        if (!safe_serial(r.serial) || !seen.insert(r.serial).second)
            fail("Invalid or duplicate receiver serial");
        if (!r.enabled) continue;
        if (!r.available)
            throw PlanError(PlanIssue::receiver_absent,
                            receiver_name(r) +
                                " is ticked but is not attached, or is busy. Press Refresh "
                                "receivers, or untick it.",
                            "", r.serial);
        const auto own_backend = parse_backend(lookup(r, values, "backend"));
        // A receiver whose model is not known skips the notch test, since there is nothing to
        // judge it by.
        if (own_backend != BackendType::rx888 && own_backend != BackendType::rtl_sdr &&
            !r.model.empty() && r.model != "Unknown RSP") {
            static const std::set<std::string> rf_models{"RSP1A",  "RSP1B", "RSP2",
                                                         "RSPduo", "RSPdx", "RSPdxR2"};
            const char* failed = nullptr;
            // Going through lookup() lets a receiver's own "off" win over a session-wide "on". One
            // notch is named per error: an RSP1B with both on passes the first test and fails on
            // mw-notch, while an RSPduo passes both.
            if (lookup(r, values, "rf-notch") == "on" && !rf_models.count(r.model))
                failed = "rf-notch";
            else if (lookup(r, values, "mw-notch") == "on" && r.model != "RSPduo")
                failed = "mw-notch";
            if (failed)
                throw PlanError(PlanIssue::receiver_unusable,
                                "Selected hardware notch is unavailable on " + r.model +
                                    "; turn it off in SDR Config",
                                "", r.serial, failed, "on");
        }
        ticked.push_back(&r);
    }
    if (ticked.empty()) throw PlanError(PlanIssue::no_receiver, "Tick at least one receiver.");
    // Slots stand in serial order whatever order the session lists them in, so the same ticked set
    // gives the solver the same indexes.
    std::sort(ticked.begin(), ticked.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
    // The solver marks used receivers in a 32-bit mask, so this limit also keeps its shifts in
    // range.
    if (ticked.size() > 16) fail("At most 16 receivers may be ticked");
    for (const auto* r : ticked) {
        auto slot = std::make_unique<Slot>();
        // Copies just the profile part; the slot's own fields are filled separately, and nothing
        // points back into the session afterwards.
        static_cast<ReceiverProfile&>(*slot) = *r;
        const std::string backend = lookup(*r, values, "backend");
        slot->backend = backend.empty() ? BackendType::sdrplay : parse_backend(backend);
        planner->slots.push_back(std::move(slot));
    }
    return planner;
}

// The pointers are borrowed: the planner keeps ownership, and they hold only as long as their
// slots stay in it.
std::vector<Slot*> Planner::all_slots() const {
    std::vector<Slot*> out;
    for (const auto& s : slots) out.push_back(s.get());
    return out;
}

std::string Planner::effective(const Slot& slot, const std::string& key) const {
    return lookup(slot, session.values, key);
}

// Returns the slot with one more setting blanked, made on first request and reused after. Suffixes
// chain: blanking "a" and then "b" from a plain slot gives "|a" and then "|a|b", so the order of
// blanking is part of the identity. Each variant is held by pointer, so the reference survives
// later insertions.
Slot& Planner::variant(const Slot& slot, const std::string& key) {
    std::string suffix = slot.suffix + "|" + key;
    auto& place = variants[{slot.serial, suffix}];
    if (!place) {
        place = std::make_unique<Slot>();
        static_cast<ReceiverProfile&>(*place) = slot;
        place->backend = slot.backend;
        place->suffix = suffix;
        // Set to empty rather than erased: an erased key would let the session's value show
        // through in lookup().
        place->values[key] = "";
    }
    return *place;
}

// No mode at all counts as decoding; a mode that is present but empty does not.
bool decoding(const Values& values) {
    auto mode = values.find("mode");
    return mode == values.end() || mode->second == "decoder" || mode->second == "hybrid";
}

// The modes key must be present and empty; a missing one gives false. For bands its presence is
// enough, whatever it holds.
bool known_only(const Values& values) {
    auto modes = values.find("modes");
    return modes != values.end() && modes->second.empty() &&
           has_value(values, "known-channels", "true") && values.count("bands");
}

bool band_table(const Values& values) {
    return values.count("band-modes") > 0;
}

// Counts the planner's slots, so it needs a planner that prepare() has filled. Audio mode returns
// or throws before the decoding modes are looked at.
void check_modes(const SessionProfile& session, const Planner& planner) {
    const Values& values = session.values;
    if (has_value(values, "mode", "audio")) {
        if (planner.slots.size() == 1) return;
        throw PlanError(PlanIssue::other, "Virtual audio uses one receiver. Tick exactly one.");
    }
    auto modes = values.find("modes");
    // Only a modes key that is present and empty can fail; a session without the key passes.
    if (decoding(values) && modes != values.end() && modes->second.empty() && !known_only(values) &&
        !band_table(values))
        throw PlanError(PlanIssue::no_mode,
                        "Tick at least one mode (FT8, FT4, JS8 or WSPR, or a mode to decode on "
                        "known frequencies).");
}

}  // namespace launcher
