/*
 * Turns the options into the run's sample source, either a replayed recording or a live radio read
 * through the queue.
 */
#include "engine/app/sample_source.hpp"

#include "engine/app/radio_factory.hpp"
#include "engine/core/options.hpp"
#include "engine/decode/slots.hpp"

Recording recording_of(const Options& options) {
    Recording recording;
    recording.path = options.iq_file;
    recording.rate = options.iq_rate;
    recording.duration = options.duration;
    const std::string stamp = options.start_utc;
    // The lambda holds its own copy of the text, so it does not need the options later; parsing
    // waits until origin is called.
    recording.origin = [stamp] { return static_cast<double>(parse_utc(stamp)); };
    return recording;
}

std::unique_ptr<SampleSource> sample_source(const Options& options, Radio* radio, SampleQueue& queue) {
    // A null radio also selects the replay, so the dereference below always has a radio.
    if (!options.iq_file.empty() || !radio) {
        Recording recording = recording_of(options);
        recording.pcm_blocks = true;
        return std::make_unique<ReplaySource>(std::move(recording));
    }
    return std::make_unique<RadioSource>(*radio, queue, options, backend_of(options).raw_adc);
}
