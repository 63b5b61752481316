/*
 * Answers the RADIO requests of the control socket. radio_request sends settings to the running
 * reporters and decoders, band changes to the retune function, and the rest to the radio itself.
 * RetuneHandler does its checks and builds the new state first, then hands control_ a short piece
 * of work that moves the radio and swaps that state in. Until the radio has moved, current_ keeps
 * the old options, so a refused or failed retune leaves them as they were.
 */
#include "engine/live/radio_handler.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "engine/decode/decoder.hpp"
#include "engine/decode/slots.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/radio_settings.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/reporter_sink.hpp"

namespace {

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

std::string live_setting(const RadioHandlerParts& parts, const std::string& request) {
    const auto settings = parse_live_settings(request);
    // A setting missing from the request counts as not switched on, so only an explicit "true" can
    // be refused below; switching a reporter off needs no callsign.
    auto on = [&](const char* key) {
        auto it = settings.find(key);
        return it != settings.end() && it->second == "true";
    };
    // Every entry is checked before any is applied.
    const char* refused = nullptr;
    if (on("pskreporter") && !parts.psk) refused = "pskreporter";
    else if (on("wsprnet") && (!parts.pool || !parts.pool->can_wsprnet())) refused = "wsprnet";
    if (refused)
        throw std::runtime_error(std::string(refused) +
                                 " needs a valid callsign and grid square at the receiver's start: restart it");
    for (const auto& [key, value] : settings) {
        const bool yes = value == "true";
        if (key == "decode-depth") {
            if (parts.pool) parts.pool->set_decode_depth(std::stoi(value));
        } else if (key == "known-channels-report") {
            sig::set_known_text_reports(yes);
        } else if (key == "online-callsign-check") {
            if (parts.online_callsign_check) parts.online_callsign_check(yes);
        } else if (key == "pskreporter") {
            if (parts.psk) parts.psk->enabled.store(yes, std::memory_order_release);
        } else if (key == "wsprnet") {
            if (parts.pool) parts.pool->set_wsprnet(yes);
        }
    }
    // 14 is the length of "RADIO SETTING ", so the log and the reply carry only the settings.
    const std::string rest = live_setting_command(settings).substr(14);
    std::cerr << "Live setting applied: " << rest << "\n" << std::flush;
    return "OK SETTING " + rest;
}

std::vector<double> dials(const std::vector<DecoderChannel>& channels) {
    std::vector<double> out;
    for (const auto& c : channels) out.push_back(c.dial);
    return out;
}

}  // namespace

// Settings and retunes are matched before the radio is needed, so a setting also works during an
// IQ replay, where parts.radio is null.
std::string radio_request(const RadioHandlerParts& parts, const std::string& request) {
    if (starts(request, "RADIO SETTING ")) return live_setting(parts, request);
    if (starts(request, "RADIO RETUNE ")) {
        if (!parts.retune) throw std::runtime_error("Start in decoder or hybrid mode to enable live band changes");
        return parts.retune(request);
    }
    if (!parts.radio) throw std::runtime_error("Hardware control unavailable for IQ replay");
    return parts.radio->control(request);
}

RetuneHandler::RetuneHandler(Options& current, Radio& radio, DecoderPool* pool, RetuneControl& control,
                             RetuneSteps steps)
    : current_(current), radio_(radio), pool_(pool), control_(control), steps_(std::move(steps)) {}

std::string RetuneHandler::operator()(const std::string& request) {
    RetunePlan plan = parse_retune(request, current_);
    // Without spot no decoder channels are wanted, whatever the request lists, so such a retune
    // can pass the pool check below.
    if (!current_.spot) plan.channels.clear();
    plan.channels = decodable_channels(current_, plan.channels, nullptr);
    radio_.check_retune(plan.center);
    if (!pool_ && !plan.channels.empty())
        throw std::runtime_error("Start in decoder or hybrid mode to enable live band changes");
    // The hub is given the capture's own centre, in the check as in the apply.
    const double capture_centre = radio_.capture_center(plan.center);
    // A CHECK request ends here, before the pool, the hub or the options are changed.
    if (starts(request, "RADIO RETUNE CHECK ")) {
        if (steps_.hub_check) steps_.hub_check(capture_centre);
        return "OK RETUNE validated";
    }
    if (steps_.hub_check) steps_.hub_check(capture_centre);

    if (pool_) pool_->prepare_channels(plan.channels);
    // The new options are built in a copy, which replaces current_ only after the radio has moved.
    Options next = current_;
    next.frequency = plan.center;
    next.decoder_channels = plan.channels;
    next.decoders = static_cast<std::int32_t>(plan.channels.size());
    if (plan.has_known) sig::known_band_modes(next.known_selection, plan.known);
    std::shared_ptr<void> fresh = steps_.make_capture ? steps_.make_capture(next) : nullptr;
    // Must come before hub_prepare, because the hub uses this selection for its next retune
    // preparation.
    if (steps_.hub_set_known) steps_.hub_set_known(next.known_selection);
    std::function<void()> hub_work;
    if (steps_.hub_prepare) hub_work = steps_.hub_prepare(capture_centre);

    // The work refers to local variables of this call, so request has to run it before it returns;
    // its result becomes the reply.
    std::string reply = control_.request([&]() -> std::string {
        try {
            radio_.retune(plan.center);
        } catch (...) {
            // The radio refused the move: the capture is rebuilt, the hub gets the old known
            // selection back and is reset, and the error goes on to the caller. current_ has not
            // been touched.
            if (steps_.rebuild_capture) steps_.rebuild_capture();
            if (steps_.hub_set_known) steps_.hub_set_known(current_.known_selection);
            if (steps_.hub_reset) steps_.hub_reset();
            throw;
        }
        // Samples queued before the move belong to the old centre, so they are dropped before the
        // new capture takes over.
        if (steps_.discard_queue) steps_.discard_queue();
        // hub_work must run once: it is passed along with the new capture, or run directly when
        // there is no capture to switch.
        if (steps_.switch_capture) steps_.switch_capture(std::move(fresh), hub_work);
        else if (hub_work) hub_work();
        current_ = next;
        std::ostringstream line;
        line << "Retuned receiver: center=" << plan.center << " Hz, " << plan.channels.size()
             << " decoder channels; discarded partial intervals\n";
        std::cerr << line.str() << std::flush;
        char text[96];
        // %f writes six decimals, as in "OK RETUNE center=14074000.000000 channels=2".
        std::snprintf(text, sizeof text, "OK RETUNE center=%f channels=%zu", plan.center, plan.channels.size());
        return text;
    });
    // Reached only after a successful retune, since a failure leaves by exception; the hub then
    // keeps its old dials.
    if (steps_.hub_set_decoders) steps_.hub_set_decoders(dials(plan.channels));
    return reply;
}
