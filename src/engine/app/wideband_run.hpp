#pragma once
// The engine's run for the modes decoder, hybrid and receivers: one receive engine, the
// decoder capture and pool around it, fed from a sample source: a radio's sample queue or
// an IQ recording.
#include <atomic>
#include <memory>

struct Options;
struct EngineRun;
class SampleSource;
class Daemon;
namespace callsign {
class CallsignCheck;
}

// Runs until `stop` is set or the source ends (--duration, the end of the IQ file); throws
// on failure after its own clean-up.
void decode_receiver(const Options& options, SampleSource& source, Daemon& daemon, std::atomic<int>& stop,
                     std::shared_ptr<callsign::CallsignCheck>& check);

// The wideband run mode of the engine entry: the sample queue, the radio (or the IQ
// file), decode_receiver, then the callsign check's finish and summary.
void wideband_run(const EngineRun& run);
