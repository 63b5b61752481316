#pragma once
// Audio receivers: a channel DSP producing audio every frame, and the output that
// delivers it to one destination: a local stream socket (float32 little-endian mono, no
// framing), a WAV file or a sound device. Socket outputs share one delivery thread of the
// process; a file or device has a thread of its own. The frame thread never waits for the
// destination: blocks go through a queue of at most half a second that the producer only
// try-locks, dropping audio when the output is behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "engine/live/channel_dsp.hpp"

namespace live {

// A 16-bit mono PCM WAV file whose sizes are patched when it ends.
class WavFile {
public:
    // `exclusive`: only a new file is made, never through a link and never on a path with a
    // ".." component; otherwise an existing file is truncated. Throws "Cannot open WAV
    // output: " + path (+ ": " + the reason).
    WavFile(const std::string& path, int rate, bool exclusive);
    // Patches the sizes of an unfinished file (errors ignored) and closes it.
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Samples are clamped to +-1 and scaled by 32767. Throws "WAV reached its 4 GiB size
    // limit" or "Failed writing WAV audio".
    void write(const float* samples, std::size_t count);
    // Writes the final sizes; throws "Failed finalizing WAV audio".
    void finish();
    std::uint32_t data_bytes() const { return data_; }

private:
    void header();
    int fd_ = -1;
    int rate_;
    std::uint32_t data_ = 0;
    bool finished_ = false;
};

// The destination of one audio channel, shared by the channel's successive DSPs (a live
// retuning or a retune keeps it, so the stream or recording goes on).
class Output {
public:
    // Starts the delivery. A WAV file is made here, so a path that cannot be used fails
    // at once (the message of WavFile).
    explicit Output(AudioChannel channel);
    // Stops the delivery; reports the samples dropped, if any.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The producer's side (one producer at a time): never waits. `later`: the socket
    // delivery is woken by the next `deliver_offered` instead, so that the channels of one
    // frame cost it one wake-up, not one each.
    void offer(std::vector<float>&& block, bool later = false);
    // Wakes the socket delivery for what was offered `later` since the last call.
    static void deliver_offered();
    // Discards the queued audio (after a capture discontinuity).
    void flush();
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t capacity() const { return bound_; }

    // One pass of the shared socket delivery: connects when due, sends what is queued.
    // Returns the socket to wait on for room (the listener is behind), else -1; `next` is
    // lowered to when this output wants its next pass (a connection try, a part piece).
    int deliver(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
    // Closes the connection; only once the shared delivery no longer passes over this output.
    void disconnect();

private:
    void run_file_or_device();
    bool take(std::vector<float>& local, std::size_t& sent, int& generation, bool whole_queue = false);
    // A piece is queued or the queue was flushed: the socket delivery looks again.
    void wake();

    AudioChannel channel_;
    std::uint64_t bound_;
    std::atomic<bool> stop_{false};
    std::atomic<int> generation_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex lock_;
    std::deque<std::vector<float>> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t piece_ = 0;  // samples of a piece: the listener's 40 ms
    // Samples taken for delivery past the last whole piece: the queue wakes the delivery
    // thread when it completes a piece at the listener, not only when it holds one.
    std::uint64_t carry_ = 0;
    std::unique_ptr<WavFile> wav_;
    std::thread thread_;  // a file or device only
    // The socket delivery's state, touched only by its thread.
    int fd_ = -1;
    std::chrono::steady_clock::time_point retry_{};
    bool waiting_said_ = false;
    bool refused_said_ = false;
    int delivered_generation_ = 0;
    std::vector<float> local_;
    std::size_t sent_ = 0;     // samples of local_ already sent
    std::size_t partial_ = 0;  // bytes of the sample at sent_ already sent
    std::chrono::steady_clock::time_point partial_due_{};  // when a part of a piece may go
};

// One running audio receiver of the hub.
class AudioDSP {
public:
    // Builds the channel DSP, then takes `output` or, when empty and the channel is
    // enabled, makes its own.
    AudioDSP(AudioChannel channel, double rate, double centre, std::shared_ptr<Output> output,
             std::shared_ptr<SpectrumRows> engine, bool attach);
    // Releases the output first (which may join its thread), then the channel DSP.
    ~AudioDSP();
    AudioDSP(const AudioDSP&) = delete;
    AudioDSP& operator=(const AudioDSP&) = delete;

    // One frame; never throws. The first failure disables the receiver for good. `later`:
    // its audio waits for `Output::deliver_offered`.
    void process(const SpectrumFrame& frame, bool later = false);
    // After a capture discontinuity: the DSP restarts and the queued audio goes.
    void reset();

    ChannelDSP& dsp() { return dsp_; }
    const ChannelDSP& dsp() const { return dsp_; }
    const std::shared_ptr<Output>& output() const { return output_; }
    // The channel's settings, with the gain it runs at now.
    AudioChannel channel() const;
    bool disabled() const { return disabled_.load(); }

private:
    ChannelDSP dsp_;
    std::shared_ptr<Output> output_;
    std::atomic<bool> disabled_{false};
    std::vector<float> block_;
};

}  // namespace live
