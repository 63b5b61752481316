#pragma once
// The RADIO requests of a running wideband receiver: live engine settings ("RADIO SETTING
// ..."), live retune ("RADIO RETUNE CHECK|APPLY ...") and everything else, which the radio
// backend answers.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/known_channels.hpp"
#include "engine/core/options.hpp"
#include "engine/live/retune_commands.hpp"

class Radio;
class DecoderPool;
class PskReporter;

// What the RADIO requests reach, for the life of the run. Only `radio` is required.
struct RadioHandlerParts {
    Radio* radio = nullptr;
    std::shared_ptr<PskReporter> psk;                  // may be empty
    DecoderPool* pool = nullptr;                       // may be null
    std::function<void(bool)> online_callsign_check;   // empty: no callsign check runs
    std::function<std::string(const std::string&)> retune;  // "RADIO RETUNE ..." requests
};

// Answers one RADIO request on the control thread; throws the user's sentence.
std::string radio_request(const RadioHandlerParts& parts, const std::string& request);

// What a retune changes besides the radio, supplied by the run. The capture steps run on
// the receive loop's thread inside the hand-over; the live-audio steps may be empty.
struct RetuneSteps {
    // Builds the decoder capture for `options` with its rows not yet in the receive
    // engine; the run keeps what it returns until `switch_capture` or drops it.
    std::function<std::shared_ptr<void>(const Options& options)> make_capture;
    // Receive loop: releases the current capture's rows, runs `hub_work`, attaches the
    // fresh capture's rows and makes it current.
    std::function<void(std::shared_ptr<void> fresh, const std::function<void()>& hub_work)> switch_capture;
    // Receive loop, after a failed radio retune: a fresh capture of the unchanged options.
    std::function<void()> rebuild_capture;
    // Receive loop: input still queued from the old tuning is dropped.
    std::function<void()> discard_queue;

    // The live-audio hub: throws when its channels would not fit a capture at the centre.
    std::function<void(double centre)> hub_check;
    // The work that moves the hub's channels to the centre (empty when none).
    std::function<std::function<void()>(double centre)> hub_prepare;
    std::function<void(const sig::KnownSelection&)> hub_set_known;
    std::function<void(const std::vector<double>& dials)> hub_set_decoders;
    std::function<void()> hub_reset;
};

// "RADIO RETUNE ..." of one run. Validation runs on the control thread; APPLY hands its
// work to the receive loop through `control` and waits for the loop's answer.
class RetuneHandler {
public:
    RetuneHandler(Options& current, Radio& radio, DecoderPool* pool, RetuneControl& control, RetuneSteps steps);
    std::string operator()(const std::string& request);

private:
    Options& current_;  // changed only by the apply, on the receive loop, while a request waits
    Radio& radio_;
    DecoderPool* pool_;
    RetuneControl& control_;
    RetuneSteps steps_;
};
