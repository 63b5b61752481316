#pragma once
// The engine program's entry: one-shot commands, stop sources and run-mode dispatch.
// Subsystems that arrive later are plugged in through EngineHooks (filled by the
// program's main); a run mode whose hook is empty says so and exits 1. Each hook goes
// when its subsystem lands and the entry calls it directly.
#include <atomic>
#include <string>

#include "engine/core/options.hpp"
#include "engine/app/audio_run.hpp"
#include "engine/app/run_control.hpp"
#include "engine/app/wideband_run.hpp"

// What a run-mode hook is given. The hook owns everything of its run: the sample queue,
// the radio (or the IQ file), the run loop and what follows it (callsign check summary).
struct EngineRun {
    const Options& options;
    Daemon& daemon;
    std::atomic<int>& stop;   // the `interrupted` flag
};

struct EngineHooks {
    // decoder, hybrid, receivers: queue (32000, wake 1280), open_radio unless --iq-file,
    // decode_receiver, then the callsign check's finish and summary. Tests put a stand-in here.
    void (*wideband_run)(const EngineRun& run) = &::wideband_run;
    // audio: queue, the radio or the IQ file, the legacy audio loop and its output.
    void (*legacy_audio_run)(const EngineRun& run) = &::legacy_audio_run;
    // USB driver-service verbs; each returns its exit code and fills `message` where it has one.
    int (*usb_service_run)(const std::string& product, const std::string& log_file) = nullptr;
    int (*usb_service_install)(const std::string& product, const std::string& log_file, std::string& message) = nullptr;
    int (*usb_service_remove)(const std::string& product, std::string& message) = nullptr;
    int (*usb_bind_all)(std::string& message) = nullptr;
};

// The whole program: returns the exit code (0 done, 1 any error, 2 USB service misuse).
int engine_main(int argc, char** argv, const EngineHooks& hooks);
