#include "engine/radio/sample_source.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "engine/core/pcm16_iq.hpp"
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

namespace {

// Small enough that a read is still in the cache when its blocks are converted.
constexpr std::size_t blocks_a_read = 4;

}  // namespace

ReplaySource::ReplaySource(Recording recording)
    : recording_(std::move(recording)), raw_(2 * recording_.block_pairs * blocks_a_read) {}

void ReplaySource::start() {
    origin_ = recording_.origin ? recording_.origin() : 0;
    limit_ = recording_.duration > 0 ? static_cast<std::uint64_t>(recording_.duration * recording_.rate)
                                     : std::numeric_limits<std::uint64_t>::max();
    in_.open(recording_.path, std::ios::binary);
    if (!in_) throw std::runtime_error("Cannot open IQ input");
}

void ReplaySource::refill() {
    const std::uint64_t want = std::min<std::uint64_t>(raw_.size() / 2, limit_ - pairs_);
    in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(want * 4));
    const std::streamsize got = in_.gcount();
    if (in_.bad()) throw std::runtime_error(recording_.read_failed);
    held_ = static_cast<std::size_t>(got / 4);
    taken_ = 0;
    torn_ = got % 4 != 0;
    file_end_ = static_cast<std::uint64_t>(got) < want * 4;
}

bool ReplaySource::next(std::vector<IQBlock>& blocks) {
    if (taken_ == held_ && !file_end_) refill();
    const std::uint64_t want = std::min<std::uint64_t>(recording_.block_pairs, limit_ - pairs_);
    std::size_t n = held_ - taken_;
    if (n >= want) {
        n = static_cast<std::size_t>(want);
    } else {
        // The recording ends inside this block.
        if (torn_) throw std::runtime_error(recording_.torn_pair);
        ended_ = true;
        if (n == 0) return false;
    }
    blocks.resize(1);
    IQBlock& block = blocks.front();
    block.time = origin_ + static_cast<double>(pairs_) / recording_.rate;
    if (recording_.pcm_blocks) {
        block.samples.clear();
        block.pcm = raw_.data() + 2 * taken_;
        block.pcm_pairs = n;
        pairs_ += n;
        taken_ += n;
        return true;
    }
    block.pcm = nullptr;
    block.pcm_pairs = 0;
    block.samples.resize(n);
    // The recording is little-endian, as is every machine this builds for.
    pcm16_pairs_to_iq(raw_.data() + 2 * taken_, n, block.samples.data());
    pairs_ += n;
    taken_ += n;
    return true;
}
