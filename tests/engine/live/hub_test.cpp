// The live audio hub on a real receive engine: channel list rules, streams and recordings
// that carry on across a retune, and the retune's capture check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/core/capture_fit_error.hpp"
#include "engine/live/hub.hpp"
#include "engine/receive/spectrum_monitor.hpp"
#include "engine/live/live_test_rig.hpp"
#include "platform/local_socket.hpp"
#include "support/audio_tone.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

AudioChannel spec(const std::string& text) { return parse_audio_channel(text); }

// At this rate the capture reaches at most 32 kHz to each side, 7.068 to 7.132 MHz. So 7.075 MHz
// fits and 7.2 MHz does not. After a move of 10 kHz the lower edge is 7.078 MHz, which leaves
// 7.075 MHz outside and 7.1 MHz inside.
constexpr double rate = 64000, centre = 7100000;

// A hub on a rig whose frames it takes.
struct HubRig {
    // The callback captures this, so a HubRig must stay where it was built. It is set in the
    // constructor body, when the hub it calls already exists.
    explicit HubRig(std::vector<live_test::Source> sources = {}) : rig(rate, centre, std::move(sources)) {
        rig.on_frame = [this](const SpectrumFrame& f) {
            hub.process(f);
            // Runs after the hub has finished a frame and before it gets the next, which is where
            // a retune has to happen. Clearing it afterwards makes it run once.
            if (between) {
                between();
                between = nullptr;
            }
        };
    }
    // Must stay declared before the hub, which is built from the rig's engine and has to be
    // destroyed before it.
    live_test::Rig rig;
    LiveAudio hub{rate, centre, rate, {}, AnalysisSettings{}, rig.engine};
    std::function<void()> between;  // run once on the frame thread after the next frame
};

// The listening socket must be non-blocking, or accept4 would wait past the time limit. Returns -1
// if nobody connects in time. The accepted socket is non-blocking too, which read_floats relies on
// to return.
int accept_within(int listening, double seconds) {
    int fd = -1;
    eventually([&] {
        fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return fd >= 0;
    }, std::chrono::milliseconds(int(seconds * 1000)));
    return fd;
}

void read_floats(int fd, std::vector<float>& out) {
    char buffer[65536];
    // Holds the bytes of a float that was cut by the end of a read: of 10 bytes, 8 become two
    // floats and 2 wait for the next call. It is shared by all calls on a thread, so a thread may
    // read only one stream this way.
    static thread_local std::vector<char> rest;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Both "nothing more now" and a closed connection end the loop, so the caller can't tell
        // them apart.
        if (n <= 0) break;
        rest.insert(rest.end(), buffer, buffer + n);
    }
    std::size_t whole = rest.size() / 4;
    std::size_t at = out.size();
    out.resize(at + whole);
    std::memcpy(out.data() + at, rest.data(), whole * 4);
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(whole * 4));
}

}  // namespace

TEST(LiveAudioHub, ChannelListsFollowTheirLimitsAndLiveTuningRules) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    HubRig r;
    LiveAudio& hub = r.hub;
    hub.add_audio(spec("id=a,frequency=7.1M,sink=null"));
    EXPECT_EQ(error_of([&] { hub.add_audio(spec("id=a,frequency=7.09M,sink=null")); }),
              "Audio ID already exists; remove it before replacing it");
    // Only the presence of an error is checked here, not its text.
    EXPECT_EQ(error_of([&] { hub.add_audio(spec("id=far,frequency=7.2M,sink=null")); }).empty(), false)
        << "outside the capture";
    // Disabled channels are stored and listed; they count against the local limit.
    hub.add_audio(spec("id=off,frequency=7.1M,enabled=false"));
    ASSERT_EQ(hub.audio_channels().size(), 2u);
    EXPECT_FALSE(hub.audio_channels()[1].enabled);
    // Three user analysis channels leave room for 11 more local audio channels (16 in all).
    for (int i = 0; i < 3; ++i) {
        AnalysisChannel c;
        c.id = "user" + std::to_string(i);
        c.frequency = 7.1e6;
        hub.put_analysis(c, nullptr, false);
    }
    // Channels "a" and "off" plus three for analysis make 5, and these 11 bring the total to 16,
    // so the next local one is refused.
    for (int i = 0; i < 11; ++i) hub.add_audio(spec("id=l" + std::to_string(i) + ",frequency=7.1M,sink=null"));
    EXPECT_EQ(error_of([&] { hub.add_audio(spec("id=l99,frequency=7.1M,sink=null")); }),
              "At most 16 audio and analysis channels per SDR");
    // A channel with a socket counts as a web listener and has a limit of its own, so 24 still fit
    // although the local limit is used up.
    for (int i = 0; i < 24; ++i)
        hub.add_audio(spec("id=w" + std::to_string(i) + ",frequency=7.1M,socket=" + (dir / ("w" + std::to_string(i))).string()));
    EXPECT_EQ(error_of([&] { hub.add_audio(spec("id=w99,frequency=7.1M,socket=" + (dir / "w99").string())); }),
              "At most 24 web listener channels per SDR");

    // SET: gain in place; other changes rebuild; outputs may not change.
    hub.set_audio(spec("id=a,frequency=7.1M,sink=null,audio-gain=3"));
    EXPECT_EQ(hub.audio_channels()[0].gain, 3);
    hub.set_audio(spec("id=a,frequency=7.095M,sink=null"));
    EXPECT_EQ(hub.audio_channels()[0].frequency, 7.095e6);
    // Each text alters an output setting: another sink, another rate, disabling the channel, or a
    // WAV file in place of the sink. All are refused, though the same channel may change its gain
    // and frequency.
    for (const char* text : {"id=a,frequency=7.1M,sink=other", "id=a,frequency=7.1M,sink=null,audio-rate=24000",
                             "id=a,frequency=7.1M,sink=null,enabled=false", "id=a,frequency=7.1M,wav=/tmp/x.wav"})
        EXPECT_EQ(error_of([&] { hub.set_audio(spec(text)); }),
                  "Live tuning preserves output rate, sink, socket and WAV; remove/re-add to change them")
            << text;
    // SET does not create a channel that is missing.
    EXPECT_EQ(error_of([&] { hub.set_audio(spec("id=zz,frequency=7.1M")); }), "Audio receiver does not exist");
    // A malformed ID is an error, but removing a well-formed ID that doesn't exist is accepted
    // silently.
    EXPECT_EQ(error_of([&] { hub.remove_audio("bad id"); }), "Invalid audio ID");
    hub.remove_audio("nobody");
    hub.remove_audio("a");
    // Left are the disabled channel, the 11 local ones and the 24 web listeners, 36 in all.
    EXPECT_EQ(hub.audio_channels().size(), 1u + 11 + 24);
    hub.clear_audio();
    EXPECT_TRUE(hub.audio_channels().empty());
    EXPECT_EQ(hub.analysis_channels().size(), 3u) << "analysis channels stay";
    hub.release_retired();

    // Frequencies are shown rounded to whole hertz in the order given: 14074000.4 goes down and
    // 7074000.6 goes up.
    hub.set_decoders({14074000.4, 7074000.6});
    EXPECT_EQ(hub.decoders(), "14074000/7074001");
}

TEST(LiveAudioHub, AnInitialChannelThatCannotRunFailsTheStart) {
    TempDir dir;
    live_test::Rig rig(rate, centre, {});
    write_file(dir / "taken.wav", "data");
    // A channel passed to the constructor makes it throw. The existing file must keep its content,
    // so a recording never replaces one that is already there.
    EXPECT_EQ(error_of([&] {
                  LiveAudio hub(rate, centre, rate, {spec("id=a,frequency=7.1M,wav=" + (dir / "taken.wav").string())},
                                AnalysisSettings{}, rig.engine);
              }),
              "ERROR Cannot open WAV output: " + (dir / "taken.wav").string() + ": File exists");
    EXPECT_EQ(read_file(dir / "taken.wav"), "data");
}

TEST(LiveAudioHub, StreamsAndRecordingsCarryOnAcrossARetune) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    // A USB station 1 kHz above its dial; the capture moves by 10 kHz.
    HubRig r({live_test::tone(7101000, 0.05)});
    const std::string sock = (dir / "s.sock").string();
    // The test listens and the hub connects to it, so the listener has to exist before the channel
    // is added.
    int listening = platform::os::audio_server(sock);
    ::fcntl(listening, F_SETFL, O_NONBLOCK);
    r.hub.add_audio(spec("id=net,frequency=7.1M,socket=" + sock));
    r.hub.add_audio(spec("id=rec,frequency=7.1M,wav=" + (dir / "rec.wav").string()));
    // A web listener's channel that the new capture does not cover goes quietly.
    r.hub.add_audio(spec("id=edge,frequency=7.075M,socket=" + (dir / "edge.sock").string()));
    // A fourth receiver: from four DSPs on, frames spread over the engine's team.
    r.hub.add_audio(spec("id=play,frequency=7.1M,sink=null"));
    int conn = accept_within(listening, 5);
    ASSERT_GE(conn, 0);
    std::vector<float> before, after;
    // Feeds one second of signal in steps of 0.1 s; the pauses give the stream time to deliver
    // while the test keeps the socket drained.
    for (int i = 0; i < 10; ++i) {
        r.rig.feed(0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read_floats(conn, before);
    }

    const double moved = centre + 10000;
    // A local channel that would leave the capture fails the check.
    r.hub.add_audio(spec("id=local,frequency=7.075M,sink=null"));
    // Both the check and the preparation refuse. The web channel "edge" has the same frequency and
    // blocks neither, as the calls after the removal show.
    EXPECT_THROW(r.hub.check_retune(moved), CaptureFitError);
    EXPECT_THROW(r.hub.prepare_retune(moved), CaptureFitError);
    r.hub.remove_audio("local");
    r.hub.check_retune(moved);
    auto work = r.hub.prepare_retune(moved);
    EXPECT_EQ(r.hub.capture_centre(), centre) << "nothing changes before the work runs";
    // The hub and the simulated radio change centre in one step between two frames, so the hub
    // never gets a frame taken at a centre other than its own.
    r.between = [&] {
        work();
        r.rig.centre = moved;  // the radio moved with it
    };
    for (int i = 0; i < 10; ++i) {
        r.rig.feed(0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read_floats(conn, after);
    }
    // The frame thread runs the retune and the stream delivers the audio a moment later.
    EXPECT_TRUE(eventually([&] {
        read_floats(conn, after);
        // 24000 samples are half a second at 48 kHz, enough to measure audio from well after the
        // move.
        return r.hub.capture_centre() == moved && after.size() > 24000;
    }, std::chrono::seconds(20))) << after.size();
    EXPECT_EQ(r.hub.capture_centre(), moved);
    // "net", "rec" and "play" remain; "edge" was dropped by the retune.
    ASSERT_EQ(r.hub.audio_channels().size(), 3u);
    EXPECT_EQ(r.hub.monitor() != nullptr, true);
    r.hub.release_retired();

    // The listener sees no second connection, so the stream went on over the first one.
    EXPECT_EQ(accept_within(listening, 0.2), -1) << "no reconnection";
    ASSERT_GT(after.size(), 24000u);
    // Measures only the last quarter second, away from the retune. The station is still 1000 Hz
    // above the dial, so the tone must not have shifted with the capture.
    auto fit = measure_tone(std::vector<float>(after.end() - 12000, after.end()), 48000);
    EXPECT_NEAR(fit.frequency, 1000, 2);
    EXPECT_NEAR(fit.amplitude, 0.3, 0.03);

    // The channels are ended before the file is read, because its header length is compared with
    // the final size below.
    r.hub.clear_audio();
    r.hub.release_retired();
    std::string wav = read_file(dir / "rec.wav");
    ASSERT_GT(wav.size(), 44u + 48000 * 2);
    // The search starts at byte 4 to pass over the file's own "RIFF". Another one would mean that
    // the recording had been started afresh in the middle.
    EXPECT_EQ(wav.find("RIFF", 4), std::string::npos) << "one header";
    // Builds the little-endian data length from bytes 40 to 43. The top byte is made unsigned
    // before its shift, since a value from 128 up would reach the sign bit of an int.
    std::uint32_t data = std::uint8_t(wav[40]) | std::uint8_t(wav[41]) << 8 | std::uint8_t(wav[42]) << 16 |
                         std::uint32_t(std::uint8_t(wav[43])) << 24;
    EXPECT_EQ(data, wav.size() - 44);
    std::vector<float> tail;
    // Takes the last 12000 samples of two bytes each. The 44-byte header is even, so the start
    // falls on a sample boundary.
    for (std::size_t i = wav.size() - 2 * 12000; i < wav.size(); i += 2)
        tail.push_back(float(std::int16_t(std::uint8_t(wav[i]) | std::uint8_t(wav[i + 1]) << 8)) / 32767.0f);
    EXPECT_NEAR(measure_tone(tail, 48000).frequency, 1000, 2);
    EXPECT_EQ(err.text().find("disabled"), std::string::npos) << err.text();
    ::close(conn);
    ::close(listening);
}
