#pragma once
// What the option parser and capture planning need to know of one receiver backend: which
// backend-only settings it takes, its default and allowed sample rates and its capture
// limits. Each backend folder fills its own; the program layer hands the list to the parser.
#include <cstdint>
#include <string>
#include <vector>

struct Options;

struct BackendRules {
    std::string name;  // the --backend value

    // Which settings of one receiver family it takes; another backend refuses them.
    bool rx888_settings = false;    // --rx888-*; manual gain, no SDRplay settings, no IQ replay
    bool sdrplay_switches = false;  // --rf-notch, --mw-notch, --bias-t, --usb-mode
    bool rtl_settings = false;      // --rtl-*; no --api-library, whole PPM, no --antenna

    // The sample rate when --sample-rate is not given, in the legacy audio mode and in the
    // wideband modes.
    std::int32_t audio_mode_rate = 1024000;
    std::int32_t wideband_rate = 2400000;

    // Throws the user's sentence when the hardware cannot run at the options' sample rate.
    void (*check_sample_rate)(const Options& options) = nullptr;
    // The RF width a capture at this sample rate carries; none: the sample rate itself.
    double (*capture_width)(double sample_rate) = nullptr;
    // Chooses the capture centre and sample rate for a selection spanning low..high Hz (set
    // when the capture planning, not --sample-rate, picks the rate); throws CaptureFitError
    // when no capture holds it.
    void (*plan)(Options& options, double low, double high, bool centre_given) = nullptr;
};

using BackendRulesList = std::vector<BackendRules>;
