#pragma once
// The tovrek program: command line, period WAV, decode and one line per readable frame.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "js8/tovrek/decoder_link.hpp"

namespace tovrek {

struct Options {
    std::string mode = "A";
    std::string utc = "000000";
    std::uint32_t high = 4000;
    std::string file;
};

struct SubmodeInfo {
    const char* letter;
    int code;
    int period;  // seconds
    int mask;    // decoder mask bit
};

// The checked run: submode, band and the period's start and end.
struct Period {
    SubmodeInfo submode;
    std::uint32_t high = 0;
    int start_seconds = 0;  // second of the day the period starts
    int end_utc = 0;        // second of the day it ends
    std::size_t samples = 0;
};

enum class Action { run, help, version };

std::uint32_t parse_unsigned_arg(const std::string& text);
Action parse_arguments(const std::vector<std::string>& args, Options& options);
Period check_options(const Options& options);
std::vector<std::int16_t> read_period_wav(const std::string& path, std::size_t samples);

// The Js8FrameLine of one decoded frame with its line feed, or empty when it prints nothing.
// Text of the frame line in UTF-8: bytes of a text that is not UTF-8 are Latin-1 letters.
std::string latin1_as_utf8(const std::string& text);
std::string frame_line(const DecodedFrame& frame, int submode, const std::string& utc, const std::string& mode);

using DecodeFunction = void (*)(std::int32_t, std::int32_t, std::int32_t, std::span<const std::int16_t>, std::int32_t,
                                const FrameCallback&);

// The whole program; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        DecodeFunction decode = &run_js8_decoder);

}  // namespace tovrek
