// The planning entry: the memo of recent answers and errors, the planning steps, the
// band checks of the planning entry and the memo self-check.
#include <atomic>
#include <chrono>
#include <cmath>
#include <list>
#include <mutex>

#include "engine/core/band_presets.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/known_channels.hpp"
#include "gui/planner/planner.hpp"

namespace launcher {

namespace {

// An entry exactly 60 seconds old still counts, because Memory::get compares with <=.
constexpr std::int64_t memo_lifetime = 60'000'000'000;  // ns

// Guards memo_clock. now_ns calls the installed clock while holding this lock, so that clock
// function must not call set_clock or now_ns itself.
std::mutex clock_lock;
memo::Clock memo_clock;
// Raised at the start of plan_uncached, so plans that end in an error are counted too.
std::atomic<std::uint64_t> plans_made{0};

// Without an installed clock the time comes from the steady clock, so setting the computer's clock
// neither expires nor revives an entry.
std::int64_t now_ns() {
    {
        std::lock_guard<std::mutex> hold(clock_lock);
        if (memo_clock) return memo_clock();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A bounded memo of results and errors under the text of plan_key. The list runs from most to
// least recently used, and lock_ guards it.
template <class T>
class Memory {
  public:
    explicit Memory(std::size_t capacity) : capacity_(capacity) {}

    // The lock is free while compute runs, so a slow plan does not hold up other lookups. Two
    // threads that miss on the same key may therefore both compute and both store; a later lookup
    // takes the entry nearer the front.
    T get(const SessionProfile& session, T (*compute)(const SessionProfile&)) {
        std::string key;
        try {
            key = plan_key(session);
        } catch (const std::exception&) {
            // Without a key nothing can be stored, so the answer is computed directly and an error
            // leaves in its own type.
            return compute(session);
        }
        // Read before computing, so the time spent in compute counts towards the age: after a 5
        // second plan the entry serves for another 55 seconds.
        const std::int64_t now = now_ns();
        {
            std::unique_lock<std::mutex> hold(lock_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->key.size() != key.size() || it->key != key) continue;
                if (now - it->made <= memo_lifetime) {
                    // Moves the node to the front without copying it. The field made stays as it
                    // was, so frequent use does not extend the lifetime.
                    entries_.splice(entries_.begin(), entries_, it);
                    // Copied under the lock, because another thread may drop the entry as soon as
                    // the lock is released.
                    Entry hit = entries_.front();
                    hold.unlock();
                    if (hit.error) throw *hit.error;
                    return hit.result;
                }
                // Erasing invalidates the iterator, so the loop has to end here; the key is then
                // computed again as for a miss.
                entries_.erase(it);
                break;
            }
        }
        Entry made{key, T{}, std::nullopt, now};
        try {
            made.result = compute(session);
        } catch (const PlanError& e) {
            // A PlanError keeps its issue and details. Other standard exceptions become
            // PlanIssue::other below, so first and later callers both receive a PlanError.
            made.error = e;
        } catch (const std::exception& e) {
            std::string text = e.what();
            made.error =
                PlanError(PlanIssue::other, text.empty() ? "Receiver planning failed" : text);
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            entries_.push_front(made);
            // Each call adds one entry, so dropping one from the back restores the limit.
            if (entries_.size() > capacity_) entries_.pop_back();
        }
        if (made.error) throw *made.error;
        return made.result;
    }

  private:
    // When error is set, result is only a default value and must not be returned.
    struct Entry {
        std::string key;
        T result;
        std::optional<PlanError> error;
        std::int64_t made;
    };
    std::mutex lock_;
    std::list<Entry> entries_;
    std::size_t capacity_;
};

const char* const digital_names[] = {"FT8",       "FT4",      "JS8", "JS8-FAST",
                                     "JS8-TURBO", "JS8-SLOW", "WSPR"};

// The preset row's dial for a digital mode name; nothing for a name that is not one.
std::optional<double> preset_dial(const BandPreset& row, const std::string& mode) {
    if (mode == "FT8") return row.ft8;
    if (mode == "FT4") return row.ft4;
    if (mode == "WSPR") return row.wspr;
    // Only the four JS8 names can still match here, as the other three returned above. They share
    // the row's single js8 dial.
    for (const char* name : digital_names)
        if (mode == name) return row.js8;
    return std::nullopt;
}

// Bands without a preset row skip the checks that depend on preset dials.
bool preset_row(const std::string& band) {
    for (const auto& row : band_presets())
        if (band == row.id) return true;
    return false;
}

}  // namespace

namespace memo {
// An empty function brings back the steady clock. Stored entries stay and are then aged against
// the new clock's times.
void set_clock(Clock clock) {
    std::lock_guard<std::mutex> hold(clock_lock);
    memo_clock = std::move(clock);
}
// Unchanged by a plan_receivers call that is answered from the memo, so comparing it before and
// after shows whether a plan was computed.
std::uint64_t plans_computed() {
    return plans_made;
}
}  // namespace memo

// One line for each session value, then each serial with its availability. A receiver that becomes
// unavailable turns ":1" into ":0", so the earlier plan no longer matches; the order of the
// receivers counts as well.
std::string plan_key(const SessionProfile& session) {
    std::string key;
    for (const auto& [k, v] : session_values(session)) key += k + "=" + v + "\n";
    for (const auto& r : session.receivers) key += r.serial + (r.available ? ":1\n" : ":0\n");
    return key;
}

// The first "band-modes" item for the band decides, even if it is blank: an item with nothing
// after the colon gives no modes and does not fall back to "modes". An item ending in ":FT8+JS8"
// gives FT8 and JS8.
std::vector<std::string> band_modes(const Values& values, const std::string& band) {
    auto split_modes = [](const std::string& text) { return pieces(text, '+'); };
    if (auto table = values.find("band-modes"); table != values.end())
        for (const auto& item : list(table->second, false)) {
            auto colon = item.find(':');
            if (colon == std::string::npos) continue;
            if (band_id(item.substr(0, colon)) == band) return split_modes(item.substr(colon + 1));
        }
    auto modes = values.find("modes");
    // Only a missing "modes" key means FT8; a blank value gives an empty list.
    if (modes == values.end()) return {"FT8"};
    std::vector<std::string> out;
    for (const auto& item : list(modes->second, false))
        for (auto& m : split_modes(item)) out.push_back(m);
    return out;
}

// False means that no ticked mode has a dial on the band, a dial of 0 standing for none. Cases
// that a preset cannot explain, no modes or an unknown mode name, give true, so that plan_uncached
// passes the first error on.
bool has_preset(const Values& values, const std::string& band) {
    auto modes = band_modes(values, band);
    if (modes.empty()) return true;
    for (const auto& row : band_presets()) {
        if (band != row.id) continue;
        for (const auto& mode : modes) {
            auto dial = preset_dial(row, mode);
            if (!dial) return true;
            if (*dial != 0 || std::isnan(*dial)) return true;
        }
    }
    return false;
}

// The sentence has no full stop because the callers append the advice to untick. With JS8,
// JS8-FAST and WSPR ticked and only an FT8 dial in the row, it ends in "has no JS8 or WSPR
// frequency. Tick FT8".
std::string no_preset_text(const Values& values, const std::string& band) {
    std::vector<std::string> ticked;
    bool js8 = false;
    for (const auto& mode : band_modes(values, band)) {
        // The JS8 speeds share one dial, so they are named once, at the place of the first.
        if (mode.rfind("JS8", 0) == 0) {
            if (js8) continue;
            js8 = true;
            ticked.push_back("JS8");
        } else {
            ticked.push_back(mode);
        }
    }
    std::vector<std::string> offered;
    for (const auto& row : band_presets()) {
        if (band != row.id) continue;
        if (row.ft8 != 0) offered.push_back("FT8");
        if (row.ft4 != 0) offered.push_back("FT4");
        if (row.js8 != 0) offered.push_back("JS8");
        if (row.wspr != 0) offered.push_back("WSPR");
    }
    return band_label(band) + " has no " + join(ticked, " or ", ", ") + " frequency. Tick " +
           (offered.empty() ? std::string("another mode") : join(offered, " or ", ", "));
}

// A ticked band of the Modes table that decodes nothing because the modes ticked for it have
// no frequency there (the JS8 row ticked, 60 m without a JS8 cell): the session values
// without the table's per-band lists, so that the sentence names those modes; nothing when
// the band has something to decode or was left without modes on purpose.
std::optional<Values> unmet_band(const Values& values, const std::string& band) {
    if (!band_table(values) || !band_modes(values, band).empty()) return std::nullopt;
    // With known channels on, the band may still have work: a missing "known-band-modes" key, or
    // an item for the band with text after its colon, means that it is not unmet.
    if (auto on = values.find("known-channels"); on != values.end() && on->second == "true") {
        auto known = values.find("known-band-modes");
        if (known == values.end()) return std::nullopt;
        for (const auto& item : list(known->second, false)) {
            auto colon = item.find(':');
            if (colon != std::string::npos && band_id(item.substr(0, colon)) == band &&
                colon + 1 < item.size())
                return std::nullopt;
        }
    }
    Values asked = values;
    // Without the table, band_modes falls back to the general "modes" list, which shows what was
    // asked for before the band's list came out empty.
    asked.erase("band-modes");
    std::vector<std::string> missing;
    for (const auto& row : band_presets())
        if (row.id == band)
            for (const auto& mode : band_modes(asked, band))
                if (auto dial = preset_dial(row, mode); dial && *dial == 0) missing.push_back(mode);
    // No asked mode lacks a dial here, so a preset does not explain the empty list.
    if (missing.empty()) return std::nullopt;
    // Narrowed to the modes without a dial, so that no_preset_text does not name one that has a
    // frequency here.
    asked["modes"] = join(missing, ",", ",");
    return asked;
}

namespace {

// The values with the ticked bands that would decode nothing left out, so that no engine
// starts for them; when every ticked band is one of them, the sentence that says why.
Values decodable(const Values& values) {
    auto bands = values.find("bands");
    if (!decoding(values) || bands == values.end()) return values;
    std::vector<std::string> kept;
    std::optional<PlanError> first;
    for (const auto& band : list(bands->second, true)) {
        if (auto asked = preset_row(band) ? unmet_band(values, band) : std::nullopt) {
            // Only the first such band supplies the sentence, and it is thrown only if no band is
            // kept. With two bands ticked and one of them unmet, the other is planned without an
            // error.
            if (!first)
                first = PlanError(
                    PlanIssue::no_channel,
                    no_preset_text(*asked, band) + ", or untick " + band_label(band) + ".", band);
            continue;
        }
        kept.push_back(band);
    }
    // The values go back untouched, so a blank band list is still reported by groups.
    if (!first) return values;
    if (kept.empty()) throw *first;
    Values out = values;
    out["bands"] = join(kept, ",", ",");
    return out;
}

}  // namespace

// The checks run before the solver so that a band with nothing to decode gets its own sentence
// rather than a general planning failure.
std::vector<ReceiverLaunch> plan_uncached(const SessionProfile& session) {
    ++plans_made;
    const Values values = reporting_checked(session.values);
    auto planner = prepare(session);
    check_modes(session, *planner);
    auto mode = values.find("mode");
    // Audio mode has no channel groups: the first slot is launched with an empty group list and
    // mask 0. The slot list must not be empty here.
    if (mode != values.end() && mode->second == "audio")
        return {make_launch(planner->session, *planner->slots.front(), {}, 0)};

    if (known_only(values) && !band_table(values)) {
        auto known = values.find("known-modes");
        auto off = sig::known_modes_off(known == values.end() ? "all" : known->second);
        for (const auto& band : list(values.at("bands"), true)) {
            auto [low, high] = known_band_span(band);
            if (high <= low) continue;
            // The band's middle is the centre, and its width fills 90 % of the rate, but the rate
            // is at least 2,000,000. A 350 kHz band uses that minimum; a 4.5 MHz band gives 5 MHz.
            if (sig::known_channels_in(0.5 * (low + high), std::max(2000000.0, (high - low) / 0.9),
                                       1, off)
                    .empty()) {
                std::string label = band_label(band);
                throw PlanError(PlanIssue::no_channel,
                                label +
                                    " has no known-frequency channel for the ticked modes. Tick "
                                    "FT8, FT4, JS8 or WSPR, "
                                    "or another known-frequency mode, or untick " +
                                    label + ".",
                                band);
            }
        }
    }
    // A trial run for each band with a preset row, made only for its errors; the group itself is
    // discarded.
    if (decoding(values) && values.count("bands")) {
        for (const auto& band : list(values.at("bands"), true)) {
            if (!preset_row(band)) continue;
            try {
                (void)digital_group(values, band, true);
            } catch (const std::exception&) {
                // The band has a usable dial or the cause lies elsewhere, so the caught exception
                // goes on unchanged.
                if (has_preset(values, band)) throw;
                throw PlanError(
                    PlanIssue::no_channel,
                    no_preset_text(values, band) + ", or untick " + band_label(band) + ".", band);
            }
        }
    }
    // Bit i of every mask below means gs[i], so this list must not be reordered or shortened after
    // solve.
    std::vector<Group> gs = groups(decodable(values));
    auto slots = planner->all_slots();
    // One mask per slot, in the order of slots; an empty result means that no distribution was
    // found.
    auto masks = planner->solve(slots, gs, session.assignments);
    if (masks.empty()) throw planner->diagnose(gs, session.assignments, -1, std::nullopt);
    std::vector<ReceiverLaunch> launches;
    for (std::size_t s = 0; s < slots.size(); ++s)
        if (masks[s]) launches.push_back(make_launch(planner->session, *slots[s], gs, masks[s]));
    // A slot without groups is still launched if it has its own capture centre. These launches
    // follow those that carry groups.
    for (std::size_t s = 0; s < slots.size(); ++s)
        if (!masks[s] && !planner->effective(*slots[s], "center-frequency").empty())
            launches.push_back(make_launch(planner->session, *slots[s], gs, 0));
    return launches;
}

// One memo of 128 plans shared by all callers. A failed plan is remembered too, so the same
// session repeats its error for up to 60 seconds.
std::vector<ReceiverLaunch> plan_receivers(const SessionProfile& session) {
    static Memory<std::vector<ReceiverLaunch>> plans(128);
    return plans.get(session, plan_uncached);
}

// Kept apart from the plans, as both memos use the same key for different results.
BandChoices band_choices(const SessionProfile& session) {
    static Memory<BandChoices> choices(16);
    return choices.get(session, choices_uncached);
}

// Checks that verdicts stored by signature agree with what make_launch does for the actual groups.
// It prepares its own planner, so the memos of plan_receivers play no part.
bool plan_memo_matches(const SessionProfile& session) {
    auto planner = prepare(session);
    const Values values = reporting_checked(session.values);
    auto mode = values.find("mode");
    if (mode != values.end() && mode->second == "audio") return true;
    auto slots = planner->all_slots();
    std::vector<Group> all = groups(values);
    std::vector<std::vector<Group>> sets{all};
    if (decoding(values) && values.count("bands")) {
        auto named = list(values.at("bands"), true);
        for (const auto& row : band_presets()) {
            if (std::find(named.begin(), named.end(), row.id) != named.end()) continue;
            // Each preset band that is not ticked is added in turn to vary the group sets. Bands
            // that digital_group refuses are passed over, as are sets above the limit of 32.
            try {
                std::vector<Group> more = all;
                more.push_back(digital_group(values, row.id, true));
                sort_groups(more);
                if (more.size() <= 32) sets.push_back(std::move(more));
            } catch (const std::exception&) {
            }
        }
    }
    std::vector<Group> decoders;
    for (const auto& g : all)
        if (g.consumer_id.empty()) decoders.push_back(g);
    // Added only when both kinds are present, since signature differs once a set contains any
    // consumer.
    if (!decoders.empty() && decoders.size() < all.size()) sets.push_back(decoders);

    for (const auto& set : sets) {
        const std::size_t n = set.size();
        std::vector<std::uint64_t> masks;
        // Up to 12 groups every non-empty selection is tried, at most 4095 masks. solve runs
        // first, so verdicts it leaves in the slots are put to the test.
        if (n <= 12) {
            (void)planner->solve(slots, set, session.assignments);
            for (std::uint64_t m = 1; m < (1ull << n); ++m) masks.push_back(m);
        } else {
            // Larger sets use only runs of neighbouring groups, 91 masks for 13 groups. With i = 1
            // and j = 3 the mask is 15 without bit 0, which is 14.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i; j < n; ++j)
                    masks.push_back(((2ull << j) - 1) & ~((1ull << i) - 1));
        }
        for (Slot* slot : slots)
            for (std::uint64_t m : masks) {
                // Without a stored verdict for this signature there is nothing to compare, so the
                // verdict is requested and the mask passed over.
                if (!slot->verdicts.count(signature(set, m))) {
                    (void)planner->verdict(*slot, set, m);
                    continue;
                }
                Verdict memo = planner->verdict(*slot, set, m);
                Verdict built{Verdict::Code::fits, {}};
                try {
                    (void)make_launch(planner->session, *slot, set, m);
                } catch (const CaptureFitError& e) {
                    built = {Verdict::Code::capture_does_not_fit, e.what()};
                } catch (const std::exception& e) {
                    built = {Verdict::Code::refused, e.what()};
                }
                // Message texts count only for refusals; two verdicts that the capture does not
                // fit agree whatever their wording.
                if (memo.code != built.code ||
                    (memo.code == Verdict::Code::refused && memo.message != built.message))
                    return false;
            }
    }
    return true;
}

}  // namespace launcher
