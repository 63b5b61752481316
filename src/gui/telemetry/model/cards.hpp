#pragma once
// The Live pages' channel cards without the toolkit: which channels a family shows, how
// they group into one card per receiver, when the cards must be built again, the counters
// of one channel of one receiver with their row texts, and the column layout shared by
// the cards and the band graphs.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/planner/plan.hpp"

namespace telemetry {

// (mode, dial frequency in MHz with six decimals).
using ChannelKey = std::pair<std::string, std::string>;
ChannelKey make_channel_key(const std::string& mode, double hz);

// Family 0 FT8 (FT8, FT4 and modes outside the seven), 1 JS8, 2 WSPR.
int mode_family(const std::string& mode);
// The receiver label of a launch: model, " · ", receiver key.
std::string launch_label(const launcher::ReceiverLaunch& launch);
bool launch_has_channel(const launcher::ReceiverLaunch& launch, const ChannelKey& key);
bool launch_in_family(const launcher::ReceiverLaunch& launch, int family);
// Whether a line of `label` on a channel no launch plans comes from a launch without
// engine settings (a receiver run elsewhere), so the channel gets a row of its own.
bool unknown_activity_source(const std::vector<launcher::ReceiverLaunch>& planned,
                             const std::string& label);

// Card label -> its channels, in label order. A channel no launch plans goes to the card of
// `sources`[channel] (inserted empty when new: the "Unattributed receiver" card).
using CardGroups = std::map<std::string, std::vector<ChannelKey>>;
// The family's channels, repeats removed, in list order.
std::vector<ChannelKey> family_channels(const std::vector<ChannelKey>& channels, int family);
CardGroups card_groups(const std::vector<ChannelKey>& filtered,
                       const std::vector<launcher::ReceiverLaunch>& planned, int family,
                       std::map<ChannelKey, std::string>& sources);
// What the cards show; a change means the cards are built again.
std::map<std::string, std::string> card_signature(
    const CardGroups& groups, const std::vector<launcher::ReceiverLaunch>& planned);

// The counters of one channel of one receiver.
struct Counts {
    struct Yield {
        std::uint64_t spot_count = 0;
        std::uint64_t decode_count = 0;
    };
    std::uint64_t spot_count = 0;
    std::uint64_t decode_count = 0;
    std::set<std::string> callsigns;
    std::map<double, Yield> yields;  // period start -> what it brought; the last five minutes
    bool listed = false;
    bool unlisted = false;

    // One summary line; `start` < 0 when its stamp did not decode; `callsigns` null
    // without a callsign list.
    void add(std::uint64_t spots, double start, const std::string* callsign_list);
    // Forgets periods that started 300 s or more before now.
    void expire(double now);
};

struct RowTexts {
    std::string spots, decodes, unique, average;
};
RowTexts row_texts(const Counts& counts, double now);
// "12 spots · 3 decodes".
std::string card_summary(std::uint64_t spots, std::uint64_t decodes);

struct CardLayout {
    int columns = 1;
    int width = 0;
};
// Columns of cards at least `card` pixels wide, 12 apart, in `width` pixels (1 to 4).
CardLayout card_layout(int width, int card);

}  // namespace telemetry
