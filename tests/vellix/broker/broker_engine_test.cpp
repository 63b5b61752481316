// The broker with real engines: its own engine on an RTL-SDR (the fake rtl_tcp streaming a
// carrier 1500 Hz above a USB dial in real time) and a spotter engine it attaches to. A
// listener's audio comes back as 40 ms chunks that hold the 1500 Hz tone, its waterfall
// shows the carrier, and a short loss of the service brings the channels back.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <sstream>

#include "platform/installed.hpp"
#include "support/loopback.hpp"
#include "vellix/broker/broker_run.hpp"
#include "vellix/broker/engine_fixture.hpp"

namespace {

using namespace testing_support;
using namespace broker_test;
namespace bj = boost::json;

std::vector<float> pcm_samples(const std::vector<DataFrame>& frames) {
    std::vector<float> out;
    for (const auto& f : frames)
        for (std::size_t i = 4; i + 1 < f.data.size(); i += 2) {
            std::int16_t s;
            std::memcpy(&s, f.data.data() + i, 2);
            out.push_back(s / 32768.0f);
        }
    return out;
}

// IMA ADPCM decoding as the listener's page does it.
std::vector<float> adpcm_samples(const std::vector<DataFrame>& frames) {
    static const int steps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,
                                  23,    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,
                                  73,    80,    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,
                                  230,   253,   279,   307,   337,   371,   408,   449,   494,   544,   598,   658,
                                  724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
                                  2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,
                                  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
                                  22385, 24623, 27086, 29794, 32767};
    static const int shifts[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    std::vector<float> out;
    for (const auto& f : frames) {
        std::int16_t predictor;
        std::memcpy(&predictor, f.data.data() + 4, 2);
        int p = predictor, index = static_cast<unsigned char>(f.data[6]);
        for (std::size_t i = 7; i < f.data.size(); ++i)
            for (int code : {static_cast<unsigned char>(f.data[i]) & 15, static_cast<unsigned char>(f.data[i]) >> 4}) {
                int step = steps[index];
                int delta = step >> 3;
                if (code & 4) delta += step;
                if (code & 2) delta += step >> 1;
                if (code & 1) delta += step >> 2;
                p = std::clamp(code & 8 ? p - delta : p + delta, -32768, 32767);
                index = std::clamp(index + shifts[code & 7], 0, 88);
                out.push_back(p / 32768.0f);
            }
    }
    return out;
}

double peak_hz(const std::vector<float>& x, int rate) {
    double best = 0, best_hz = 0;
    for (double hz = 200; hz < 3000; hz += 10) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < x.size(); ++i) sum += double(x[i]) * std::polar(1.0, -2 * M_PI * hz * i / rate);
        if (std::abs(sum) > best) best = std::abs(sum), best_hz = hz;
    }
    return best_hz;
}

std::uint32_t chunk_number(const DataFrame& f) {
    std::uint32_t n;
    std::memcpy(&n, f.data.data(), 4);
    return n;
}

// The brightest bin of the latest row, as a frequency.
double row_peak(const DataFrame& row) {
    std::int16_t n;
    double low, high;
    std::memcpy(&n, row.data.data(), 2);
    std::memcpy(&low, row.data.data() + 2, 8);
    std::memcpy(&high, row.data.data() + 10, 8);
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (static_cast<unsigned char>(row.data[18 + i]) > static_cast<unsigned char>(row.data[18 + best])) best = i;
    return low + (best + 0.5) * (high - low) / n;
}

// Whether the broker's station report comes to list one receiver within a minute.
bool reports_one_receiver(LinkReader& link) {
    return eventually(
        [&] {
            auto reports = link.texts("station");
            return !reports.empty() && reports.back().at("receivers").as_array().size() == 1;
        },
        std::chrono::seconds(60));
}

struct BrokerEngines : ::testing::Test, PrivateFolders {
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ServiceSide service{(dir / "broker.sock").string()};

    void listen(LinkReader& link, int l, double dial, const std::string& codec) {
        link.send({{"t", "join"}, {"l", l}});
        link.send({{"t", "tune"}, {"f", dial}, {"mode", "USB"}, {"bw", 2700.0}, {"low", 0.0}, {"l", l}});
        link.send({{"t", "listen"}, {"on", true}, {"codec", codec}, {"l", l}});
        link.send({{"t", "view"}, {"lo", dial - 3500}, {"hi", dial + 6500}, {"bins", 64.0}, {"rate", 10.0}, {"l", l}});
    }
};

namespace {
// The broker's engine: its child with an audio control socket; -1 when there is none.
pid_t engine_of(pid_t broker) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == broker && read_file(e.path() / "cmdline").find("--audio-control") != std::string::npos)
            return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    return -1;
}

// The engine's and its rtl_tcp's logs wherever the broker put them, for a failure's message.
std::string engine_logs(const std::filesystem::path& dir) {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("receiver-0.log")) text += read_file(e.path());
    return text;
}
}  // namespace

TEST_F(BrokerEngines, OwnEngineStreamsPcmChunksAndRowsAndComesBackAfterAShortLoss) {
    // rtl_tcp for the broker's engine: the fake, paced at the engine's 2.4 MS/s.
    std::filesystem::create_directories(dir / "helpers");
    std::filesystem::create_directories(dir / "rtl");
    carrier_recording(dir / "rtl" / "owned.iq", 2400000, 14200000, 14198500);
    TempDir rtl_dir;
    FakeRtlTcp fake(rtl_dir, "iq=" + (dir / "rtl" / "owned.iq").string() + "\nformat=s16\nloop=yes\npace=realtime");
    // The broker's rtl_tcp port is fixed, and suites of other checkouts on this machine run
    // this test too: the engine and its rtl_tcp both get the port the broker chose moved by
    // one offset onto a free one, so they still meet only where the broker sent them.
    const int offset = loopback::free_port() - 12340;
    auto moving = [&](const std::string& flag, const std::string& program) {
        return "#!/bin/sh\nprevious=\nfor a do\n  shift\n  [ \"$previous\" = " + flag + " ] && a=$((a + " +
               std::to_string(offset) + "))\n  set -- \"$@\" \"$a\"\n  previous=$a\ndone\nexec " + program + "\n";
    };
    write_file(dir / "helpers" / "rtl_tcp", moving("-p", bin("fake_rtl_tcp") + " \"$@\" -s 2400000"));
    std::filesystem::permissions(dir / "helpers" / "rtl_tcp", std::filesystem::perms::owner_all);
    write_file(dir / platform::installed::engine_program, moving("--rtl-port", bin("morlith") + " \"$@\""));
    std::filesystem::permissions(dir / platform::installed::engine_program, std::filesystem::perms::owner_all);
    ScopedEnv path{"PATH", (dir / "helpers").string() + ":" + std::getenv("PATH")};

    BrokerProcess broker({"--link", service.path(), "--engine", (dir / platform::installed::engine_program).string()});
    auto link = service.accept();
    ASSERT_TRUE(link);
    const bj::object config{
        {"t", "config"},
        {"receivers", bj::array{bj::object{{"backend", "rtl-sdr"}, {"serial", ""}, {"lo", 14.1e6}, {"hi", 14.3e6}}}},
        {"attach", false}};
    link->send(config);
    ASSERT_TRUE(reports_one_receiver(*link)) << broker.output();
    EXPECT_TRUE(broker.said("started receiver 0 (rtl-sdr )")) << broker.output();

    // The radio report of the running receiver, from the real engine's control socket.
    link->send({{"t", "radio"}, {"q", 2}});
    ASSERT_TRUE(eventually([&] { return !link->texts("radio").empty(); }, std::chrono::seconds(60))) << broker.output();
    auto radio = link->texts("radio").back();
    EXPECT_EQ(radio.at("q").to_number<double>(), 2);
    ASSERT_EQ(radio.at("list").as_array().size(), 1u) << bj::serialize(radio);
    const bj::object& entry = radio.at("list").as_array()[0].as_object();
    EXPECT_EQ(entry.at("attached"), false);
    EXPECT_EQ(entry.at("backend"), "rtl-sdr");
    ASSERT_TRUE(entry.contains("status")) << bj::serialize(entry);
    EXPECT_EQ(std::string(entry.at("status").as_string()).rfind("OK", 0), 0u) << bj::serialize(entry);

    listen(*link, 1, 14198500, "pcm");
    ASSERT_TRUE(eventually([&] { return link->data(1).size() >= 175; }, std::chrono::seconds(120))) << broker.output();
    auto frames = link->data(1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].data.size(), 964u);
        ASSERT_EQ(chunk_number(frames[i]), i);
        ASSERT_EQ(frames[i].listener, 1u);
    }
    // 40 ms of audio a chunk: the engine's stream runs at the recording's real time, not as
    // fast as it can be read. Six seconds of it, so that a busy machine's stall and the
    // catching up after it weigh little; an unpaced stream takes a few milliseconds for all.
    const double seconds = std::chrono::duration<double>(frames.back().at - frames[25].at).count();
    EXPECT_NEAR(seconds / (frames.size() - 26), 0.040, 0.020);
    std::vector<float> tail = pcm_samples({frames.end() - 25, frames.end()});
    EXPECT_NEAR(peak_hz(tail, 12000), 1500, 20);
    ASSERT_TRUE(eventually([&] { return link->data(2).size() >= 5; }));
    EXPECT_NEAR(row_peak(link->data(2).back()), 14200000, 2 * 10000 / 64.0);

    // The service drops the link and is back within 2 s: the engine keeps running and the
    // listener, joined again, gets its audio again.
    link.reset();
    ASSERT_TRUE(broker.says("the Vellix service went away"));
    link = service.accept(5000);
    ASSERT_TRUE(link);
    link->send(config);
    listen(*link, 1, 14198500, "pcm");
    ASSERT_TRUE(eventually([&] { return link->data(1).size() >= 25; }, std::chrono::seconds(30))) << broker.output();
    auto again = link->data(1);
    EXPECT_EQ(chunk_number(again[0]), 0u);
    EXPECT_NEAR(peak_hz(pcm_samples({again.end() - 10, again.end()}), 12000), 1500, 20);
    EXPECT_FALSE(broker.said("the Vellix service is stopped: the receivers it shared are stopped too"));
    const std::string out = broker.output();
    EXPECT_EQ(out.find("started receiver 0"), out.rfind("started receiver 0"))
        << out << engine_logs(dir.path());

    // The engine ends and the broker starts it again: a listener who tunes meanwhile is told
    // that its audio comes back by itself, and it does, with nothing more asked.
    pid_t engine = engine_of(broker.pid());
    ASSERT_GT(engine, 0) << broker.output();
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(eventually([&] { return broker.output().find("receiver 0 stopped; see ") != std::string::npos; },
                           std::chrono::seconds(20)))
        << broker.output();
    listen(*link, 2, 14198500, "pcm");
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : link->texts("refused"))
            if (r.at("l").to_number<double>() == 2) return true;
        return false;
    }, std::chrono::seconds(20))) << broker.output();
    for (const auto& r : link->texts("refused")) {
        if (r.at("l").to_number<double>() != 2) continue;
        EXPECT_EQ(r.at("text"), "The station's receiver is starting again. Your audio comes back by itself in a moment.")
            << bj::serialize(r);
    }
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : link->data(1))
            if (f.listener == 2) return true;
        return false;
    }, std::chrono::seconds(60))) << broker.output();
}

TEST_F(BrokerEngines, DeviceListComesFromTheRealEngine) {
    // The engine as the broker runs it, with the SDRplay API stand-in listing one RSP1.
    write_file(dir / platform::installed::engine_program, "#!/bin/sh\nexec " + bin("morlith") + " \"$@\" --api-library " + VELLIX_FAKE_SDRPLAY +
                                    "\n");
    std::filesystem::permissions(dir / platform::installed::engine_program, std::filesystem::perms::owner_all);
    write_file(dir / "sdrplay.script", "device hw=1 serial=DX1\n");
    ScopedEnv script{"FAKE_SDRPLAY_SCRIPT", (dir / "sdrplay.script").string()};
    BrokerProcess broker({"--link", service.path(), "--engine", (dir / platform::installed::engine_program).string()});
    auto link = service.accept();
    ASSERT_TRUE(link);
    link->send({{"t", "devices"}, {"q", 1}});
    ASSERT_TRUE(eventually([&] { return !link->texts("devices").empty(); }, std::chrono::seconds(60))) << broker.output();
    auto devices = link->texts("devices").back();
    EXPECT_EQ(devices.at("q").to_number<double>(), 1);
    EXPECT_EQ(bj::serialize(devices.at("list")),
              R"([{"backend":"sdrplay","model":"RSP1","serial":"DX1","available":true}])");
}

TEST_F(BrokerEngines, SpotterEngineIsSharedWhenAttachIsOn) {
    SpotterEngine spotter(dir);
    BrokerProcess broker({"--link", service.path(), "--engine", bin("vellix-engine-stand-in")});
    auto link = service.accept();
    ASSERT_TRUE(link);
    link->send({{"t", "config"}, {"receivers", bj::array{}}, {"attach", true}});
    ASSERT_TRUE(reports_one_receiver(*link)) << broker.output();
    auto report = link->texts("station").back();
    EXPECT_TRUE(report.at("receivers").as_array()[0].at("attached").as_bool());
    EXPECT_EQ(bj::serialize(report.at("decoding")), "[1.4074E7]");

    listen(*link, 7, 14074000, "adpcm");
    ASSERT_TRUE(eventually([&] { return link->data(4).size() >= 50; }, std::chrono::seconds(60))) << broker.output();
    auto frames = link->data(4);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].data.size(), 247u);
        ASSERT_EQ(chunk_number(frames[i]), i);
    }
    std::vector<float> audio = adpcm_samples(frames);
    EXPECT_NEAR(peak_hz({audio.end() - 6000, audio.end()}, 12000), 1500, 20);
    ASSERT_TRUE(eventually([&] { return link->data(2).size() >= 3; }));
    EXPECT_NEAR(row_peak(link->data(2).back()), 14075500, 2 * 10000 / 64.0);
}

}  // namespace
