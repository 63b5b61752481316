#pragma once
// The options of a live wideband run for the run tests: one FT8 channel at 14.074 MHz on
// an RTL-SDR stand-in centred at 14.076 MHz, its files in the test's folder; and the run
// itself on a stand-in radio.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/app/run_control.hpp"
#include "engine/app/sample_source.hpp"
#include "engine/app/wideband_run.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"
#include "support/recording_radio.hpp"
#include "support/test_support.hpp"

namespace testing_support {

inline Options live_options(const TempDir& dir) {
    Options o;
    o.wideband = true;
    o.decoder_channels = {{14074000, DigitalMode::FT8}};
    o.decoders = 1;
    o.workers = 1;
    o.bandwidth = 4000;
    o.frequency = 14076000;
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    o.backend = "rtl-sdr";
    o.decoder_timeout = 60;  // a busy machine may take longer than a live period allows
    return o;
}

// What a wideband run needs beside its options and radio, with its own stop flag.
struct LiveRun {
    SampleQueue queue{32000, 1280};
    Daemon daemon;
    std::shared_ptr<callsign::CallsignCheck> check;
    std::atomic<int> stop{0};
    // What a run that threw wrote to standard error.
    std::string failed_output;

    // Runs decode_receiver; returns what it wrote to standard error. Throws what the run throws.
    std::string run(const Options& o, Radio& radio) {
        RadioSource source(radio, queue, o);
        return captured(o, source);
    }

    // Runs until the engine has taken the whole recording, however long that takes on
    // this machine; the run then ends as at the end of --duration (queued periods decoded).
    std::string run_to_end(const Options& o, RecordingRadio& radio) {
        struct ToEnd : RadioSource {
            RecordingRadio& recording;
            ToEnd(RecordingRadio& r, SampleQueue& q, const Options& o) : RadioSource(r, q, o), recording(r) {}
            bool next(std::vector<IQBlock>& blocks) override {
                const bool got = RadioSource::next(blocks);
                if (got) recording.taken += blocks.size();
                return got;
            }
            bool ended() const override {
                return RadioSource::ended() || (recording.delivered && recording.taken == recording.pushed);
            }
        };
        radio.counted = true;
        ToEnd source(radio, queue, o);
        return captured(o, source);
    }

private:
    std::string captured(const Options& o, SampleSource& source) {
        testing::internal::CaptureStderr();
        try {
            decode_receiver(o, source, daemon, stop, check);
        } catch (...) {
            failed_output = testing::internal::GetCapturedStderr();
            throw;
        }
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace testing_support
