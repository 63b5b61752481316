#pragma once
// What the SDR Config page shows and decides, with no toolkit: the plan preview, the fix a
// planning problem offers, and how far the edited settings are from the running engines.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/planner/plan.hpp"

namespace receiver_config {

// (mode name, frequency in MHz with six decimals): one decode channel on the Live pages.
using ChannelKey = std::pair<std::string, std::string>;
ChannelKey channel_key(const std::string& mode, double hz);

struct Preview {
    std::string text;                  // one line per launch (two for an audio-mode launch)
    std::vector<ChannelKey> channels;  // every launch's channels, then `extra`, by frequency
};
// `extra`: channels of receivers run elsewhere (the service), added when not yet listed.
Preview plan_preview(const std::vector<launcher::ReceiverLaunch>& launches,
                     const std::vector<ChannelKey>& extra = {});

// The note on one receiver's card; `warn` is set when the note is a warning. `plan` is the
// refresh's launches, `explain_idle` true when the band choices found no problem; the two
// number texts are the page's rate ("2 MS/s") and span ("1.38 MHz") texts.
using NumberText = std::string (*)(double);
std::string capture_line(const launcher::ReceiverCapture& capture,
                         const std::vector<launcher::ReceiverLaunch>& plan, bool explain_idle,
                         bool& warn, NumberText rate_text, NumberText span_text);

// A receiver row's note line in the receiver list; `capture` and `receiver` may be null.
struct Note {
    std::string text;
    bool warn = false;  // shown in the warning style
    bool operator==(const Note&) const = default;
};
Note receiver_note(bool band_mode, const launcher::ReceiverCapture* capture,
                   const launcher::ReceiverProfile* receiver,
                   const std::vector<launcher::ReceiverLaunch>& plan, bool explain_idle,
                   NumberText rate_text, NumberText span_text);

// Which of a card's controls may be touched. `ticks`: every control key of the card, with
// whether it is a ticked tick; `owned`: the receiver runs in our engines. Only live keys and
// the centre stay sensitive on a running card; a notch the model lacks can only be turned off.
std::map<std::string, bool> card_sensitivity(const std::map<std::string, bool>& ticks,
                                             const std::string& model, bool owned);

// The one-click fix of a planning problem.
struct Fix {
    enum Kind : int {
        none = 0,
        clear_setting = 1,
        automatic_band = 2,
        open_sdr_config = 3,
        open_audio = 4
    };
    int kind = none;
    std::string receiver{};  // clear_setting: serial
    std::string key{};       // clear_setting: "sample-rate", "center-frequency" or "bandwidth"
    std::string band{};      // automatic_band: band id
    std::string label{};
    bool operator==(const Fix&) const = default;
};
// has_control(serial, key): the receiver's card has a control for the key;
// has_menu(band): the band has a "Receiver" menu in the Modes table.
Fix fix_for(launcher::PlanIssue issue, const std::string& receiver, const std::string& key,
            const std::string& band,
            const std::function<bool(const std::string&, const std::string&)>& has_control,
            const std::function<bool(const std::string&)>& has_menu);

// How a fix shows on its button; `running_here`: the fix's receiver runs in our engines.
struct FixButton {
    bool visible = false;
    std::string label;
    bool sensitive = false;
    std::string tooltip;
    bool operator==(const FixButton&) const = default;
};
FixButton fix_button(const Fix& fix, bool running_here);
// The notebook page a fix opens (SDR Config 1, Audio Receivers 3), -1 for the other kinds.
int fix_page(const Fix& fix);
// Whether pressing a clear_setting fix may clear the card's control now.
bool fix_clears(const Fix& fix, bool has_control, bool running_here);

// What bringing the edited settings to the running engines takes.
struct Pending {
    enum class Kind { nothing, live_only, retuning, restarting };
    using enum Kind;
    Kind kind = nothing;
    bool all = false;               // restart: every engine
    std::set<std::string> restart;  // restart, not all: these serials
    std::map<std::string, std::map<std::string, std::string>> live;  // serial -> key -> new value
    bool retune = false;
    std::set<std::string> reasons;  // changed keys that need a restart
};
// `running`: the launches of the engines this program runs (or relaunches); `plan_retune`
// gives the running launches retuned to the edited session and may throw.
Pending pending_change(const std::vector<launcher::ReceiverLaunch>& wanted,
                       const std::vector<launcher::ReceiverLaunch>& running,
                       const std::function<std::vector<launcher::ReceiverLaunch>()>& plan_retune);
// Whether a card's key may change on a running receiver; an RTL-SDR card is judged first.
bool live_setting(const std::string& key, bool rx888, bool rtl);

}  // namespace receiver_config
