#include "engine/radio/sample_source.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"

RadioSource::RadioSource(Radio& radio, SampleQueue& queue, const Options& options, bool batch)
    : radio_(radio), queue_(queue), options_(options), batch_(batch) {}

void RadioSource::start() {
    queue_.configure(radio_.sample_rate(), options_.buffer_seconds);
    radio_.start(queue_);
    queue_.batch = batch_;
    start_ = last_sample_ = Clock::now();
}

bool RadioSource::next(std::vector<IQBlock>& blocks) { return pop_delivered(queue_, blocks, last_sample_); }

bool RadioSource::ended() const {
    return options_.duration > 0 && std::chrono::duration<double>(Clock::now() - start_).count() >= options_.duration;
}

void RadioSource::stop() {
    radio_.stop();
    queue_.close();
}

void RadioSource::discard() { queue_.discard(); }

double RadioSource::backlog_seconds() const { return queue_.backlog_seconds(); }
double RadioSource::capacity_seconds() const { return queue_.capacity_seconds(); }
std::uint64_t RadioSource::dropped() const { return queue_.dropped(); }

ReplaySource::ReplaySource(Recording recording)
    : recording_(std::move(recording)), raw_(2 * recording_.block_pairs) {}

void ReplaySource::start() {
    origin_ = recording_.origin ? recording_.origin() : 0;
    limit_ = recording_.duration > 0 ? static_cast<std::uint64_t>(recording_.duration * recording_.rate)
                                     : std::numeric_limits<std::uint64_t>::max();
    in_.open(recording_.path, std::ios::binary);
    if (!in_) throw std::runtime_error("Cannot open IQ input");
}

bool ReplaySource::next(std::vector<IQBlock>& blocks) {
    const std::uint64_t want = std::min<std::uint64_t>(recording_.block_pairs, limit_ - pairs_);
    in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(want * 4));
    const std::streamsize got = in_.gcount();
    if (in_.bad()) throw std::runtime_error(recording_.read_failed);
    if (got % 4 != 0) throw std::runtime_error(recording_.torn_pair);
    if (static_cast<std::uint64_t>(got) < want * 4) ended_ = true;
    if (got == 0) return false;
    const std::size_t n = static_cast<std::size_t>(got / 4);
    blocks.resize(1);
    IQBlock& block = blocks.front();
    block.samples.resize(n);
    // The recording is little-endian, as is every machine this builds for.
    for (std::size_t i = 0; i < n; ++i)
        block.samples[i] = {static_cast<float>(raw_[2 * i]) / 32768.0f, static_cast<float>(raw_[2 * i + 1]) / 32768.0f};
    block.time = origin_ + static_cast<double>(pairs_) / recording_.rate;
    pairs_ += n;
    return true;
}
