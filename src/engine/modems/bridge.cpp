#include "engine/modems/bridge.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <iostream>
#include <sstream>
#include <thread>

namespace sig {

DecoderBridge::DecoderBridge(const ModemContext& context, Setup setup)
    : channel_(context.channel), blocking_(context.blocking), setup_(std::move(setup)) {}

DecoderBridge::~DecoderBridge() { stop(); }

std::string DecoderBridge::program() const {
    const char* env = std::getenv(setup_.env_program.c_str());
    return env && *env ? env : setup_.program;
}

std::int16_t DecoderBridge::to_pcm(float x) {
    if (x < -1) return -32767;
    if (x > 1) return 32767;
    return static_cast<std::int16_t>(std::lround(x * 32767.0f));
}

void DecoderBridge::warn(double time, const std::string& text) {
    // At most one line per interval of block time, so a decoder that keeps failing does
    // not flood the log, yet a failure hours later is still reported.
    if (warned_at_ >= 0 && time - warned_at_ < warning_interval && time >= warned_at_) return;
    warned_at_ = time;
    std::cerr << "Analysis channel " << channel_ << ": " << text << '\n' << std::flush;
}

bool DecoderBridge::start(double time) {
    const std::string name = program();
    std::vector<std::string> argv{name};
    for (auto& a : setup_.arguments(time)) argv.push_back(std::move(a));
    platform::Child::Options options;
    options.input = true;
    options.low_priority = true;
    try {
        auto child = platform::Child::start(argv, options);
        stop();
        child_ = std::move(child);
        pending_.clear();
        dropping_line_ = false;
        stream_start_ = -1;
        written_ = 0;
        return true;
    } catch (const std::exception& e) {
        stopped_at_ = time;
        warn(time, "cannot run " + name + ": " + e.what());
        return false;
    }
}

void DecoderBridge::stop() {
    if (!child_) return;
    child_->close_stdin();
    for (int i = 0; i < 50 && !child_->exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!child_->exited()) {
        child_->kill();
        child_->wait();
    }
    child_.reset();
}

void DecoderBridge::stopped(double time) {
    std::ostringstream text;
    text << "the " << setup_.mode_name << " decoder stopped; starting it again in " << restart_seconds << " s";
    warn(time, text.str());
    stop();
    stopped_at_ = time;
}

bool DecoderBridge::write(const std::int16_t* data, std::size_t count) {
    // pcm12k is little-endian; this machine is too, so the samples go as they are.
    static_assert(std::endian::native == std::endian::little);
    using clock = std::chrono::steady_clock;
    // A pipe takes a piece of at most PIPE_BUF bytes whole or not at all, so every piece
    // that goes in is progress the child made.
    constexpr std::size_t piece = PIPE_BUF / sizeof(std::int16_t);
    const auto began = clock::now();
    auto progress = began;
    for (std::size_t at = 0; at < count;) {
        const auto deadline = blocking_ ? progress + std::chrono::milliseconds(stall_limit_ms)
                                        : began + std::chrono::milliseconds(write_limit_ms);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        const std::size_t n = std::min(piece, count - at);
        // Short waits, reading in between: a child blocked on its full output pipe would
        // otherwise never take its input.
        if (!child_->write_all(data + at, n * sizeof(std::int16_t), int(std::min<long long>(left, 100)))) {
            if (child_->exited() || !drain()) return false;
            continue;
        }
        at += n;
        written_ += n;
        progress = clock::now();
    }
    return true;
}

void DecoderBridge::process(const AudioBlock& block) {
    const double t = block.time;
    if (child_ && stream_start_ >= 0) {
        // Keep the stream's clock true to the block times: a short hole becomes silence,
        // anything else a new stream.
        const double expected = stream_start_ + double(written_) / 12000.0;
        const double missing = t - expected;
        if (std::abs(missing) > 0.5 / 12000.0) {
            if (missing > 0 && missing <= silence_limit) {
                std::vector<std::int16_t> zeros(static_cast<std::size_t>(std::llround(missing * 12000)), 0);
                if (!write(zeros.data(), zeros.size())) {
                    stopped(t);
                    return;
                }
            } else {
                stop();
                stopped_at_ = -1;
            }
        }
    }
    if (!child_) {
        if (stopped_at_ >= 0 && t - stopped_at_ < restart_seconds && t >= stopped_at_) return;
        if (!start(t) || !child_) return;
    }
    if (stream_start_ < 0) stream_start_ = t;
    pcm_.resize(block.samples.size());
    for (std::size_t i = 0; i < block.samples.size(); ++i) pcm_[i] = to_pcm(block.samples[i]);
    if (!write(pcm_.data(), pcm_.size())) {
        stopped(t);
        return;
    }
    read_lines(t);
}

bool DecoderBridge::drain() {
    char buffer[4096];
    int n;
    while ((n = child_->read_some(buffer, sizeof buffer, 0)) > 0) {
        pending_.append(buffer, std::size_t(n));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (dropping_line_) {
                dropping_line_ = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            setup_.parse(line);
        }
        if (pending_.size() > pending_limit) {
            // A line this long is no decode line: drop it up to its end.
            pending_.clear();
            dropping_line_ = true;
        }
    }
    return n != 0;
}

void DecoderBridge::read_lines(double time) {
    if (!drain()) stopped(time);
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace sig
