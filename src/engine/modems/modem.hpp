#pragma once
// The records every part of the analysis path shares, the interface of the in-process
// demodulators, and the one place where a demodulator is chosen for a mode.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/mode_selection.hpp"
#include "engine/core/signal.hpp"

namespace sig {

// One block of real 12 kHz audio.
struct AudioBlock {
    std::vector<float> samples;
    double time = 0;            // UTC of the first sample
    bool reset = false;         // the source broke off, or a reset was asked for
    bool gap = false;           // samples were dropped before this block (input ring or queue full)
    std::uint64_t sequence = 0; // 1 for the analyzer's first block

    // Every demodulator starts over before a block that follows a break of either kind.
    bool breaks_continuity() const { return reset || gap; }
};

// Track ids of the decoders that no detector track stands behind.
inline constexpr std::uint32_t fixed_track_base = 0x80000000u;
inline constexpr std::uint32_t olivia_track_base = 0x80001000u;
inline constexpr std::uint32_t message_track_base = 0x80002000u;
inline constexpr std::uint32_t tone_pair_track_base = 0x80004000u;

// One signal being followed or decoded.
struct SignalTrack {
    std::uint32_t id = 0;
    SignalMode mode = SignalMode::UNKNOWN;   // UNKNOWN: not yet classified
    std::string variant;
    double audio_hz = 0;
    double bandwidth_hz = 0;
    double snr_db = 0;        // ridge peak over the noise floor
    double snr2_db = -999;    // in 2500 Hz; -999 while not measured
    double first_seen = 0;
    double last_seen = 0;
    double symbol_rate = 0;
    // Morse: the station's own pause between words, s (0: not known).
    double word_pause_s = 0;
    std::int32_t tone_count = 0;
    float confidence = 0;

    // The level reported for the track: snr2_db once measured, else snr_db.
    double level() const { return snr2_db > -900 ? snr2_db : snr_db; }
};

// What every demodulator of one channel is given besides its track.
struct ModemContext {
    std::string channel;
    std::string receiver;
    double dial_hz = 0;
    bool usb = true;
    double bandwidth_hz = 0;
    std::string picture_folder;   // empty: no pictures are written
    bool blocking = false;        // a recording: the feed waits for a slow decoder
};

// An in-process demodulator; owned by one owner and used from one thread at a time.
class Modem {
public:
    struct Output {
        // A whole message from an outside decoder, with its own frequency and level.
        struct Message {
            std::int32_t key = 0;     // low 12 bits name the sub-track
            double audio_hz = 0;
            double snr_db = 0;
            double time = 0;          // <= 0: the end of the block just processed
            std::string text;
        };
        std::string text;
        std::vector<SignalEvent> events;
        double audio_hz = 0;          // <= 0: no estimate
        std::string variant;
        float quality = 0;            // > 0: a decodable signal is heard
        double symbol_rate = 0;       // > 0: the speed the decoder follows (CW: dots a second)
        double word_pause_s = 0;      // > 0: CW: the pause between the station's words it has learnt
        std::vector<Message> messages;
    };

    virtual ~Modem() = default;
    virtual SignalMode mode() const = 0;
    virtual void process(const AudioBlock& block) = 0;
    virtual void retune(double audio_hz) = 0;
    virtual void reset() = 0;
    // Everything new since the previous call.
    virtual Output take_output() = 0;
    // The end of the input (a stop, the end of a recording): ends what is still being
    // received and waits at most `seconds` for output still being made elsewhere.
    virtual void finish(double seconds) { (void)seconds; }
};

// The variant text a demodulator for `mode` is built with.
std::string modem_variant(SignalMode mode, const SignalTrack& track, const ModeSelection& selection);

}  // namespace sig
