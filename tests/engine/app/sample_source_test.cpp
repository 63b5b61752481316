// The recording as a sample source: blocks stamped from --start-utc, --duration counted in
// recording time, the end of the file and a torn last pair.
#include "engine/app/sample_source.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <fstream>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>

#include "engine/core/options.hpp"
#include "engine/radio/sample_queue.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class RecordedInput : public ::testing::Test {
protected:
    TempDir dir;
    Options options;

    void write(std::size_t pairs, std::size_t extra_bytes = 0) {
        std::ofstream out(dir / "rec.iq", std::ios::binary);
        for (std::size_t i = 0; i < pairs; ++i) {
            std::int16_t pair[2] = {static_cast<std::int16_t>(i % 1000), -16384};
            out.write(reinterpret_cast<const char*>(pair), 4);
        }
        out.write("\0\0\0", static_cast<std::streamsize>(extra_bytes));
        options.iq_file = (dir / "rec.iq").string();
        options.iq_rate = 64000;
        options.start_utc = "20250101_120000";
    }
    // Reads to the end; the sample count of each block.
    std::vector<std::size_t> read_all(ReplaySource& source, std::vector<double>& times) {
        std::vector<std::size_t> sizes;
        std::vector<IQBlock> blocks;
        source.start();
        while (!source.ended())
            if (source.next(blocks)) {
                sizes.push_back(blocks.at(0).samples.size());
                times.push_back(blocks[0].time);
            }
        return sizes;
    }
};

TEST_F(RecordedInput, BlocksCarryTheirUtcAndTheFileEnds) {
    write(40000);
    ReplaySource source(recording_of(options));
    EXPECT_FALSE(source.live());
    std::vector<double> times;
    EXPECT_EQ(read_all(source, times), (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_DOUBLE_EQ(times[0], 1735732800.0);
    EXPECT_DOUBLE_EQ(times[2], 1735732800.0 + 32768.0 / 64000);
    EXPECT_EQ(source.capacity_seconds(), 0);
    EXPECT_EQ(source.dropped(), 0u);
}

// Blocks that carry the pairs as read hold the same samples, lengths and times as
// converted ones, and a run's recording hands them out so.
TEST_F(RecordedInput, PairsAsReadMatchTheConvertedBlocks) {
    write(40000);
    ReplaySource converted(recording_of(options));
    Recording as_read = recording_of(options);
    as_read.pcm_blocks = true;
    ReplaySource direct(as_read);
    converted.start();
    direct.start();
    std::vector<IQBlock> a, b;
    std::size_t blocks = 0;
    while (!converted.ended()) {
        ASSERT_EQ(converted.next(a), direct.next(b));
        ASSERT_NE(b.at(0).pcm, nullptr);
        ASSERT_EQ(b[0].sample_count(), a.at(0).samples.size());
        EXPECT_TRUE(b[0].samples.empty());
        EXPECT_DOUBLE_EQ(b[0].time, a[0].time);
        for (std::size_t k = 0; k < a[0].samples.size(); ++k)
            ASSERT_EQ(std::complex<float>(b[0].pcm[2 * k] / 32768.0f, b[0].pcm[2 * k + 1] / 32768.0f), a[0].samples[k]);
        ++blocks;
    }
    EXPECT_EQ(blocks, 3u);
    EXPECT_TRUE(direct.ended());
    Radio* none = nullptr;
    SampleQueue queue(32000, 1280);
    auto source = sample_source(options, none, queue);
    source->start();
    ASSERT_TRUE(source->next(b));
    EXPECT_NE(b.at(0).pcm, nullptr);
}

TEST_F(RecordedInput, DurationCountsRecordingTime) {
    write(64000);
    options.duration = 0.5;
    ReplaySource source(recording_of(options));
    std::vector<double> times;
    EXPECT_EQ(read_all(source, times), (std::vector<std::size_t>{16384, 15616}));
}

TEST_F(RecordedInput, ATornPairOrAMissingFileIsTheUsersSentence) {
    write(100, 2);
    ReplaySource torn(recording_of(options));
    std::vector<IQBlock> blocks;
    torn.start();
    EXPECT_EQ(error_of([&] { torn.next(blocks); }), "Invalid PCM16 IQ input");
    options.iq_file = (dir / "missing.iq").string();
    ReplaySource missing(recording_of(options));
    EXPECT_EQ(error_of([&] { missing.start(); }), "Cannot open IQ input");
}

// A recording cut short by another program while its part is mapped ends the run with
// the read's sentence; the block already handed out reads as zeros.
TEST_F(RecordedInput, AFileCutShortWhileMappedEndsTheRunWithoutABusError) {
    write(40000);
    Recording recording = recording_of(options);
    recording.pcm_blocks = true;
    ReplaySource source(recording);
    source.start();
    std::vector<IQBlock> blocks;
    ASSERT_TRUE(source.next(blocks));
    ASSERT_EQ(blocks.at(0).pcm[2 * 999], 999);
    fs::resize_file(dir / "rec.iq", 0);
    const volatile std::int16_t* gone = blocks[0].pcm;
    EXPECT_EQ(gone[2 * 999], 0);
    EXPECT_EQ(error_of([&] { source.next(blocks); }), "Invalid PCM16 IQ input");
}

// A run with its own block length and sentences (the legacy audio mode) gets them.
TEST_F(RecordedInput, ARunsOwnBlockLengthAndSentences) {
    write(10000, 2);
    Recording recording = recording_of(options);
    recording.block_pairs = 4096;
    recording.torn_pair = "IQ file ends with an incomplete PCM16 I,Q pair";
    ReplaySource source(recording);
    std::vector<IQBlock> blocks;
    source.start();
    std::vector<std::size_t> sizes;
    const std::string error = error_of([&] {
        while (!source.ended())
            if (source.next(blocks)) sizes.push_back(blocks.at(0).samples.size());
    });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096}));
    EXPECT_EQ(error, "IQ file ends with an incomplete PCM16 I,Q pair");
}

// A file is mapped a part at a time, a pipe read a few blocks at a time: blocks, their
// samples, the end, the duration and a torn last pair come out the same wherever a part
// or a read ends.
TEST_F(RecordedInput, BlocksAreTheSameAcrossPartsAndReads) {
    const struct {
        std::size_t pairs, extra;
        double duration;
        std::size_t blocks, last;  // whole blocks of 100 and the last one's pairs (0: none)
        bool torn;
    } cases[] = {
        {6400, 0, 0, 64, 0, false},      // exactly one part
        {13050, 0, 0, 130, 50, false},   // the end inside the third part
        {12800, 2, 0, 128, 0, true},     // a torn pair just after a part's end
        {6450, 3, 0, 64, 0, true},       // a torn pair after a part block
        {20000, 0, 0.125, 80, 0, false},     // the duration (8000 pairs) inside the second part
        {20000, 0, 0.1015625, 65, 0, false},  // 6500 pairs: one block into the second part
        {0, 3, 0, 0, 0, true},           // nothing but a part of a pair
    };
    for (const bool pipe : {false, true})
        for (const auto& c : cases) {
            write(c.pairs, c.extra);
            options.duration = c.duration;
            Recording recording = recording_of(options);
            recording.rate = 64000;
            recording.block_pairs = 100;
            recording.map_bytes = 6400 * 4 + 3;  // parts of 64 blocks
            std::thread writer;
            if (pipe) {
                const fs::path fifo = dir / "rec.fifo";
                fs::remove(fifo);
                ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                recording.path = fifo.string();
                writer = std::thread([from = dir / "rec.iq", fifo] {
                    // The reader may stop at its duration and close the pipe first.
                    sigset_t pipe_signal;
                    sigemptyset(&pipe_signal);
                    sigaddset(&pipe_signal, SIGPIPE);
                    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                    std::ifstream in(from, std::ios::binary);
                    std::ofstream out(fifo, std::ios::binary);
                    out << in.rdbuf();
                });
            }
            std::vector<std::size_t> sizes;
            std::size_t at = 0;
            bool samples_right = true;
            std::string error;
            {
                ReplaySource source(recording);
                source.start();
                std::vector<IQBlock> blocks;
                error = error_of([&] {
                    while (!source.ended())
                        if (source.next(blocks)) {
                            sizes.push_back(blocks[0].samples.size());
                            for (const auto& v : blocks[0].samples) {
                                samples_right =
                                    samples_right && v == std::complex<float>(float(at % 1000) / 32768, -0.5f);
                                ++at;
                            }
                        }
                });
            }
            if (writer.joinable()) writer.join();
            std::vector<std::size_t> want(c.blocks, 100);
            if (c.last) want.push_back(c.last);
            const std::string what = std::to_string(c.pairs) + (pipe ? " pairs through a pipe" : " pairs");
            EXPECT_EQ(sizes, want) << what;
            EXPECT_TRUE(samples_right) << what;
            EXPECT_EQ(error, c.torn ? "Invalid PCM16 IQ input" : "") << what;
        }
}

}  // namespace
