// The fix a planning problem offers, and how its button looks.
#include "engine/core/band_presets.hpp"
#include "gui/config_model/config_model.hpp"

namespace receiver_config {

using launcher::PlanIssue;

// The issue picks the branch: capture trouble leads to a clearable setting, assignment trouble to
// the band's menu. An issue outside both, or one with no matching control, gives kind none and so
// no button.
Fix fix_for(PlanIssue issue, const std::string& receiver, const std::string& key,
            const std::string& band,
            const std::function<bool(const std::string&, const std::string&)>& has_control,
            const std::function<bool(const std::string&)>& has_menu) {
    Fix fix;
    if (issue == PlanIssue::receiver_unusable || issue == PlanIssue::capture_narrowed ||
        issue == PlanIssue::out_of_reach) {
        static const std::pair<const char*, const char*> clearable[] = {
            {"sample-rate", "Set Sample rate to Automatic"},
            {"center-frequency", "Clear Capture center"},
            {"bandwidth", "Clear Channel bandwidth"}};
        // has_control is tested before it is called, because calling an empty std::function
        // throws.
        for (const auto& [setting, label] : clearable)
            if (key == setting && has_control && has_control(receiver, key))
                return {Fix::clear_setting, receiver, key, {}, label};
        // With nothing to clear, only receiver_unusable falls back to opening a page; a narrowed
        // capture or a band out of reach offers no fix.
        if (issue == PlanIssue::receiver_unusable)
            fix = {Fix::open_sdr_config, {}, {}, {}, "Open SDR Config"};
        return fix;
    }
    if (issue == PlanIssue::assignment_blocks || issue == PlanIssue::assigned_receiver_off) {
        // The empty test must come first, since front() needs at least one character.
        if (band.empty()) return fix;
        if (band.front() == '@') return {Fix::open_audio, {}, {}, {}, "Open Audio Receivers"};
        if (has_menu && has_menu(band))
            return {Fix::automatic_band, {}, {}, band, "Set " + band_label(band) + " to Automatic"};
    }
    return fix;
}

FixButton fix_button(const Fix& fix, bool running_here) {
    if (fix.kind == Fix::none) return {};
    if (fix.kind == Fix::clear_setting)
        return {true, fix.label, !running_here,
                running_here ? "Stop reception to change this setting." : ""};
    return {true, fix.label, true, ""};
}

int fix_page(const Fix& fix) {
    if (fix.kind == Fix::open_sdr_config) return 1;
    if (fix.kind == Fix::open_audio) return 3;
    return -1;
}

// Applies the same running test as fix_button(), and also needs the control to exist at the moment
// of the press.
bool fix_clears(const Fix& fix, bool has_control, bool running_here) {
    return fix.kind == Fix::clear_setting && has_control && !running_here;
}

}  // namespace receiver_config
