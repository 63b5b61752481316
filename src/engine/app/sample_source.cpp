#include "engine/app/sample_source.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/app/radio_factory.hpp"
#include "engine/core/options.hpp"
#include "engine/decode/slots.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"

RadioSource::RadioSource(Radio& radio, SampleQueue& queue, const Options& options)
    : radio_(radio), queue_(queue), options_(options) {}

void RadioSource::start() {
    queue_.configure(radio_.sample_rate(), options_.buffer_seconds);
    radio_.start(queue_);
    queue_.batch = backend_of(options_).raw_adc;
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

ReplaySource::ReplaySource(const Options& options) : options_(options), raw_(2 * 16384) {}

void ReplaySource::start() {
    rate_ = options_.iq_rate;
    origin_ = static_cast<double>(parse_utc(options_.start_utc));
    limit_ = options_.duration > 0 ? static_cast<std::uint64_t>(options_.duration * rate_)
                                   : std::numeric_limits<std::uint64_t>::max();
    in_.open(options_.iq_file, std::ios::binary);
    if (!in_) throw std::runtime_error("Cannot open IQ input");
}

bool ReplaySource::next(std::vector<IQBlock>& blocks) {
    const std::uint64_t want = std::min<std::uint64_t>(16384, limit_ - pairs_);
    in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(want * 4));
    const std::streamsize got = in_.gcount();
    if (in_.bad() || got % 4 != 0) throw std::runtime_error("Invalid PCM16 IQ input");
    if (static_cast<std::uint64_t>(got) < want * 4) ended_ = true;
    if (got == 0) return false;
    const std::size_t n = static_cast<std::size_t>(got / 4);
    blocks.resize(1);
    IQBlock& block = blocks.front();
    block.samples.resize(n);
    // The recording is little-endian, as is every machine this builds for.
    for (std::size_t i = 0; i < n; ++i)
        block.samples[i] = {static_cast<float>(raw_[2 * i]) / 32768.0f, static_cast<float>(raw_[2 * i + 1]) / 32768.0f};
    block.time = origin_ + static_cast<double>(pairs_) / rate_;
    pairs_ += n;
    return true;
}

std::unique_ptr<SampleSource> sample_source(const Options& options, Radio* radio, SampleQueue& queue) {
    if (!options.iq_file.empty() || !radio) return std::make_unique<ReplaySource>(options);
    return std::make_unique<RadioSource>(*radio, queue, options);
}
