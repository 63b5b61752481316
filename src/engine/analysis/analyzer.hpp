#pragma once
// The engine of one analysis channel: buffers the channel's 12 kHz audio, runs the
// detector over it block by block on the shared analysis pool, starts demodulators on
// the signals it finds, turns their text into events and hands every event to the
// channel's sinks in order.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/analysis/mode_selection.hpp"
#include "engine/core/signal.hpp"
#include "engine/modems/modem.hpp"

namespace sig {

class Analyzer {
public:
    struct Config {
        std::string id;
        std::string receiver;
        double dial_hz = 0;
        bool usb = true;
        double bandwidth_hz = 3000;
        ModeSelection selection;
        std::string pictures;
        std::vector<std::shared_ptr<EventSink>> sinks;
        bool pooled = true;          // false: each push is processed at once on the caller's thread
        double ring_seconds = 4.0;
        bool blocking = false;       // a push waits for room instead of dropping audio
        // Where demodulators come from; sig::make_modem unless a test stands in.
        std::function<std::unique_ptr<Modem>(SignalMode, const SignalTrack&, const ModeSelection&, const ModemContext&)>
            modem_factory;
    };
    struct Stats {
        std::uint64_t blocks = 0;
        std::uint64_t dropped = 0;
        std::uint64_t events = 0;
    };
    struct Impl;

    explicit Analyzer(Config config);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // From one producer thread. True when every sample was taken.
    bool push(const float* samples, std::uint64_t count, double time, bool reset = false);
    // Lets the queued audio be processed (at most 10 s), ends pending text lines and
    // refreshes the snapshot.
    void flush();
    // Waits (at most 10 s) until the queued audio has been processed.
    void drain();
    // The channel's tracks in id order as of the last processed block or flush.
    std::vector<SignalTrack> snapshot() const;
    Stats stats() const;
    // Resets every demodulator before the next block; never blocks.
    void reset();
    const std::string& channel() const;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
