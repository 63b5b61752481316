#pragma once
// One receiver backend as the engine's backend table holds it. Each backend folder makes
// its own entry; the table in the program layer lists them, and the radio factory, the
// receiver listing and the run ask the entry instead of comparing backend names.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/backend_rules.hpp"
#include "engine/radio/radio.hpp"

struct Options;

// What one --list-devices walk shares between the backends it asks.
struct DeviceListing {
    std::ostream& out;
    std::ostream& err;
    unsigned lines = 0;   // receiver lines so far: the next line is numbered `lines`
    unsigned notes = 0;   // note lines so far
    bool alone = false;   // --backend named this backend and only it lists
    // Told once every backend has listed, before "No receivers found".
    std::vector<std::function<void(DeviceListing&)>> afterwards;
};

// The entry extends the backend's rules (its name, settings and capture limits), which the
// option parser reads.
struct Backend : BackendRules {
    // Opens and configures the receiver the options select, its settings built from them;
    // throws the user's sentence.
    std::unique_ptr<Radio> (*open)(const Options& options) = nullptr;
    // Adds its receiver lines and notes to the listing; never throws.
    void (*list)(const Options& options, DeviceListing& listing) = nullptr;
    // Named by --backend, it lists every backend's receivers, not only its own.
    bool lists_all = false;
    // Hands raw ADC samples to a receive engine of its own (Radio::raw_spectrum), in
    // blocks the run takes from the queue in batches.
    bool raw_adc = false;
    // Why it cannot serve the legacy audio mode; empty when it can.
    std::string audio_mode_refusal;
};
