// The control socket of a running wideband receiver, spoken to over the real socket: a
// stand-in radio streams a recording while the test sends the requests a desktop program
// or the web SDR's broker would send.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/control_client.hpp"
#include "platform/local_socket.hpp"
#include "support/live_options.hpp"
#include "support/recording_radio.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A radio that may be retuned; it records where to.
class TunableRadio : public RecordingRadio {
public:
    using RecordingRadio::RecordingRadio;
    // Accepts up to and including 30 MHz and throws above it. The text of the exception is what
    // the client later reads after "ERROR " when it asks for 40000000 Hz.
    void check_retune(double rf) override {
        if (rf > 30e6) throw std::runtime_error("Out of this radio's range");
    }
    // The check runs first, so a refused frequency throws before tuned is written and the last
    // accepted value stays.
    void retune(double rf) override {
        check_retune(rf);
        tuned = rf;
    }
    // Atomic because the engine's side writes it while the test thread reads it. Zero means that
    // no retune has gone through.
    std::atomic<double> tuned{0};
};

// Weak noise and one strong carrier 20 kHz above the capture centre.
std::vector<std::complex<float>> noise(std::size_t n) {
    // The fixed seed gives the same samples on each run.
    std::mt19937 random(7);
    std::normal_distribution<float> g(0.0f, 0.01f);
    std::vector<std::complex<float>> out(n);
    const double step = 2 * 3.14159265358979323846 * 20000 / 64000;
    // One second holds exactly 20000 turns of the carrier, so wrapping the index at 64000 leaves
    // no phase jump. Without it the angle would pass 7 million radians after a minute, where a
    // float steps by 0.5 radian and the carrier would smear.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::complex<float>(g(random), g(random)) + std::polar(0.3f, static_cast<float>(step * double(i % 64000)));
    return out;
}

// Owns a radio, a run and the thread that joins them for the length of one test. The thread uses
// the other members by reference through this, so they must outlive it; the destructor joins
// before any member goes.
struct RunningReceiver {
    TempDir& dir;
    TunableRadio radio;
    LiveRun run;
    std::string path;
    // Written by the run's thread, so it may be read only after the join.
    std::string err;
    std::thread thread;

    // Returns once STATUS is answered, so a test can send requests straight away. The radio holds
    // 60 seconds of samples at 64000 Hz, stamped from 2025-01-01 12:00:13 UTC.
    RunningReceiver(TempDir& d, Options o)
        : dir(d), radio(noise(64000 * 60), 64000, 1735732813.0), path((d / "ctl" / "engine.sock").string()) {
        o.audio_control = path;
        // The options are captured by copy because the parameter dies when the constructor
        // returns, while the run still needs them.
        thread = std::thread([this, o] {
            try {
                err = run.run(o, radio);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole process through
                // std::terminate.
                err = std::string("run failed: ") + e.what();
            }
        });
        // The socket file appears when bound, a moment before the server listens.
        EXPECT_TRUE(eventually([&] { return ask("STATUS").rfind("OK ", 0) == 0; }, std::chrono::seconds(20)));
    }
    ~RunningReceiver() {
        // The stop flag must be set before the join, which would otherwise wait for a run that has
        // no reason to end. Skipping the join would destroy a joinable thread and terminate the
        // process.
        run.stop = 1;
        thread.join();
    }
    // Turns a client failure into text starting with "client: ". That matches neither an OK nor an
    // ERROR reply, so the constructor's polling tries again and a later comparison fails with the
    // reason shown.
    std::string ask(const std::string& request) {
        try {
            return audio_request(path, request, 10000);
        } catch (const std::exception& e) {
            return std::string("client: ") + e.what();
        }
    }
};

// The width equals the radio's rate of 64000 Hz. STATUS reports 57600 Hz of it as usable, so
// around 14076000 channels must fit within 14047200 to 14104800. The channel list starts empty, so
// STATUS has no channel lines at first.
Options receiver_options(const TempDir& dir) {
    Options o = live_options(dir);
    o.capture_width = 64000;
    o.audio_channels.clear();
    return o;
}

}  // namespace

TEST(LiveControl, AudioCommandsKeepTheirLimitsAndStatus) {
    TempDir dir;
    // Both settings are declared before the receiver, so they are in place when its thread starts
    // and are destroyed only after that thread has been joined.
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    RunningReceiver receiver(dir, receiver_options(dir));

    EXPECT_EQ(receiver.ask("STATUS"), "OK capture=14076000.000000,span=57600.000000,decoders=14074000,features=fm");
    const std::string a = "id=a,frequency=14080000,modulation=USB,wav=" + (dir / "a.wav").string();
    EXPECT_EQ(receiver.ask("ADD " + a), "OK");
    EXPECT_EQ(receiver.ask("ADD " + a), "ERROR Audio ID already exists; remove it before replacing it");
    // A WAV file that cannot be made is refused at once, and nothing is kept.
    EXPECT_EQ(receiver.ask("ADD id=b,frequency=14080000,wav=" + (dir / "no" / "such" / "b.wav").string())
                  .rfind("ERROR ", 0),
              0u);
    // A channel outside the usable capture.
    EXPECT_EQ(receiver.ask("ADD id=far,frequency=14200000,wav=" + (dir / "far.wav").string()),
              "ERROR Audio passband is outside the running capture; receiver restart required");
    // A disabled channel is stored and listed, never an OK that keeps nothing.
    EXPECT_EQ(receiver.ask("ADD id=off,frequency=14070000,enabled=false"), "OK");
    // Channels follow the first line of the reply, one to a line, so the leading line break ties
    // the match to the start of an entry.
    std::string status = receiver.ask("STATUS");
    EXPECT_NE(status.find("\nid=off,"), std::string::npos) << status;
    EXPECT_NE(status.find("\nid=a,"), std::string::npos) << status;

    // SET repeats the WAV path unchanged. The next request differs from this one only by its
    // audio-rate, and that alone gets it refused.
    EXPECT_EQ(receiver.ask("SET id=a,frequency=14081000,modulation=USB,wav=" + (dir / "a.wav").string()), "OK");
    EXPECT_EQ(receiver.ask("SET id=a,frequency=14081000,modulation=USB,audio-rate=24000,wav=" +
                           (dir / "a.wav").string()),
              "ERROR Live tuning preserves output rate, sink, socket and WAV; remove/re-add to change them");
    EXPECT_EQ(receiver.ask("SET id=zz,frequency=14081000"), "ERROR Audio receiver does not exist");
    EXPECT_EQ(receiver.ask("REMOVE bad id"), "ERROR Invalid audio ID");
    // Removing an absent channel succeeds, while an ID that breaks the naming rule, as with the
    // space above, is an error.
    EXPECT_EQ(receiver.ask("REMOVE nobody"), "OK");
    EXPECT_EQ(receiver.ask("CLEAR"), "OK");
    EXPECT_EQ(receiver.ask("STATUS"), "OK capture=14076000.000000,span=57600.000000,decoders=14074000,features=fm");

    // 16 local channels fit and the 17th does not; web listener channels count apart.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(receiver.ask("ADD id=l" + std::to_string(i) + ",frequency=14070000,enabled=false"), "OK") << i;
    EXPECT_EQ(receiver.ask("ADD id=l16,frequency=14070000,enabled=false"),
              "ERROR At most 16 audio and analysis channels per SDR");
    // Analysis channels draw on the same 16 places, and disabled channels use them up too.
    EXPECT_EQ(receiver.ask("ANALYZE ADD id=user1,frequency=14070000"),
              "ERROR At most 16 audio and analysis channels per SDR");
    // The 16 local channels are still in place here, so these 24 succeed only because they are
    // counted separately.
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(receiver.ask("ADD id=qv" + std::to_string(i) + ",frequency=14070000,enabled=false,socket=" +
                               (dir / ("s" + std::to_string(i))).string()),
                  "OK")
            << i;
    EXPECT_EQ(receiver.ask("ADD id=qv24,frequency=14070000,enabled=false,socket=" + (dir / "s24").string()),
              "ERROR At most 24 web listener channels per SDR");
    EXPECT_EQ(receiver.ask("CLEAR"), "OK");
    EXPECT_EQ(receiver.ask("BOGUS"), "ERROR Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ...");
}

TEST(LiveControl, RadioSpectrumAndAnalysisRequests) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    RunningReceiver receiver(dir, receiver_options(dir));

    // A backend without meters: three lines, every state unavailable.
    EXPECT_EQ(receiver.ask("RADIO METER"),
              "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0\n"
              "OK OVERLOAD state=unavailable,events=0\nOK IFGAIN state=unavailable,reduction=na");
    // Polled, the meter gains the strongest signal of the capture: the carrier.
    std::string meter;
    EXPECT_TRUE(eventually([&] {
        meter = receiver.ask("RADIO METER");
        return meter.find("\nOK STRONGEST ") != std::string::npos;
    }));
    // The marker is 14 characters long with its line break and last space, so the text now starts
    // at the frequency. stod reads that number and ignores what follows.
    auto strongest = meter.substr(meter.find("\nOK STRONGEST ") + 14);
    // The carrier lies 20000 Hz above the centre of 14076000.
    EXPECT_NEAR(std::stod(strongest), 14096000, 100) << meter;
    EXPECT_EQ(receiver.ask("RADIO STATUS"), "ERROR This receiver backend does not support live hardware control");
    // The reply gives the value in its stored form, so "off" comes back as "false".
    EXPECT_EQ(receiver.ask("RADIO SETTING decode-depth=3,wsprnet=off"), "OK SETTING decode-depth=3,wsprnet=false");
    EXPECT_EQ(receiver.ask("RADIO SETTING pskreporter=on"),
              "ERROR pskreporter needs a valid callsign and grid square at the receiver's start: restart it");
    EXPECT_EQ(receiver.ask("RADIO SETTING ppm=1"), "ERROR ppm cannot change while the receiver runs");

    // The first look at a view waits; once a frame came, rows follow.
    EXPECT_EQ(receiver.ask("SPECTRUM w1 14060000 14090000 64"), "OK WAIT 14060000 14090000 64");
    std::string rows;
    EXPECT_TRUE(eventually([&] {
        rows = receiver.ask("SPECTRUM w1 14060000 14090000 64");
        return rows.rfind("OK SPECTRUM ", 0) == 0;
    }));
    // The header brings 5 spaces and the 64 bins one more each, 69 in all.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), ' '), 5 + 64) << rows;
    // 14000000 lies below the lower capture edge of 14047200.
    EXPECT_EQ(receiver.ask("SPECTRUM w1 14000000 14090000 64"),
              "ERROR SPECTRUM needs ID, a range inside the capture and 16..1024 bins");
    EXPECT_EQ(receiver.ask("SPECTRUM OFF"), "OK");

    EXPECT_EQ(receiver.ask("ANALYZE STATUS"), "OK capture=14076000.000000,span=57600.000000");
    EXPECT_EQ(receiver.ask("ANALYZE ADD id=psk,frequency=14070000,enabled=false"), "OK");
    std::string analysis = receiver.ask("ANALYZE STATUS");
    EXPECT_NE(analysis.find("\nid=psk,frequency=14070000"), std::string::npos) << analysis;
    EXPECT_EQ(receiver.ask("ANALYZE ADD id=psk,frequency=14070000"),
              "ERROR Analysis ID already exists; remove it before replacing it");
    EXPECT_EQ(receiver.ask("ANALYZE SET id=none,frequency=14070000"), "ERROR Analysis channel does not exist");
    EXPECT_EQ(receiver.ask("ANALYZE SET id=psk,frequency=14071000"), "OK");
    EXPECT_EQ(receiver.ask("ANALYZE REMOVE bad id"), "ERROR Invalid analysis ID");
    EXPECT_EQ(receiver.ask("ANALYZE REMOVE psk"), "OK");
    EXPECT_EQ(receiver.ask("ANALYZE LIST"), "ERROR Expected ANALYZE ADD, SET, REMOVE or STATUS");
}

TEST(LiveControl, RetuneApplyKeepsStreamsAndCheckRefusesWhatNoLongerFits) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    RunningReceiver receiver(dir, receiver_options(dir));

    // A web listener's stream: the engine connects to the listener's socket before the
    // retune, and the listener reads across it.
    const std::string stream = (dir / "listen" / "qv1.sock").string();
    // The listening socket must exist before the ADD, since the engine is the side that connects.
    int server = platform::os::audio_server(stream);
    ASSERT_EQ(receiver.ask("ADD id=qv1,frequency=14080000,socket=" + stream), "OK");
    ASSERT_EQ(platform::os::wait_readable(server, 10000), 1);
    int listener = platform::os::accept_socket(server);
    ASSERT_GE(listener, 0);
    // Reads until at least want bytes have come, and may overshoot by most of a buffer. A smaller
    // result means that five seconds passed without data, or that the stream failed or closed.
    auto read_some = [&](std::size_t want) {
        std::size_t total = 0;
        char buffer[8192];
        while (total < want && platform::os::wait_readable(listener, 5000) == 1) {
            std::size_t got = 0;
            if (!platform::os::receive_some(listener, buffer, sizeof buffer, got) || got == 0) break;
            total += got;
        }
        return total;
    };
    EXPECT_GE(read_some(48000), 48000u);

    EXPECT_EQ(receiver.ask("RADIO RETUNE CHECK 14078000 FT8:14074000"), "OK RETUNE validated");
    // A recording channel would leave the usable capture at 14.05 MHz.
    const fs::path wav = dir / "rec.wav";
    ASSERT_EQ(receiver.ask("ADD id=rec,frequency=14080000,wav=" + wav.string()), "OK");
    // Around 14050000 the usable range would end at 14078800, below the recording at 14080000.
    EXPECT_EQ(receiver.ask("RADIO RETUNE CHECK 14050000"), "ERROR Audio passband is outside the running capture; receiver restart required");
    EXPECT_EQ(receiver.ask("RADIO RETUNE CHECK 14078000 FT8:14200000"),
              "ERROR Retune channel is outside the running SDR capture bandwidth");
    // Channels at 14080000 would not fit around 40 MHz either, but the radio's own refusal is the
    // one reported.
    EXPECT_EQ(receiver.ask("RADIO RETUNE APPLY 40000000"), "ERROR Out of this radio's range");
    EXPECT_EQ(receiver.ask("RADIO RETUNE APPLY 14078000 FT8:14074000 FT4:14080000"),
              "OK RETUNE center=14078000.000000 channels=2");
    EXPECT_EQ(receiver.radio.tuned.load(), 14078000.0);
    // The first 71 characters end right after the decoder list. The rest is cut off because
    // channels are now listed behind it.
    EXPECT_EQ(receiver.ask("STATUS").substr(0, 71),
              "OK capture=14078000.000000,span=57600.000000,decoders=14074000/14080000");
    // The stream and the recording go on after the retune.
    const auto recorded = fs::file_size(wav);
    EXPECT_GE(read_some(48000), 48000u);
    EXPECT_TRUE(eventually([&] { return fs::file_size(wav) > recorded + 48000; }));
    platform::os::close_socket(listener);
    platform::os::close_socket(server);
}
