#pragma once
// What the VORQ and MSK144 bridges share: one decoder program run as a child, fed the
// block audio as raw 12 kHz 16-bit little-endian samples, its output read line by line.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"
#include "platform/child.hpp"

namespace sig {

class DecoderBridge {
public:
    struct Setup {
        std::string mode_name;     // "VORQ", "MSK144": in the warnings
        std::string env_program;   // the variable that may name another program
        std::string program;       // the default program
        std::function<std::vector<std::string>(double time)> arguments;  // after the program
        std::function<void(const std::string& line)> parse;              // one complete line
    };

    static constexpr double restart_seconds = 30;
    // A live feed may not fall behind: a block the child has not taken within this time
    // means the child is stopped.
    static constexpr int write_limit_ms = 2000;
    // A recording (a blocking feed) waits for a slow child, which may pause to decode; one
    // that takes no input at all for this long is hung and stopped.
    static constexpr int stall_limit_ms = 30000;
    static constexpr std::size_t pending_limit = 65536;  // a longer unended line is dropped
    static constexpr double warning_interval = 600;      // block seconds between warnings
    // A jump in block time up to this long is filled with silence; a longer one, or one
    // back in time, starts a new stream.
    static constexpr double silence_limit = 10;

    // The context's channel names the bridge in warnings; its blocking flag chooses the
    // write limit.
    DecoderBridge(const ModemContext& context, Setup setup);
    ~DecoderBridge();

    void process(const AudioBlock& block);
    // UTC of the first sample of the running stream; -1 before it.
    double stream_start() const { return stream_start_; }
    // The program as named (the variable's value or the default).
    std::string program() const;

    // pcm12k value of one sample.
    static std::int16_t to_pcm(float x);

private:
    bool start(double time);
    void stop();
    void stopped(double time);
    void warn(double time, const std::string& text);
    bool write(const std::int16_t* data, std::size_t count);
    bool drain();
    void read_lines(double time);

    std::string channel_;
    bool blocking_;
    Setup setup_;
    std::unique_ptr<platform::Child> child_;
    std::string pending_;
    double stream_start_ = -1;
    std::uint64_t written_ = 0;  // samples written to the running stream
    double stopped_at_ = -1;
    double warned_at_ = -1;
    bool dropping_line_ = false;
    std::vector<std::int16_t> pcm_;
};

// Splits `text` at white space.
std::vector<std::string> split_words(const std::string& text);

}  // namespace sig
