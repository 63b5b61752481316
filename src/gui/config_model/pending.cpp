// How far the edited settings are from what the running engines use, and the least
// disruptive way over: nothing, live settings, a retune, or restarts.
#include <algorithm>

#include "engine/core/modes.hpp"
#include "engine/radio/radio_settings.hpp"
#include "gui/config_model/config_model.hpp"

namespace receiver_config {
namespace {

using launcher::ReceiverLaunch;
using launcher::Values;

// Tuning keys are compared by the tuning tests; the control socket path never.
Values comparable(const Values& values) {
    // Works on a copy, so the launch keeps its tuning keys. "known-modes" drops out only where
    // "known-band-modes" is present, and changes_tuning() then compares that key on its own.
    Values kept = values;
    for (const char* key : {"bands", "audio-control", "modes", "frequencies", "center-frequency",
                            "known-band-modes", "band-modes"})
        kept.erase(key);
    if (values.count("known-band-modes")) kept.erase("known-modes");
    return kept;
}

// A set ignores order and repeats, so a reordered channel list is no change. Frequencies are
// compared as channel_key() text, which means to the hertz.
std::set<ChannelKey> channel_identities(const ReceiverLaunch& launch) {
    std::set<ChannelKey> keys;
    for (const auto& channel : launch.options.decoder_channels)
        keys.insert(channel_key(digital_mode_name(channel.mode), channel.dial));
    return keys;
}

std::string value_or_empty(const Values& values, const char* key) {
    auto at = values.find(key);
    return at == values.end() ? std::string() : at->second;
}

// The pointer refers into the caller's vector and lasts only as long as that vector is left alone;
// null means the serial is not there.
const ReceiverLaunch* find(const std::vector<ReceiverLaunch>& launches, const std::string& serial) {
    for (const auto& launch : launches)
        if (launch.serial == serial) return &launch;
    return nullptr;
}

// Channels or a fixed centre moved: the running capture cannot simply carry on. A centre
// the planner wrote down for an audio receiver is still its own choice, not a fixed one.
bool moves_capture(const ReceiverLaunch& w, const ReceiverLaunch& r) {
    return channel_identities(w) != channel_identities(r) ||
           (!w.automatic_center && w.options.frequency != r.options.frequency);
}

bool changes_tuning(const ReceiverLaunch& launch, const std::vector<ReceiverLaunch>& running) {
    const ReceiverLaunch* r = find(running, launch.serial);
    return !r || moves_capture(launch, *r) ||
           value_or_empty(launch.values, "known-band-modes") !=
               value_or_empty(r->values, "known-band-modes");
}

// A full restart makes the finer steps pointless, so the serials, live values and retune flag
// gathered so far are dropped. Reasons already collected stay.
void restart_all(Pending& p, const std::string& reason) {
    p.kind = Pending::restarting;
    p.all = true;
    p.restart.clear();
    p.live.clear();
    p.retune = false;
    if (!reason.empty()) p.reasons.insert(reason);
}

}  // namespace

bool live_setting(const std::string& key, bool rx888, bool rtl) {
    static const std::set<std::string> rtl_keys{"rtl-gain", "agc", "ppm"};
    static const std::set<std::string> rx888_keys{"rx888-attenuation", "rx888-gain"};
    static const std::set<std::string> sdrplay_keys{"agc", "gain-reduction", "lna-state", "antenna",
                                                    "ppm", "rf-notch",       "mw-notch"};
    return (rtl ? rtl_keys : rx888 ? rx888_keys : sdrplay_keys).count(key) > 0;
}

// The tests run from most to least disruptive: a different set of receivers, keys that need a
// restart, tuning, then live values. The first that settles the matter returns.
Pending pending_change(const std::vector<ReceiverLaunch>& wanted,
                       const std::vector<ReceiverLaunch>& running,
                       const std::function<std::vector<ReceiverLaunch>()>& plan_retune) {
    Pending p;
    const auto& live_keys = live_setting_keys();
    if (wanted.size() != running.size()) {
        restart_all(p, "which receivers are used");
        return p;
    }
    for (const auto& w : wanted) {
        const ReceiverLaunch* r = find(running, w.serial);
        if (!r) {
            restart_all(p, "which receivers are used");
            return p;
        }
        Values mine = comparable(w.values), theirs = comparable(r->values);
        if (mine == theirs) continue;
        std::set<std::string> changed;
        bool removed = false;
        for (const auto& [key, value] : mine) {
            auto at = theirs.find(key);
            if (at == theirs.end() || at->second != value) changed.insert(key);
        }
        // A key missing from the wanted settings has no new value to send live, so even a live key
        // forces a restart when it is removed.
        for (const auto& [key, value] : theirs)
            if (!mine.count(key)) {
                changed.insert(key);
                removed = true;
            }
        bool all_live = std::all_of(changed.begin(), changed.end(),
                                    [&](const auto& k) { return live_keys.count(k) > 0; });
        if (!all_live || removed) {
            p.restart.insert(w.serial);
            // Only keys that are not live count as reasons; a restart caused purely by a removed
            // live key adds none.
            for (const auto& key : changed)
                if (!live_keys.count(key)) p.reasons.insert(key);
            continue;
        }
        for (const auto& key : changed) p.live[w.serial][key] = mine.at(key);
    }
    if (!p.restart.empty()) {
        if (p.restart.size() == running.size()) {
            restart_all(p, "");
            return p;
        }
        // A partial restart holds only if the engines left running keep their capture. If one of
        // them must also move its channels or fixed centre, all restart. The dereference is valid
        // because the first loop found each wanted serial.
        for (const auto& w : wanted) {
            if (p.restart.count(w.serial)) continue;
            if (moves_capture(w, *find(running, w.serial))) {
                restart_all(p, "");
                return p;
            }
        }
        p.kind = Pending::restarting;
        return p;
    }
    bool tuning = std::any_of(wanted.begin(), wanted.end(),
                              [&](const auto& w) { return changes_tuning(w, running); });
    if (tuning) {
        std::vector<ReceiverLaunch> retuned;
        try {
            retuned = plan_retune();
        } catch (const std::exception&) {
            restart_all(p, "");
            return p;
        }
        // The retune is judged on the launches it would really produce. If those match what
        // already runs, no retune is needed, although the wanted settings differed.
        p.retune = std::any_of(retuned.begin(), retuned.end(),
                               [&](const auto& l) { return changes_tuning(l, running); });
    }
    // p.live stays filled when a retune wins, so live values can accompany it.
    p.kind = p.retune ? Pending::retuning : !p.live.empty() ? Pending::live_only : Pending::nothing;
    return p;
}

}  // namespace receiver_config
