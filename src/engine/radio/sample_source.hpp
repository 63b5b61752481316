#pragma once
// Where a run's IQ blocks come from: a live receiver through its sample queue, or an IQ
// recording read as fast as the run takes it. A run has one loop for both; it watches the
// backlog and the receiver's health only for a live source.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/radio/iq_block.hpp"
#include "engine/radio/sample_queue.hpp"

struct Options;
class Radio;
class SampleQueue;

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // The receiver of a live source; null for a recording.
    virtual Radio* radio() { return nullptr; }
    bool live() { return radio() != nullptr; }
    // Starts the input; throws the user's sentence.
    virtual void start() = 0;
    // The next blocks; false when none came in time or the input has ended. Throws when
    // the input fails.
    virtual bool next(std::vector<IQBlock>& blocks) = 0;
    // The input has ended: the recording or --duration is over.
    virtual bool ended() const = 0;
    // Ends the input; never throws.
    virtual void stop() {}
    // Drops what is waiting (a retune's old samples).
    virtual void discard() {}
    // The queue behind a live source, for the health and Performance lines.
    virtual double backlog_seconds() const { return 0; }
    virtual double capacity_seconds() const { return 0; }
    virtual std::uint64_t dropped() const { return 0; }
    // Seconds the engine did not run while it waited for input, since the last call (a live
    // source only: a recording waits for nothing).
    virtual double take_paused() { return 0; }
};

// A live receiver: its blocks through `queue`, for --duration seconds of wall time (0:
// until stopped). `batch`: whole blocks per pop (a raw ADC receiver).
class RadioSource : public SampleSource {
public:
    RadioSource(Radio& radio, SampleQueue& queue, const Options& options, bool batch = false);
    Radio* radio() override { return &radio_; }
    void start() override;
    bool next(std::vector<IQBlock>& blocks) override;
    bool ended() const override;
    void stop() override;
    void discard() override;
    double backlog_seconds() const override;
    double capacity_seconds() const override;
    std::uint64_t dropped() const override;
    double take_paused() override;

private:
    using Clock = std::chrono::steady_clock;
    Radio& radio_;
    SampleQueue& queue_;
    const Options& options_;
    bool batch_;
    Clock::time_point start_;
    DeliveryWatch watch_;
};

// An IQ recording: little-endian signed 16-bit I,Q pairs.
struct Recording {
    std::string path;
    double rate = 0;                  // pairs a second
    double duration = 0;              // seconds of recording read at most; 0: to its end
    std::size_t block_pairs = 16384;  // pairs a block at most
    std::size_t map_bytes = 16 << 20; // a file's part mapped at a time
    bool pcm_blocks = false;          // blocks carry the pairs as read (IQBlock::pcm), not converted
    // UTC seconds of the first pair, asked when the input starts; none: 0.
    std::function<double()> origin;
    // The sentences of a failed read and of a recording that ends inside a pair.
    std::string read_failed = "Invalid PCM16 IQ input";
    std::string torn_pair = "Invalid PCM16 IQ input";
};

// Hands out the recording a block at a time. A file is mapped a part at a time and its
// blocks point into the mapping, which saves copying every pair; anything else (a pipe)
// is read a few blocks at a time.
class ReplaySource : public SampleSource {
public:
    explicit ReplaySource(Recording recording);
    ~ReplaySource() override;
    ReplaySource(const ReplaySource&) = delete;
    ReplaySource& operator=(const ReplaySource&) = delete;
    void start() override;
    bool next(std::vector<IQBlock>& blocks) override;
    bool ended() const override { return ended_ || pairs_ >= limit_; }

private:
    void refill();
    std::size_t read_up_to(std::size_t bytes);
    void unmap();

    Recording recording_;
    double origin_ = 0;
    int fd_ = -1;
    bool mapped_ = false;                // the recording is a file read through mappings
    std::uint64_t offset_ = 0;           // the file's first byte not yet held
    void* window_ = nullptr;             // the mapped part
    std::size_t window_bytes_ = 0;
    int part_slot_ = -1;                 // the part's guard against the file being cut short
    bool cut_ = false;                   // it was: the run ends
    std::uint64_t pairs_ = 0, limit_ = 0;
    bool ended_ = false;
    std::vector<std::int16_t> raw_;      // a pipe's reads
    const std::int16_t* held_data_ = nullptr;  // in raw_ or the mapped part
    std::size_t held_ = 0, taken_ = 0;   // pairs held, and of those handed out
    bool file_end_ = false;              // the held pairs are the recording's last
    bool torn_ = false;                  // ... followed by a part of a pair
};
