/*
 * Turns channel lists, planned launches and decoder counts into the groups, texts and sizes that
 * the channel cards show. family_channels narrows a channel list, card_groups spreads the result
 * over receiver labels, and card_signature flattens those groups into strings that can be
 * compared. Counts gathers summary lines, and row_texts formats them for a given time. No mutable
 * state is kept here between calls: the caller owns the counters and the sources map, which
 * card_groups may extend.
 */
#include "gui/telemetry/model/cards.hpp"

#include <algorithm>
#include <charconv>

#include "engine/core/modes.hpp"
#include "engine/core/signal.hpp"
#include "gui/planner/profile.hpp"
#include "platform/text.hpp"

namespace telemetry {

namespace {

// Fixed notation with a point whatever the locale.
using platform::fixed;

}  // namespace

// Text makes the frequency comparable without floating-point equality: 14074000 Hz becomes
// 14.074000, and frequencies that round to the same hertz share a key.
ChannelKey make_channel_key(const std::string& mode, double hz) {
    return {mode, fixed(hz / 1e6, 6)};
}

int mode_family(const std::string& mode) {
    if (mode == "WSPR") return 2;
    if (mode == "JS8" || mode == "JS8-FAST" || mode == "JS8-TURBO" || mode == "JS8-SLOW") return 1;
    return 0;
}

std::string launch_label(const launcher::ReceiverLaunch& launch) {
    return launch.model + " \u00b7 " + launch.serial;
}

bool launch_has_channel(const launcher::ReceiverLaunch& launch, const ChannelKey& key) {
    for (const auto& c : launch.options.decoder_channels)
        if (make_channel_key(digital_mode_name(c.mode), c.dial) == key) return true;
    return false;
}

bool launch_in_family(const launcher::ReceiverLaunch& launch, int family) {
    if (family == 0) return true;
    for (const auto& c : launch.options.decoder_channels)
        if (mode_family(digital_mode_name(c.mode)) == family) return true;
    return false;
}

bool unknown_activity_source(const std::vector<launcher::ReceiverLaunch>& planned,
                             const std::string& label) {
    for (const auto& l : planned)
        if (l.values.empty() && (label.empty() || label == launch_label(l))) return true;
    return false;
}

std::vector<ChannelKey> family_channels(const std::vector<ChannelKey>& channels, int family) {
    static const std::set<std::string> known{"FT8",       "FT4",      "JS8", "JS8-FAST",
                                             "JS8-TURBO", "JS8-SLOW", "WSPR"};
    std::vector<ChannelKey> out;
    for (const auto& c : channels) {
        bool keep = family == 0 ? (c.first == "FT8" || c.first == "FT4" || !known.count(c.first))
                                : known.count(c.first) && mode_family(c.first) == family;
        if (keep && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

CardGroups card_groups(const std::vector<ChannelKey>& filtered,
                       const std::vector<launcher::ReceiverLaunch>& planned, int family,
                       std::map<ChannelKey, std::string>& sources) {
    CardGroups groups;
    for (const auto& c : filtered) {
        bool planned_here = false;
        for (const auto& l : planned)
            if (launch_has_channel(l, c)) {
                // The loop goes on after a match, because a channel that two receivers plan
                // belongs on both cards.
                groups[launch_label(l)].push_back(c);
                planned_here = true;
            }
        if (!planned_here) groups[sources[c]].push_back(c);
    }
    // Indexing alone creates an empty entry, so a planned receiver of this family without channels
    // to show still has its card.
    for (const auto& l : planned)
        if (launch_in_family(l, family)) groups[launch_label(l)];
    return groups;
}

std::map<std::string, std::string> card_signature(
    const CardGroups& groups, const std::vector<launcher::ReceiverLaunch>& planned) {
    std::map<std::string, std::string> signature;
    for (const auto& [label, channels] : groups) {
        std::string text;
        for (const auto& c : channels) text += c.first + ":" + c.second + "|";
        signature[label] = text;
    }
    for (const auto& l : planned) {
        // These entries make a changed model, frequency, sample rate or wideband setting alter the
        // signature even when the channels stay the same.
        signature["#" + l.serial] = l.model + ":" + fixed(l.options.frequency, 6) + ":" +
                                    std::to_string(l.options.sample_rate) + ":" +
                                    (l.options.wideband ? "1" : "0");
    }
    return signature;
}

void Counts::add(std::uint64_t spots, double start, const std::string* callsign_list) {
    spot_count += spots;
    ++decode_count;
    if (start >= 0) {
        auto& y = yields[start];
        y.spot_count += spots;
        ++y.decode_count;
    }
    if (!callsign_list) {
        unlisted = true;
        return;
    }
    listed = true;
    std::size_t from = 0;
    // The bound includes the size so that the last name, which has no comma after it, is read too:
    // for A,B the pieces start at 0 and 2, then from becomes 4 and the loop ends.
    while (from <= callsign_list->size()) {
        std::size_t comma = callsign_list->find(',', from);
        if (comma == std::string::npos) comma = callsign_list->size();
        std::string call = launcher::upper(callsign_list->substr(from, comma - from));
        if (valid_callsign(call)) callsigns.insert(call);
        from = comma + 1;
    }
}

void Counts::expire(double now) {
    // With now at 1000, a period started at 700 goes and one at 701 stays, matching the window in
    // row_texts.
    for (auto it = yields.begin(); it != yields.end();)
        it = it->first <= now - 300 ? yields.erase(it) : std::next(it);
}

RowTexts row_texts(const Counts& counts, double now) {
    RowTexts t;
    t.spots = std::to_string(counts.spot_count);
    t.decodes = std::to_string(counts.decode_count);
    // Lines without a callsign list make the set a lower bound, hence the sign before its size;
    // with no list at all there is no figure to give.
    t.unique = !counts.listed
                   ? "\u2014"
                   : (counts.unlisted ? "\u2265" : "") + std::to_string(counts.callsigns.size());
    std::uint64_t spots = 0, decodes = 0;
    for (const auto& [start, y] : counts.yields)
        if (start > now - 300 && start <= now) {
            spots += y.spot_count;
            decodes += y.decode_count;
        }
    if (decodes == 0) {
        t.average = "\u2014";
    } else {
        t.average = fixed(static_cast<double>(spots) / static_cast<double>(decodes), 2);
    }
    return t;
}

std::string card_summary(std::uint64_t spots, std::uint64_t decodes) {
    return std::to_string(spots) + " spots \u00b7 " + std::to_string(decodes) + " decodes";
}

CardLayout card_layout(int width, int card) {
    CardLayout layout;
    // A row of n cards needs n * card + 12 * (n - 1) pixels, hence the 12 added to both terms.
    // Width 1000 and card 300 give 1012 / 312 = 3 columns of (1000 - 24) / 3 = 325; width 200
    // gives one column of 300, wider than the space.
    layout.columns = std::clamp((width + 12) / (card + 12), 1, 4);
    layout.width = std::max(card, (width - 12 * (layout.columns - 1)) / layout.columns);
    return layout;
}

}  // namespace telemetry
