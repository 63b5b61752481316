#pragma once
// UTC periods of the digital modes (their lengths are in engine/core/modes.hpp): the decode job of one complete
// channel period, the audio slots that cut channel audio into periods, the UTC stamp
// helpers and the choice of decoder channels whose programs exist.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"

struct Options;

// JS8, JS8-FAST, JS8-TURBO and JS8-SLOW.
bool js8_family(DigitalMode mode);
// The JS8 decoder's speed letter: "A" JS8, "B" JS8-FAST, "C" JS8-TURBO, "E" JS8-SLOW.
const char* js8_speed_letter(DigitalMode mode);

// One complete period of one channel's 12 kHz audio.
struct DecodeJob {
    double start = 0;  // UTC period start, seconds
    double dial = 0;   // Hz
    std::vector<float> audio;
    DigitalMode mode = DigitalMode::FT8;
    std::chrono::steady_clock::time_point queued{};  // set by the decoder pool
};

// The audio rows a channel list needs: JS8 speeds on one dial share a row.
std::vector<DecoderChannel> audio_rows(const std::vector<DecoderChannel>& channels);

class AudioSlots {
public:
    AudioSlots(std::vector<DecoderChannel> channels, std::function<void(DecodeJob)> on_job);

    // Restarts every channel; `utc` is the time of the next audio sample. Collection
    // begins at each mode's next boundary at least 0.1 s ahead.
    void reset(double utc);
    // Gives up the period in progress of the channels whose period is `seconds` long.
    void abandon(double seconds);
    // Appends one block (one vector per row, all of one length) and hands on the
    // periods it completes, earliest start first.
    void process(const std::vector<std::vector<float>>& rows);

private:
    struct Channel {
        double dial;
        DigitalMode mode;
        std::size_t row;
        std::int64_t interval = 0;
        std::int64_t begin = 0;
        std::vector<float> samples;
    };
    std::vector<Channel> channels_;
    std::size_t rows_ = 0;
    std::function<void(DecodeJob)> on_job_;
    double start_ = 0;
    std::int64_t position_ = 0;
};

// strftime of UTC epoch seconds; throws "Invalid UTC timestamp" when nothing results.
std::string utc_stamp(std::int64_t seconds, const char* format);
// "YYYYMMDD_HHMMSS" (UTC) to epoch seconds.
std::int64_t parse_utc(const std::string& text);

// Full path of a decoder program (program folder, then PATH), or empty.
std::string decoder_program(const std::string& name);

// The channels whose decoder program exists; with `reasons`, one line per missing program.
std::vector<DecoderChannel> decodable_channels(const Options& options, std::vector<DecoderChannel> channels,
                                               std::string* reasons);
