// Engine launch settings: one receiver's engine profile for a set of channel groups, and
// the refusals of receiver settings that cannot work.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/backend_type.hpp"
#include "engine/core/band_presets.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/radio/catalog.hpp"
#include "engine/radio/sdrplay/rf_gain.hpp"
#include "engine/radio/sdrplay/sdrplay_radio.hpp"
#include "gui/planner/planner.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// A model missing from this table accepts no antenna by name, so the answer for it is false.
// check_sdrplay asks only when the settings name an antenna and the model is known.
bool antenna_on(const std::string& model, const std::string& antenna) {
    static const std::map<std::string, std::set<std::string>> ports{
        {"RSP2", {"A", "B", "HiZ"}},
        {"RSPdx", {"A", "B", "C"}},
        {"RSPdxR2", {"A", "B", "C"}},
        {"RSPduo", {"A", "HiZ"}},
    };
    auto it = ports.find(model);
    return it != ports.end() && it->second.count(antenna);
}

// The backend a receiver's settings name; SDRplay when they name none.
BackendType launch_backend(const Values& settings) {
    const auto backend = backend_of(settings);
    if (!backend) fail("Unsupported receiver backend");
    return *backend;
}

// The session's shared settings under the receiver's own, without what its backend or a
// launched engine does not take.
Values receiver_settings(const Values& shared, const ReceiverProfile& receiver) {
    // Audio and analysis channels belong to the whole session, so they come out here; place_groups
    // puts back just those whose groups this receiver gets.
    Values settings = without_analysis(without_audio(shared));
    // An empty value in the receiver's own settings removes the shared one and leaves the key
    // unset; another value replaces it. A key outside device_keys() throws, so session-wide keys
    // such as `bands` cannot be set per receiver.
    for (const auto& [key, value] : receiver.values) {
        if (!device_keys().count(key)) fail("Unsupported receiver setting: " + key);
        if (value.empty())
            settings.erase(key);
        else
            settings[key] = value;
    }
    // Read after the merge, since the receiver's own backend overrides the shared one and decides
    // which keys are removed below.
    const BackendType backend = launch_backend(settings);
    const bool rx888 = backend == BackendType::rx888, rtl = backend == BackendType::rtl_sdr;
    if (rx888)
        for (const char* key : {"gain-reduction", "lna-state", "usb-mode", "api-library",
                                "rf-notch", "mw-notch", "antenna", "agc", "sample-rate"})
            settings.erase(key);
    settings["serial"] = receiver.serial;
    if (rtl)
        for (const char* key : {"gain-reduction", "lna-state", "usb-mode", "api-library",
                                "rf-notch", "mw-notch", "antenna"})
            settings.erase(key);
    else
        for (const char* key : {"rtl-gain", "direct-sampling", "rtl-bias-t"}) settings.erase(key);
    // place_groups writes the bands or frequencies again from this receiver's groups. Left in, the
    // session's full lists would make the engine take groups meant for other receivers.
    for (const char* key : {"decoders", "bands", "frequencies", "pid-file", "log-file"})
        settings.erase(key);
    settings["daemon"] = "false";
    settings["spot-dedup"] = "true";
    if (!receiver.spot) settings["spot"] = "off";
    if (!receiver.share) settings["share"] = "off";
    return settings;
}

// Band modes only for the bands this receiver takes.
void keep_known_band_modes(Values& settings, const std::vector<std::string>& bands) {
    if (auto it = settings.find("known-band-modes"); it != settings.end()) {
        std::vector<std::string> kept;
        // The part before the colon goes through band_id because `bands` holds ids, but the item
        // is kept as written. Items without a colon are dropped.
        for (const auto& item : pieces(it->second, ',')) {
            auto colon = item.find(':');
            if (colon == std::string::npos) continue;
            std::string band = band_id(item.substr(0, colon));
            if (std::find(bands.begin(), bands.end(), band) != bands.end()) kept.push_back(item);
        }
        if (kept.empty())
            settings.erase(it);
        else
            it->second = join(kept, ",", ",");
    }
}

// The bands, frequencies and consumers of the groups in `mask`, and a centre that covers
// the consumers when none is set.
void place_groups(Values& settings, const Values& shared, const std::vector<Group>& groups,
                  std::uint64_t mask, bool rx888, ReceiverLaunch& launch) {
    std::string band_list;
    bool any_consumer = false;
    // Looks at every group, not just those in `mask`: once the session has a consumer, a receiver
    // that gets only bands is given an explicit centre too.
    for (const auto& g : groups) any_consumer = any_consumer || !g.consumer_id.empty();
    double lowest = 0, highest = 0;
    bool first = true;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Bit i of the mask stands for groups[i]. The shift is defined only for i below 64, so the
        // list must hold no more than 64 groups.
        if (!((mask >> i) & 1u)) continue;
        const Group& g = groups[i];
        // A band or custom frequency counts with 5 kHz added above its high edge; a consumer's
        // edges are used as they are.
        double top = g.consumer_id.empty() ? g.high + 5000 : g.high;
        lowest = first ? g.low : std::min(lowest, g.low);
        highest = first ? top : std::max(highest, top);
        first = false;
        if (!g.consumer_id.empty()) {
            std::string key = (g.analysis ? "analysis." : "audio.") + g.consumer_id;
            // `at` throws when the key is missing, so the groups must have been made from these
            // same shared values.
            settings[key] = shared.at(key);
            continue;
        }
        if (!band_list.empty()) band_list += ',';
        band_list += g.name.empty() ? g.frequency_text : g.name;
        if (!g.name.empty()) launch.bands.push_back(g.name);
    }
    keep_known_band_modes(settings, launch.bands);
    if (!band_list.empty()) {
        // Band groups are bands even in a session without a band list (the band picker's trials).
        bool custom = false;
        for (std::size_t i = 0; i < groups.size(); ++i)
            custom = custom || (((mask >> i) & 1u) && groups[i].consumer_id.empty() &&
                                groups[i].name.empty());
        // Custom frequencies go under `bands` too when the session has that key; `frequencies` is
        // used when it has not and a chosen group is custom.
        settings[shared.count("bands") || !custom ? "bands" : "frequencies"] = band_list;
    } else {
        // Set before the call, because for_mode keeps `receivers` but turns other modes into
        // `audio`, which would also remove the centre frequency.
        settings["mode"] = "receivers";
        settings = for_mode(settings, false);
    }
    // The centre lies 8 kHz above the middle of the span. A consumer from 7000000 to 7010000 with
    // a band from 7074000 to 7077000 spans 7000000 to 7082000, so the centre is 7041000 + 8000 =
    // 7049000. `first` is still true when the mask chose no group, and then no centre is set.
    if (!rx888 && !settings.count("center-frequency") && any_consumer && !first)
        settings["center-frequency"] = platform::fixed((lowest + highest) / 2 + 8000, 6);
}

// The RTL-SDR's direct sampling chosen when Automatic, and the captures its tuner cannot take
// refused.
Options check_rtl(Values& settings, const ReceiverProfile& receiver) {
    Options options = validate(settings);
    // Both edges read `options` when called, so they follow each later validate() that replaces
    // it.
    auto top = [&] { return options.frequency + options.capture_width / 2; };
    auto bottom = [&] { return options.frequency - options.capture_width / 2; };
    int hf = static_cast<int>(radios::rtl_hf(radios::catalog(), receiver.model));
    if (auto it = settings.find("direct-sampling"); it != settings.end() && it->second == "auto") {
        // The capture is measured with direct sampling off before choosing. Centred on 7.1 MHz and
        // 2 MHz wide it tops at 8.1 MHz, so hf 2 gives `q` and hf 0 gives `q-check`; centred on 29
        // MHz it tops at 30 MHz and stays off.
        it->second = "off";
        if (hf == 2 || hf == 0) {
            options = validate(settings);
            if (top() <= 28800000.0) settings["direct-sampling"] = hf == 2 ? "q" : "q-check";
        }
    }
    options = validate(settings);
    if (options.direct_sampling != 0 && top() > 28800000.0)
        throw CaptureFitError(
            "direct sampling covers HF only (up to 28.8 MHz); turn Direct sampling off in SDR "
            "Config for 6 m and up");
    std::string device = receiver.model.empty() ? "RTL-SDR" : receiver.model;
    // The order picks the message: hf 1 first, then a capture below 24 MHz and above 28.8 MHz at
    // once, which neither path covers, and last one that direct sampling could take. hf 3 skips
    // the 24 MHz limit.
    if (options.direct_sampling == 0 && hf != 3 && bottom() < 24000000.0) {
        if (hf == 1) throw CaptureFitError("HF needs an upconverter in front of the " + device);
        if (top() > 28800000.0)
            throw CaptureFitError(
                "HF and 6 m or up do not fit one RTL-SDR capture: direct sampling takes HF (up to "
                "28.8 MHz), the "
                "tuner 24 MHz and up");
        throw CaptureFitError(
            "HF on the " + device +
            " needs direct sampling; set Direct sampling to Automatic in SDR Config");
    }
    return options;
}

// An SDRplay's antenna, notches and RF gain state refused where its model lacks them.
void check_sdrplay(const Options& options, const ReceiverProfile& receiver) {
    const std::string& model = receiver.model;
    // Without a known model there is nothing to hold the antenna and notches against, so only the
    // RF gain check below applies.
    if (!model.empty() && model != "Unknown RSP") {
        if (!options.antenna.empty() && !antenna_on(model, options.antenna))
            fail("Antenna is unavailable on " + model);
        auto notches = radio_notches(model);
        if ((options.mw_notch && !notches.count("mw-notch")) ||
            (options.rf_notch && !notches.count("rf-notch")))
            fail("Selected hardware notch is unavailable on " + model +
                 "; turn it off in SDR Config");
    }
    // The table's size is the number of states: with 10 entries, states 0 to 9 pass and 10 is
    // refused with "(0-9)". Without a table only the 0 to 255 limit holds; an empty table refuses
    // every state and names no range.
    auto table = rf_gain_reductions(model, receiver_rf_frequency(options), options.antenna);
    if (options.lna_state < 0 || options.lna_state > 255 ||
        (table && options.lna_state >= static_cast<std::int32_t>(table->size()))) {
        std::string text = "RF gain state " + std::to_string(options.lna_state) +
                           " is not available with this antenna and frequency";
        if (table && !table->empty()) text += " (0-" + std::to_string(table->size() - 1) + ")";
        fail(text);
    }
}

}  // namespace

ReceiverLaunch make_launch(const SessionProfile& session, const ReceiverProfile& receiver,
                           const std::vector<Group>& groups, std::uint64_t mask) {
    const Values& shared = session.values;
    Values settings = receiver_settings(shared, receiver);
    const BackendType backend = launch_backend(settings);
    const bool rx888 = backend == BackendType::rx888, rtl = backend == BackendType::rtl_sdr;

    ReceiverLaunch launch;
    launch.serial = receiver.serial;
    launch.model = receiver.model;
    // Must be read before place_groups, which may write a centre of its own into the same
    // settings.
    launch.automatic_center = !settings.count("center-frequency");

    auto mode = shared.find("mode");
    // In audio mode the groups and mask are not used, and a centre frequency from the settings is
    // dropped.
    const bool audio_mode = mode != shared.end() && mode->second == "audio";
    if (!audio_mode)
        place_groups(settings, shared, groups, mask, rx888, launch);
    else
        settings.erase("center-frequency");

    if (!settings.count("audio-control"))
        settings["audio-control"] =
            control_socket_path("service-audio-" + receiver.serial + ".sock");
    std::string& control = settings["audio-control"];
    // 8 is the length of "{serial}"; only its first occurrence is replaced. The path is shortened
    // after that, since the serial changes its length.
    if (auto at = control.find("{serial}"); at != std::string::npos)
        control.replace(at, 8, receiver.serial);
    control = fitting_socket_path(control);

    // Runs once the settings are complete, as the options are parsed from them. check_rtl may also
    // rewrite `direct-sampling`, so the move into the launch has to come later.
    Options options = rtl ? check_rtl(settings, receiver) : validate(settings);
    if (!rtl && !rx888) check_sdrplay(options, receiver);
    launch.values = std::move(settings);
    launch.options = std::move(options);
    return launch;
}

}  // namespace launcher
