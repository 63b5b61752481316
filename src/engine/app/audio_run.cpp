/*
 * Runs the legacy audio loop to its end; with an IQ file named no radio is opened, so the loop
 * gets a null radio pointer.
 */
#include "engine/app/audio_run.hpp"

#include "engine/app/engine_main.hpp"
#include "engine/app/radio_factory.hpp"
#include "engine/live/legacy_audio.hpp"
#include "engine/radio/sample_queue.hpp"

void legacy_audio_run(const EngineRun& run) {
    SampleQueue queue(32000, 1280);
    std::unique_ptr<Radio> radio;
    if (run.options.iq_file.empty()) radio = open_radio(run.options);
    live::legacy_audio(run.options, radio.get(), queue, [&run] { run.daemon.ready(); }, run.stop);
}
