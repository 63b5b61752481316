// A receiver's row note and which controls of its card may be touched.
#include <set>

#include "gui/config_model/config_model.hpp"

namespace receiver_config {

// capture_line() sets note.warn through its reference argument, and a warning from there returns
// unchanged. The fault of a receiver neither spotting nor shared replaces the whole note.
Note receiver_note(bool band_mode, const launcher::ReceiverCapture* capture,
                   const launcher::ReceiverProfile* receiver,
                   const std::vector<launcher::ReceiverLaunch>& plan, bool explain_idle,
                   NumberText rate_text, NumberText span_text) {
    Note note;
    if (!band_mode) return note;
    if (capture)
        note.text = capture_line(*capture, plan, explain_idle, note.warn, rate_text, span_text);
    if (!receiver || !receiver->enabled || note.warn) return note;
    if (!receiver->spot && !receiver->share) {
        return {"Neither spotting nor shared: tick Spot or Share, or untick the receiver.", true};
    }
    // Suffixes go only on a capture in use; an idle receiver's note says nothing of spotting.
    if (!note.text.empty() && capture && capture->used) {
        if (!receiver->spot) note.text += " \u00b7 listening only, no spotting";
        if (!receiver->share) note.text += " \u00b7 not shared";
    }
    return note;
}

// The card's family is read from the keys present: "rx888-rate" or "rtl-gain" marks those two, and
// other cards get the remaining live key set.
std::map<std::string, bool> card_sensitivity(const std::map<std::string, bool>& ticks,
                                             const std::string& model, bool owned) {
    bool rx888 = ticks.count("rx888-rate") > 0, rtl = ticks.count("rtl-gain") > 0;
    std::map<std::string, bool> sensitive;
    for (const auto& [key, ticked] : ticks)
        sensitive[key] = !owned || key == "center-frequency" || live_setting(key, rx888, rtl);
    // This overrides the live rule above: manual gain reduction opens only while agc is unticked.
    if (owned && ticks.count("gain-reduction") && ticks.count("agc"))
        sensitive["gain-reduction"] = !ticks.at("agc");
    static const std::set<std::string> rf_notch{"RSP1A",  "RSP1B", "RSP2",
                                                "RSPduo", "RSPdx", "RSPdxR2"};
    const std::pair<const char*, bool> notches[] = {{"rf-notch", rf_notch.count(model) > 0},
                                                    {"mw-notch", model == "RSPduo"}};
    for (const auto& [key, has] : notches) {
        auto at = ticks.find(key);
        // An RSP1A with "mw-notch" ticked keeps that control until it is unticked, then loses it.
        if (at != ticks.end()) sensitive[key] = has || at->second;
    }
    return sensitive;
}

}  // namespace receiver_config
