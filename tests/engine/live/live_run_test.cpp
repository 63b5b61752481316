// The engine program in decoder mode replaying a recording with FT8, a USB station, an AM
// and an FM station: audio receivers stream each one's tone over a real socket while the
// decoders' ALL.TXT stays exactly as it is without them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/program.hpp"
#include "support/audio_tone.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Folding the error stream into the output lets the test search one string for the ready line and
// print one string when a run fails. A failing exit code comes back to the caller, which has to
// check it.
platform::CapturedRun run(const std::vector<std::string>& argv, double limit = 240) {
    platform::Child::Options options;
    options.merge_errors = true;
    return platform::run_captured(argv, options, limit, nullptr, 1 << 24);
}

// Accepts one connection and keeps every float it sends until stopped.
class StreamReader {
public:
    // The socket is already listening when the constructor returns, so an engine started
    // afterwards can connect even if the thread has not reached accept yet. It is non-blocking so
    // that the accept loop can notice stop_.
    explicit StreamReader(const std::string& path) : listening_(platform::os::audio_server(path)) {
        ::fcntl(listening_, F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] {
            int fd = -1;
            // Stopping before anybody connects ends this loop with fd still -1, which skips the
            // reading below and leaves samples empty.
            while (!stop_ && fd < 0) {
                fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::vector<char> bytes;
            char buffer[65536];
            while (fd >= 0) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Received data is handled before stop_ is looked at, so bytes already queued when
                // finish() is called are still kept. The loop ends when the sender closes (0) or
                // when nothing is waiting after a stop.
                if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
                else if (n == 0 || stop_) break;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fd >= 0) ::close(fd);
            // The bytes are collected raw because one recv may end in the middle of a float.
            // Dividing by 4 drops an incomplete float at the very end.
            samples.resize(bytes.size() / 4);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        });
    }
    // The thread is joined before the listening socket is closed, as it may still be calling
    // accept on it.
    ~StreamReader() {
        finish();
        ::close(listening_);
    }
    // May be called again, as the destructor does after the test has: a joined thread is no longer
    // joinable.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Written by the thread just before it ends, without a lock. Read it only after finish(),
    // whose join makes the contents visible.
    std::vector<float> samples;

private:
    int listening_;
    // Set by the test's thread and polled by the reader's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The tone of a stream with gaps: a replay faster than real time leaves gaps between blocks
// (dropped by the output's bound), never inside one. Whole 20 ms windows agree on the
// frequency, windows across a gap scatter, so the frequency most windows agree on (within
// 1 Hz) is the tone's; the amplitude comes from the RMS, which gaps do not change.
ToneFit stream_fit(const std::vector<float>& x, double rate) {
    std::vector<double> f;
    // 960 samples are 20 ms at 48 kHz; the count is fixed, so another rate would change the
    // window's length.
    const std::size_t window = 960;
    // The first 24000 samples (0.5 s at 48 kHz) are skipped. At most 61 windows follow, which end
    // at 24000 + 61 * 960 = 82560, within the 96000 samples the test insists on.
    for (std::size_t at = 24000; at + window <= x.size() && f.size() < 61; at += window)
        f.push_back(measure_tone(std::vector<float>(x.begin() + at, x.begin() + at + window), rate, 100, 3000).frequency);
    ToneFit fit;
    std::size_t best = 0;
    for (double candidate : f) {
        // A candidate counts itself too, and a tie keeps the earlier one. With no windows the
        // frequency keeps its initial value.
        std::size_t agree = std::count_if(f.begin(), f.end(), [&](double v) { return std::fabs(v - candidate) <= 1; });
        if (agree > best) best = agree, fit.frequency = candidate;
    }
    // Only the amplitude is taken from this fit, so its frequency range is cut to 1 Hz. The input
    // must be longer than 24000 samples or the start iterator would pass the end.
    fit.amplitude = measure_tone(std::vector<float>(x.begin() + 24000, x.end()), rate, 100, 101).amplitude;
    return fit;
}

}  // namespace

// Makes one recording and runs the decoder on it twice, first without and then with audio
// channels. The first run's ALL.TXT is the reference for the second, and each channel's samples
// are then measured against the tone put into the recording.
TEST(LiveAudioRun, DecoderModeStreamsEachStationsToneAndLeavesAllTxtAlone) {
    PrivateFolders folders;
    const TempDir& dir = folders.dir;
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", "1"};
    const std::string iq = (dir / "20m.iq").string();
    // The recording starts at second 13 of a minute and lasts 18 s, to second 31, so it holds the
    // whole 15 s FT8 slot from second 15 to 30. The 192 kHz around 14.1 MHz reach from 14.004 to
    // 14.196 MHz and cover every station.
    auto made = run({bin("morlith-iq-synth"), "--out", iq, "--iq-rate", "192000", "--center", "14100000",
                     "--start-utc", "20250101_120013", "--seconds", "18", "--seed", "5", "--noise-dbfs", "-60", "--signal",
                     "mode=FT8,dial=14074000,audio=1200,snr=-5,text=CQ K1ABC FN42", "--signal",
                     "mode=FT8,dial=14074000,audio=1800,snr=-10,text=CQ K2DEF FN31", "--analog",
                     "mode=USB,freq=14120000,audio=1000,level=-30", "--analog",
                     "mode=AM,freq=14150000,audio=800,level=-30,depth=0.5", "--analog",
                     "mode=FM,freq=14050000,audio=400,level=-30,deviation=2500"});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // Each run gets a folder of its own, so the two ALL.TXT files cannot mix. Apart from those
    // paths the runs differ just in the extra arguments.
    auto decoder = [&](const std::string& name, const std::vector<std::string>& extra) {
        fs::create_directories(dir / name / "work");
        std::vector<std::string> argv{bin("morlith"), "--mode", "decoder", "--all-txt", (dir / name / "ALL.TXT").string(),
                                      "--iq-file", iq, "--iq-rate", "192000", "--start-utc", "20250101_120013",
                                      "--frequencies", "FT8:14.074M", "--center-frequency", "14.1M", "--work-dir",
                                      (dir / name / "work").string(), "--workers", "1", "--decoder-timeout", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    };
    auto plain = decoder("plain", {});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;

    struct Channel {
        std::string id, spec;
        // The expected tone as the test measures it. For FM the formula gives 0.6 / sqrt(1 + 16/9)
        // = 0.6 / (5/3) = 0.36.
        double audio_hz, amplitude;
    } channels[] = {
        {"usb", "frequency=14.12M,modulation=USB", 1000, 0.3},
        {"am", "frequency=14.15M,modulation=AM,bandwidth=6000", 800, 0.3},
        {"fm", "frequency=14.05M,modulation=FM,bandwidth=12000", 400, 1.2 * 0.5 / std::sqrt(1 + std::pow(4.0 / 3, 2))},
    };
    std::vector<std::unique_ptr<StreamReader>> readers;
    std::vector<std::string> extra;
    for (const auto& c : channels) {
        const std::string path = (dir / "sockets" / (c.id + ".sock")).string();
        // Every reader has to listen before the engine starts, so they are all made ahead of the
        // second run.
        readers.push_back(std::make_unique<StreamReader>(path));
        extra.push_back("--audio-channel");
        extra.push_back("id=" + c.id + "," + c.spec + ",socket=" + path);
    }
    auto audio = decoder("audio", extra);
    ASSERT_EQ(audio.exit_code, 0) << audio.output;
    // Joins the threads, without which the samples must not be read.
    for (auto& r : readers) r->finish();

    const std::string plain_all = read_file(dir / "plain" / "ALL.TXT");
    // Without this check two files with no decodes would pass the comparison below.
    EXPECT_NE(plain_all.find("CQ K1ABC FN42"), std::string::npos) << plain_all;
    EXPECT_EQ(read_file(dir / "audio" / "ALL.TXT"), plain_all);

    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(channels[i].id);
        EXPECT_NE(audio.output.find("Audio " + channels[i].id + ": ready; socket="), std::string::npos) << audio.output;
        const auto& x = readers[i]->samples;
        // More than 2 s of audio; this also guards the fixed offsets in stream_fit.
        ASSERT_GT(x.size(), 48000u * 2);
        // A NaN fails here as well, because it compares false with any bound.
        for (float v : x) ASSERT_LE(std::fabs(v), 1.0f);
        auto fit = stream_fit(x, 48000);
        EXPECT_NEAR(fit.frequency, channels[i].audio_hz, 3);
        // The tolerance is relative: 0.3 allows 0.264 to 0.336.
        EXPECT_NEAR(fit.amplitude, channels[i].amplitude, channels[i].amplitude * 0.12);
    }
}
