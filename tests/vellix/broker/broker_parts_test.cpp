// The broker's parts in-process: listener channel plans, the link's back-off, the audio
// chunks of the capture thread (decoded by libopus where Opus is asked for), waterfall
// rows, the service's messages and decode sharing. The link is a socket pair whose far
// end a reader takes apart as the service would.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"
#include "vellix/broker/audio.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/broker/service_side.hpp"

namespace {

using namespace vellix::broker;
using namespace testing_support;
using broker_test::DataFrame;
using broker_test::LinkReader;
namespace bj = boost::json;

// Each test has a broker of its own, made before its fixture and ended after it.
std::unique_ptr<Broker> current_broker;

Broker& broker() { return *current_broker; }

struct BrokerPerTest : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { current_broker = std::make_unique<Broker>(); }
    void OnTestEnd(const ::testing::TestInfo&) override { current_broker.reset(); }
};

const bool broker_per_test = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new BrokerPerTest);
    return true;
}();

// The broker's link as a socket pair; the far end read as the service reads it.
struct Linked : PrivateFolders {
    std::unique_ptr<LinkReader> service;
    Linked() {
        broker().paths = platform::os::broker_places();
        for (auto* folder : {&broker().paths.base, &broker().paths.control, &broker().paths.audio}) std::filesystem::create_directories(*folder);
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        broker().set_link(pair[0]);
        service = std::make_unique<LinkReader>(pair[1]);
    }
    ~Linked() { broker().set_link(-1); }
};

// ---- channel plans ----

TEST(ChannelPlan, ModesGiveTheEngineChannelAndPassband) {
    struct Case {
        std::string mode;
        double f, bw, low;
        const char* modulation;
        double frequency, bandwidth, low_cut, pass_lo, pass_hi;
        int rate;
    };
    const Case cases[] = {
        {"CW", 7030000, 500, 0, "USB", 7029300, 950, 450, 7029750, 7030250, 12000},
        {"CW", 7030000, 2400, 0, "USB", 7029300, 1700, 0, 7029300, 7031000, 12000},
        {"FM", 145500000, 12000, 0, "FM", 145500000, 10000, 0, 145495000, 145505000, 12000},
        {"FM", 145500000, 6000, 0, "FM", 145500000, 8000, 0, 145496000, 145504000, 12000},
        {"FM", 98000000, 100000, 0, "FM", 98000000, 100000, 0, 97950000, 98050000, 12000},
        {"FM-W", 98000000, 200, 0, "FM", 98000000, 25000, 0, 97987500, 98012500, 48000},
        {"AM", 6000000, 20000, 0, "AM", 6000000, 10000, 0, 5995000, 6005000, 12000},
        {"LSB", 7100000, 3000, 100, "LSB", 7100000, 3000, 100, 7097000, 7099900, 12000},
        {"USB", 14200000, 200, 300, "USB", 14200000, 200, 0, 14200000, 14200200, 12000},
        {"USB", 14200000, 9000, 0, "USB", 14200000, 5000, 0, 14200000, 14205000, 12000},
    };
    for (const Case& c : cases) {
        ChannelPlan p = channel_plan(c.f, c.mode, c.bw, c.low);
        SCOPED_TRACE(c.mode + " " + std::to_string(c.bw));
        EXPECT_EQ(p.modulation, c.modulation);
        EXPECT_DOUBLE_EQ(p.frequency, c.frequency);
        EXPECT_DOUBLE_EQ(p.bandwidth, c.bandwidth);
        EXPECT_DOUBLE_EQ(p.low_cut, c.low_cut);
        EXPECT_DOUBLE_EQ(p.pass_lo, c.pass_lo);
        EXPECT_DOUBLE_EQ(p.pass_hi, c.pass_hi);
        EXPECT_EQ(p.rate, c.rate);
    }
}

TEST(ChannelPlan, SpecificationIsTheEnginesOwnTextWithLowCutOnlyWhenAboveZero) {
    EXPECT_EQ(channel_specification("qv3", channel_plan(7030000, "CW", 500, 0), "/a/qv3.sock"),
              "id=qv3,frequency=7029300,modulation=USB,bandwidth=950,audio-rate=12000,audio-gain=10,enabled=true,"
              "low-cut=450,socket=/a/qv3.sock");
    EXPECT_EQ(channel_specification("qv3", channel_plan(7100000, "LSB", 3000, 100), "/a/qv3.sock"),
              "id=qv3,frequency=7100000,modulation=LSB,bandwidth=3000,audio-rate=12000,audio-gain=10,enabled=true,"
              "low-cut=100,socket=/a/qv3.sock");
    EXPECT_EQ(channel_specification("qv3", channel_plan(14200000, "USB", 200, 300), "/a/qv3.sock"),
              "id=qv3,frequency=14200000,modulation=USB,bandwidth=200,audio-rate=12000,audio-gain=10,enabled=true,"
              "socket=/a/qv3.sock");
    // A socket path the engine would refuse is refused here, whole, never cut short into another path.
    EXPECT_ANY_THROW(channel_specification("qv3", channel_plan(14200000, "USB", 200, 0), "/" + std::string(400, 'x')));
}

// ---- link ----

// However long the service is away, the broker tries again within a second: a service that
// comes back (a restart after a crash takes some ten seconds) has its broker back at once.
TEST(Link, ConnectAttemptsStayWithinASecondApart) {
    PrivateFolders folders;
    broker().paths = platform::os::broker_places();
    broker().link_path = (folders.dir / "nobody.sock").string();
    std::mutex m;
    std::vector<double> waits;
    broker().link_sleep = [&](double s) {
        {
            std::lock_guard lock(m);
            waits.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::jthread link([](std::stop_token stop) { broker().stay_linked(stop); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return waits.size() >= 60;
    }));
    std::lock_guard lock(m);
    for (std::size_t i = 0; i < 60; ++i) EXPECT_LT(waits[i], 1.0) << "wait " << i;
    _exit(::testing::Test::HasFailure() ? 1 : 0);  // the link thread's waits do not see a stop
}

TEST(Link, MessagesWithoutALinkAreDropped) {
    broker().set_link(-1);
    broker().send_text({{"t", "station"}});
    broker().send_binary(1, 5, "abc");
    EXPECT_FALSE(broker().linked());
}

TEST(Link, ListenerNumberTravelsAsItsLow16Bits) {
    Linked link;
    broker().send_binary(2, 60000, "row");
    broker().send_binary(1, 65536 + 7, "x");
    ASSERT_TRUE(eventually([&] { return link.service->data().size() == 2; }));
    auto frames = link.service->data();
    EXPECT_EQ(frames[0].listener, 60000u);
    EXPECT_EQ(frames[0].kind, 2);
    EXPECT_EQ(frames[0].data, "row");
    EXPECT_EQ(frames[1].listener, 7u);
}

// ---- audio ----

TEST(Audio, LevelAndSixteenBitConversion) {
    float s[6] = {0.5f, -0.1f, 0.0f, 0.2f, -1.0f, 0.3846f};
    level(s, 6);
    EXPECT_FLOAT_EQ(s[0], 1.0f);
    EXPECT_FLOAT_EQ(s[1], -0.26f);
    EXPECT_FLOAT_EQ(s[4], -1.0f);
    EXPECT_EQ(pcm16(s[0]), 32767);
    EXPECT_EQ(pcm16(s[1]), -8519);
    EXPECT_EQ(pcm16(s[2]), 0);
    EXPECT_EQ(pcm16(0.5f / 32767.0f), 0);  // ties go to even
    EXPECT_EQ(pcm16(1.5f / 32767.0f), 2);
}

// Python's audioop holds an independent IMA ADPCM encoder (high nibble first).
TEST(Audio, AdpcmCodesMatchAnIndependentEncoder) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 480; ++i)
        samples.push_back(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1500 * i / 12000.0) +
                                                    3000 * std::sin(2 * M_PI * 310 * i / 12000.0)));
    Adpcm state;
    std::string payload = adpcm_payload(0, state, samples);
    ASSERT_EQ(payload.size(), 247u);
    EXPECT_EQ(payload.substr(4, 3), std::string(3, '\0'));  // predictor 0, step index 0 at the start

    TempDir dir;
    std::string pcm(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    write_file(dir / "in.raw", pcm);
    const std::string script = "import audioop,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "c,st=audioop.lin2adpcm(d,2,None)\n"
                               "open(sys.argv[2],'wb').write(bytes(((b>>4)|((b&15)<<4)) for b in c))\n"
                               "print(st[0],st[1])\n";
    write_file(dir / "enc.py", script);
    const std::string command = "python3 -W ignore " + (dir / "enc.py").string() + " " + (dir / "in.raw").string() +
                                " " + (dir / "out.raw").string() + " > " + (dir / "state.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(payload.substr(7), read_file(dir / "out.raw"));
    int predictor = 0, index = 0;
    std::istringstream(read_file(dir / "state.txt")) >> predictor >> index;
    EXPECT_EQ(state.predictor, predictor);
    EXPECT_EQ(state.step_index, index);
}

// The engine's side of an audio channel: connects to the listener's socket and writes
// float samples in small pieces.
struct EngineAudio {
    int socket = -1;
    explicit EngineAudio(const std::string& path) {
        for (int i = 0; i < 200 && socket < 0; ++i) {
            socket = platform::os::connect_local(path);
            if (socket < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~EngineAudio() { platform::os::close_socket(socket); }
    void write(const std::vector<float>& samples, std::size_t piece = 7) {
        const char* p = reinterpret_cast<const char*>(samples.data());
        std::size_t size = samples.size() * 4;
        for (std::size_t at = 0; at < size; at += piece)
            ASSERT_TRUE(platform::os::send_all(socket, std::string(p + at, std::min(piece, size - at))));
    }
};

std::vector<float> tone(double hz, int rate, int count, double amplitude = 0.2) {
    std::vector<float> out(count);
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return out;
}

double peak_hz(const std::vector<float>& x, int rate) {
    double best = 0, best_hz = 0;
    for (double hz = 100; hz < rate / 2.0 - 100; hz += 10) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < x.size(); ++i) sum += double(x[i]) * std::polar(1.0, -2 * M_PI * hz * i / rate);
        if (std::abs(sum) > best) best = std::abs(sum), best_hz = hz;
    }
    return best_hz;
}

struct Capture : Linked {
    std::shared_ptr<Listener> listener = std::make_shared<Listener>(broker(), 9);
    std::string path = (dir / "qv9.sock").string();
    int audio = platform::os::audio_server(path);
    AudioStreamPtr stream;
    void run(const std::string& codec, int rate) {
        stream = broker().start_capture(9, audio, codec, rate, std::shared_ptr<const std::atomic<bool>>(listener, &listener->gone));
    }
    ~Capture() {
        broker().stop_capture(stream);
        platform::os::close_socket(audio);
    }
};

TEST(Audio, PcmChunksOf40msCountOnAcrossReconnections) {
    Capture c;
    c.run("pcm", 12000);
    {
        EngineAudio engine(c.path);
        std::vector<float> x{0.5f, -0.1f};
        x.resize(700, 0.0f);
        engine.write(x);
    }
    ASSERT_TRUE(eventually([&] { return c.service->data(1).size() == 1; }));
    {
        EngineAudio engine(c.path);  // the engine reconnects; the queued 220 samples stay
        engine.write(std::vector<float>(260 + 480 * 2, 0.1f), 4096);
    }
    ASSERT_TRUE(eventually([&] { return c.service->data(1).size() == 4; }));
    auto frames = c.service->data(1);
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].data.size(), 4u + 960u);
        EXPECT_EQ(frames[i].listener, 9u);
        std::uint32_t number;
        std::memcpy(&number, frames[i].data.data(), 4);
        EXPECT_EQ(number, i);
    }
    std::int16_t first[2];
    std::memcpy(first, frames[0].data.data() + 4, 4);
    EXPECT_EQ(first[0], 32767);
    EXPECT_EQ(first[1], -8519);
}

TEST(Audio, WideFmChunksHold1920Samples) {
    Capture c;
    c.run("adpcm", 48000);
    EngineAudio engine(c.path);
    engine.write(tone(1000, 48000, 1920 * 2), 4096);
    ASSERT_TRUE(eventually([&] { return c.service->data(4).size() == 2; }));
    EXPECT_EQ(c.service->data(4)[0].data.size(), 967u);
}

TEST(Audio, OpusChunksDecodeToTheTone) {
    Capture c;
    c.run("opus", 12000);
    EngineAudio engine(c.path);
    engine.write(tone(1500, 12000, 480 * 25), 4096);
    ASSERT_TRUE(eventually([&] { return c.service->data(3).size() == 25; }));
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(12000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    std::uint32_t expected = 0;
    for (const auto& frame : c.service->data(3)) {
        std::uint32_t number;
        std::memcpy(&number, frame.data.data(), 4);
        EXPECT_EQ(number, expected++);
        EXPECT_LT(frame.data.size(), 4u + 400u);
        float pcm[480];
        int n = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(frame.data.data() + 4),
                                  static_cast<opus_int32>(frame.data.size() - 4), pcm, 480, 0);
        ASSERT_EQ(n, 480);
        decoded.insert(decoded.end(), pcm, pcm + n);
    }
    opus_decoder_destroy(decoder);
    std::vector<float> tail(decoded.end() - 4800, decoded.end());
    EXPECT_NEAR(peak_hz(tail, 12000), 1500, 10);
}

// Speech as a voice on an SSB channel gives it: a gliding pitch, harmonics with two
// formants up to 2700 Hz, syllables, and the band's noise.
std::vector<float> voice(double pitch, double level, double noise, int count) {
    std::vector<float> out(count);
    std::mt19937 random(7);
    std::normal_distribution<double> hiss(0, noise);
    double phase = 0;
    for (int i = 0; i < count; ++i) {
        const double t = i / 12000.0, f0 = pitch + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / 12000;
        double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t), sum = 0;
        for (int h = 1; h * f0 < 2700; ++h) {
            const double hz = h * f0;
            sum += (1 + 2 * std::exp(-std::pow((hz - 700) / 200, 2)) +
                    std::exp(-std::pow((hz - 1800) / 300, 2))) /
                   h * std::sin(h * phase);
        }
        out[i] = static_cast<float>(level * envelope * envelope * sum + hiss(random));
    }
    return out;
}

// The SNR in dB of decoded audio against what went in, at the codec's delay (searched),
// from the second half second on.
double snr_db(const std::vector<float>& in, const std::vector<float>& decoded) {
    double best = -1e9;
    for (std::size_t lag = 0; lag < 600; ++lag) {
        double error = 0, signal = 0;
        for (std::size_t i = 6000; i + lag < decoded.size() && i < in.size(); ++i) {
            const double d = decoded[i + lag] - in[i];
            error += d * d;
            signal += double(in[i]) * in[i];
        }
        best = std::max(best, 10 * std::log10(signal / error));
    }
    return best;
}

std::vector<float> decode_chunks(const std::vector<DataFrame>& frames) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(12000, 1, &error);
    std::vector<float> out;
    float pcm[480];
    for (const auto& frame : frames) {
        const int n = opus_decode_float(
            decoder, reinterpret_cast<const unsigned char*>(frame.data.data() + 4),
            static_cast<opus_int32>(frame.data.size() - 4), pcm, 480, 0);
        if (n > 0) out.insert(out.end(), pcm, pcm + n);
    }
    opus_decoder_destroy(decoder);
    return out;
}

// The encoder's best at the listener's bit rate: its own default settings.
std::vector<float> best_encoding(const std::vector<float>& in) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(12000, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(20000));
    std::vector<DataFrame> frames;
    unsigned char packet[4000];
    for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
        const int n = opus_encode_float(encoder, in.data() + at, 480, packet, sizeof packet);
        DataFrame frame;
        frame.data = std::string(4, '\0') +
                     std::string(reinterpret_cast<const char*>(packet), std::max(n, 0));
        frames.push_back(frame);
    }
    opus_encoder_destroy(encoder);
    return decode_chunks(frames);
}

// What the ear loses to the listener's cheaper encoding stays small: the decoded chunks
// keep the channel's SNR within 3.5 dB of the encoder's best at 20 kbit/s, on clean and
// on noisy speech.
TEST(Audio, OpusChunksKeepTheChannelsSpeech) {
    struct Case {
        double pitch, level, noise;
    };
    const Case cases[] = {
        {140, 0.12, 0.01}, {180, 0.2, 0.002}, {110, 0.08, 0.03}, {220, 0.12, 0.01}};
    for (const Case& k : cases) {
        Capture c;
        c.run("opus", 12000);
        std::vector<float> in = voice(k.pitch, k.level, k.noise, 480 * 75);
        {
            EngineAudio engine(c.path);
            engine.write(in, 65536);
        }
        ASSERT_TRUE(eventually([&] { return c.service->data(3).size() == 75; }));
        level(in.data(), in.size());  // the channel as the listener should hear it
        const double heard = snr_db(in, decode_chunks(c.service->data(3))),
                     best = snr_db(in, best_encoding(in));
        SCOPED_TRACE("pitch " + std::to_string(k.pitch) + ": " + std::to_string(heard) +
                     " dB, at best " + std::to_string(best) + " dB");
        EXPECT_GT(heard, best - 3.5);
    }
}

TEST(Audio, OpusWithoutItsLibraryFallsBackToPcm) {
    broker().opus = Opus::bind("libopus-not-here.so.0");
    Capture c;
    c.run("opus", 12000);
    EngineAudio engine(c.path);
    engine.write(tone(1500, 12000, 480), 4096);
    ASSERT_TRUE(eventually([&] { return c.service->data(1).size() == 1; }));
    EXPECT_TRUE(c.service->data(3).empty());
    EXPECT_FALSE(broker().opus.complete());
}

// A codec change stops the capture and makes the socket again at the same path at once.
TEST(Audio, AStoppedCaptureLetsGoOfItsSocketAtOnce) {
    Capture c;
    c.run("opus", 12000);
    broker().stop_capture(c.stream);  // before any engine came: its connection waits for the next
    c.run("pcm", 12000);
    {
        EngineAudio engine(c.path);
        engine.write(std::vector<float>(480 * 2, 0.1f), 4096);
        ASSERT_TRUE(eventually([&] { return c.service->data(1).size() == 2; }));
        broker().stop_capture(c.stream);
        // The engine's connection is closed by then: it reads the end of the stream.
        ASSERT_EQ(platform::os::wait_readable(engine.socket, 5000), 1);
        char byte;
        EXPECT_EQ(::recv(engine.socket, &byte, 1, MSG_DONTWAIT), 0);
    }
    platform::os::close_socket(c.audio);
    ::unlink(c.path.c_str());
    c.audio = platform::os::audio_server(c.path);
    c.run("adpcm", 12000);
    EngineAudio engine(c.path);
    engine.write(std::vector<float>(480, 0.1f), 4096);
    ASSERT_TRUE(eventually([&] { return c.service->data(4).size() == 1; }));
    std::uint32_t number;
    std::memcpy(&number, c.service->data(4)[0].data.data(), 4);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(c.service->data(1).size(), 2u);
    EXPECT_TRUE(c.service->data(3).empty());
}

// ---- waterfall rows ----

TEST(Rows, PowersBecomeHalfDecibelBytes) {
    EXPECT_EQ(row_byte(-150), 0);
    EXPECT_EQ(row_byte(-100), 100);
    EXPECT_EQ(row_byte(-22.5), 255);
    EXPECT_EQ(row_byte(-10), 255);
    EXPECT_EQ(row_byte(-149.8), 0);
    EXPECT_EQ(row_byte(-200), 0);
    auto row = spectrum_row("OK SPECTRUM 17 14000000.5 14010000.25 3 -150.0 -100.0 -22.5");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->row, 17);
    ASSERT_EQ(row->payload.size(), 21u);
    EXPECT_EQ(row->payload[0], 3);
    double low, high;
    std::memcpy(&low, row->payload.data() + 2, 8);
    std::memcpy(&high, row->payload.data() + 10, 8);
    EXPECT_EQ(low, 14000000.5);
    EXPECT_EQ(high, 14010000.25);
    EXPECT_EQ(static_cast<unsigned char>(row->payload[20]), 255);
    for (const char* bad : {"OK SPECTRUM 1 0 10 0", "OK SPECTRUM 1 0 10 5000 -1", "OK SPECTRUM 1 0 10 3 -1 -2",
                            "OK WAIT no row yet", "ERROR At most 48 waterfall views per SDR"})
        EXPECT_FALSE(spectrum_row(bad)) << bad;
}

TEST(Rows, ValuesReadAsStrtodReadsThem) {
    // Every tenth the engine writes, plus forms it does not write, each where truncation
    // to half decibels is sharpest.
    std::vector<std::string> texts;
    for (int tenths = -1700; tenths <= 300; ++tenths) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", tenths / 10.0);
        texts.push_back(text);
    }
    for (const char* odd : {"-100", "-99.95", "-100.25000000000001", "-1e2", "-1.005E2", "+3.25", ".5", "-.75", "7.",
                            "-0x1.9p6", "-12345678901234567.5", "-0.0000000000000001", "inf", "-nan"})
        texts.push_back(odd);
    std::string answer = "OK SPECTRUM 4 1.5e7 15010000.1 " + std::to_string(texts.size());
    for (const auto& t : texts) answer += (texts.size() % 2 ? " " : "\t ") + t;
    auto row = spectrum_row(answer);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->low, 1.5e7);
    EXPECT_EQ(row->high, std::strtod("15010000.1", nullptr));
    ASSERT_EQ(row->payload.size(), 18 + texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(row->payload[18 + i]), row_byte(std::strtod(texts[i].c_str(), nullptr)))
            << texts[i];
    EXPECT_FALSE(spectrum_row("OK SPECTRUM 4 0 10 2 -1 -"));
    EXPECT_FALSE(spectrum_row("OK SPECTRUM 4 0 10 2 -1 x"));
}

// ---- service messages ----

bj::object entry(const std::string& backend, const std::string& serial, double lo, double hi) {
    return {{"backend", backend}, {"serial", serial}, {"lo", lo}, {"hi", hi}};
}

TEST(Dispatch, ConfigKeepsEightCheckedReceivers) {
    PrivateFolders folders;
    broker().paths = platform::os::broker_places();
    bj::array nine;
    for (int i = 0; i < 9; ++i) nine.push_back(entry("sdrplay", std::string("S").append(std::to_string(i)), 7e6, 7.3e6));
    broker().handle({{"t", "config"}, {"receivers", nine}, {"attach", "yes"}});
    {
        std::lock_guard lock(broker().config_lock);
        EXPECT_EQ(broker().configured.size(), 8u);
        EXPECT_FALSE(broker().attach);
    }
    EXPECT_EQ(broker().spawned.size(), 8u);
    EXPECT_EQ(broker().spawned[2].socket, broker().own_socket() + "2.sock");

    testing::internal::CaptureStderr();
    bj::object long_model = entry("sdrplay", "A", 7e6, 7.3e6);
    long_model["model"] = std::string(61, 'm');
    bj::object fine_model = entry("sdrplay", "B", 7e6, 7.3e6);
    fine_model["model"] = std::string(60, 'm');
    broker().handle({{"t", "config"},
            {"receivers", bj::array{entry("rtl-sdr", "X", 14e6, 17e6), long_model, fine_model, 3, fine_model}},
            {"attach", true}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "configuration: X: an RTL-SDR covers at most 2 MHz at once\n");
    std::lock_guard lock(broker().config_lock);
    ASSERT_EQ(broker().configured.size(), 2u);
    EXPECT_FALSE(broker().configured[0].as_object().contains("model"));
    EXPECT_TRUE(broker().configured[1].as_object().contains("model"));
    EXPECT_TRUE(broker().attach);
}

TEST(Dispatch, ListenerMessagesStoreLimitedValues) {
    Linked link;
    for (const bj::value& l : {bj::value(0), bj::value(65536), bj::value("3")}) broker().handle({{"t", "join"}, {"l", l}});
    EXPECT_TRUE(broker().listeners.empty());
    broker().handle({{"t", "join"}, {"l", 3.7}});
    ASSERT_EQ(broker().listeners.count(3), 1u);
    auto listener = broker().listeners[3];
    broker().handle({{"t", "tune"}, {"f", 500}, {"mode", "usb"}, {"bw", 3000}, {"l", 3}});
    EXPECT_TRUE(listener->tune.empty());
    broker().handle({{"t", "tune"}, {"f", 500}, {"mode", "USB"}, {"bw", 300000}, {"l", 3}});
    broker().handle({{"t", "listen"}, {"on", true}, {"codec", 7}, {"l", 3}});
    broker().handle({{"t", "view"}, {"lo", 1e6}, {"hi", 2e6}, {"bins", 2000}, {"rate", 0.5}, {"l", 3}});
    {
        std::lock_guard lock(listener->state_lock);
        EXPECT_EQ(bj::serialize(listener->tune), R"({"f":1E3,"mode":"USB","bw":2.5E5,"low":0E0})");
        EXPECT_TRUE(listener->listening);
        EXPECT_EQ(listener->codec, "pcm");
        EXPECT_EQ(listener->view.at("bins").as_double(), 1024);
        EXPECT_EQ(listener->view.at("rate").as_double(), 1);
    }
    broker().handle({{"t", "view"}, {"lo", 1e6}, {"hi", 2e6}, {"bins", 100.7}, {"rate", 20}, {"l", 3}});
    EXPECT_EQ(listener->view.at("bins").as_double(), 100);
    broker().handle({{"t", "view"}, {"off", true}, {"l", 3}});
    EXPECT_TRUE(listener->view.empty());
    // No receiver covers 1000 Hz: the worker refuses, the broker keeps the listener.
    ASSERT_TRUE(eventually([&] { return !link.service->texts("refused").empty(); }));
    EXPECT_EQ(bj::serialize(link.service->texts("refused")[0]),
              R"({"t":"refused","why":"coverage","text":"No receiver covers 0.0010 MHz right now.","l":3})");
    broker().leave(3);
    broker().leave(3);
    EXPECT_TRUE(broker().listeners.empty());
    EXPECT_TRUE(listener->gone);
}

// The service's questions run on threads of their own, at most Questions::limit at once: a
// newer one is refused until one is done, and every thread is joined.
TEST(Questions, ANewcomerBeyondTheLimitIsRefusedUntilOneIsDone) {
    std::atomic<bool> release{false};
    std::atomic<int> answered{0};
    {
        Questions questions;
        for (std::size_t i = 0; i < Questions::limit; ++i)
            ASSERT_TRUE(questions.ask([&] {
                eventually([&] { return release.load(); });
                ++answered;
            }));
        EXPECT_FALSE(questions.ask([&] { ++answered; }));
        release = true;
        ASSERT_TRUE(eventually([&] { return answered == static_cast<int>(Questions::limit); }));
        EXPECT_TRUE(eventually([&] { return questions.ask([&] { ++answered; }); }));
    }
    EXPECT_EQ(answered, static_cast<int>(Questions::limit) + 1);  // the last one was waited for
}

// ---- station report and devices ----

TEST(Station, ReportListsReceiversDecodersAndEngines) {
    PrivateFolders folders;
    broker().paths = platform::os::broker_places();
    broker().spawned.clear();
    broker().receivers.clear();
    broker().handle({{"t", "config"}, {"receivers", bj::array{}}, {"attach", false}});
    EXPECT_FALSE(broker().receivers_settled());  // not before a pass has gone by the service's configuration
    broker().discovery_pass();  // no engines anywhere: the receivers are all found
    EXPECT_EQ(bj::serialize(broker().station_report()),
              R"({"t":"station","receivers":[],"decoding":[],"fm":false,"started":[],"version":")" +
                  std::string(platform::version) + R"(","ready":true})");
    auto own = std::make_shared<Receiver>(broker().own_socket() + "0.sock", "RTL-SDR");
    own->lo = 13e6;
    own->hi = 15e6;
    own->fm = true;
    own->decoders.store(std::make_shared<const std::vector<double>>(std::vector<double>{14074000, 14080000}));
    auto attached = std::make_shared<Receiver>("/elsewhere/audio-control/a.sock", "SDRplay RSP1A");
    attached->lo = 7e6;
    attached->hi = 7.3e6;
    attached->others = 3;  // the desktop program's own listening channels
    broker().receivers = {own, attached};
    broker().spawned.resize(1);
    broker().spawned[0].config = entry("rtl-sdr", "", 13e6, 15e6);
    broker().spawned[0].log = "/x/receiver-0.log";
    EXPECT_EQ(bj::serialize(broker().station_report()),
              R"({"t":"station","receivers":[{"lo":1.3E7,"hi":1.5E7,"fm":true,"device":"RTL-SDR","attached":false,"places":24},)"
              R"({"lo":7E6,"hi":7.3E6,"fm":false,"device":"SDRplay RSP1A","attached":true,"places":21}],)"
              R"("decoding":[1.4074E7,1.408E7],"fm":false,"started":[{"serial":"","running":false,)"
              R"("log":"/x/receiver-0.log"}],"version":")" + std::string(platform::version) + R"(","ready":true})");
    EXPECT_EQ(broker().receiver_for(7.1e6, 7.2e6), attached);
    EXPECT_EQ(broker().receiver_for(13e6, 15e6), own);
    EXPECT_EQ(broker().receiver_for(6.9e6, 7.2e6), nullptr);

    // An own engine just started whose socket has not been found: the report is not yet
    // all there is, until the engine has had its time.
    broker().receivers = {attached};
    broker().spawned[0].socket = own->socket;
    broker().spawned[0].process = platform::os::start_process({"/bin/cat"}, (folders.dir / "cat.log").string());
    broker().spawned[0].started_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_FALSE(broker().receivers_settled());
    broker().receivers = {own, attached};
    EXPECT_TRUE(broker().receivers_settled());
    broker().receivers = {attached};
    broker().spawned[0].started_at -= 30;
    EXPECT_TRUE(broker().receivers_settled());
    broker().stop_spawned();
    broker().spawned.clear();
    broker().receivers.clear();
}

TEST(Devices, ListingLinesMergeByFirstSerial) {
    auto list = device_entries({"0: RSP1A serial=A1 available=1\n"
                                "1: RSPdx serial=B2 available=0 backend=sdrplay\n"
                                "2: RTL2838 serial=R1 backend=rtl-sdr\n"
                                "no device line\n",
                                "0: RX-888 MKII serial=A1 backend=rx888\n"
                                "1: RX-888 MKII serial=C3 speed=super backend=rx888\n"});
    EXPECT_EQ(bj::serialize(list),
              R"([{"backend":"sdrplay","model":"RSP1A","serial":"A1","available":true},)"
              R"({"backend":"sdrplay","model":"RSPdx","serial":"B2","available":false},)"
              R"({"backend":"rx888","model":"RX-888 MKII","serial":"C3","available":true}])");
}

TEST(Discovery, FieldsAndProfileValues) {
    EXPECT_EQ(fields("capture=7150000.000000,span=1800000,decoders=,x,a=b=c,capture=1"),
              (std::map<std::string, std::string>{{"capture", "1"}, {"span", "1800000"}, {"decoders", ""}, {"a", "b=c"}}));
    TempDir dir;
    write_file(dir / "p.conf", "# comment\n audio-control = '/x/a.sock'\nbackend=sdrplay\nbad line\nserial = 'S1'\n");
    EXPECT_EQ(conf_values((dir / "p.conf").string()),
              (std::map<std::string, std::string>{{"audio-control", "/x/a.sock"}, {"backend", "sdrplay"}, {"serial", "S1"}}));
}

// ---- decode sharing ----

std::string all_txt_line(std::time_t t, const char* dial_mhz, const char* mode, int snr, int audio,
                         const std::string& message) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d_%H%M%S", std::gmtime(&t));
    char line[200];
    std::snprintf(line, sizeof line, "%s %11s Rx %-6s %4d  0.1 %4d %s", stamp, dial_mhz, mode, snr, audio,
                  message.c_str());
    return line;
}

TEST(Decodes, RecentDecodesOfSharedDecodersGoOutInBatchesOf400) {
    Linked link;
    auto r = std::make_shared<Receiver>("/x.sock", "R");
    r->decoders.store(std::make_shared<const std::vector<double>>(std::vector<double>{14074000}));
    broker().receivers = {r};
    const std::time_t now = 1797000000;
    std::string text;
    for (int i = 0; i < 949; ++i) text += all_txt_line(now - 60, "14.074", "FT8", -10, 1000 + i, "CQ K1ABC FN42") + "\n";
    text += all_txt_line(now - 60, "14.080", "FT8", -5, 1500, "CQ DX W1AW FN31") + "\n";   // no shared decoder
    text += all_txt_line(now - 901, "14.074", "FT8", -5, 1500, "CQ W1AW FN31") + "\n";      // too old
    text += all_txt_line(now - 899, "14.074", "JS8B", -5, 1500, "CQ DX <W2XYZ> FN31") + "\n";
    text += all_txt_line(now - 10, "14.074", "FT8", -7, 700, "CQ N0C");                      // unfinished
    TempDir dir;
    write_file(dir / "ALL.TXT", text);
    DecodeTail tail;
    broker().resend_decodes = true;
    broker().decode_pass(tail, (dir / "ALL.TXT").string(), now);
    ASSERT_TRUE(eventually([&] { return link.service->texts("spots").size() == 3; }));
    auto batches = link.service->texts("spots");
    EXPECT_EQ(batches[0].at("spots").as_array().size(), 400u);
    EXPECT_EQ(batches[1].at("spots").as_array().size(), 400u);
    ASSERT_EQ(batches[2].at("spots").as_array().size(), 150u);
    EXPECT_EQ(bj::serialize(batches[0].at("spots").as_array()[0]), R"([1.4075E7,"K1ABC","FT8",-10,1796999940])");
    EXPECT_EQ(bj::serialize(batches[2].at("spots").as_array()[149]), R"([1.40755E7,"W2XYZ","JS8",-5,1796999101])");
    // The unfinished line is completed by the next pass.
    std::ofstream(dir / "ALL.TXT", std::ios::app) << "D\n";
    broker().decode_pass(tail, (dir / "ALL.TXT").string(), now);
    ASSERT_TRUE(eventually([&] { return link.service->texts("spots").size() == 4; }));
    EXPECT_EQ(bj::serialize(link.service->texts("spots")[3].at("spots")), R"([[1.40747E7,"N0CD","FT8",-7,1796999990]])");
}

}  // namespace

namespace {

// An engine's control socket: answers each request with `answer(request)` and keeps the
// requests in order.
class ControlSocket {
public:
    ControlSocket(const std::string& path, std::function<std::string(const std::string&)> answer)
        : path_(path), answer_(std::move(answer)) {
        platform::os::ListenStep step;
        listening_ = platform::os::listen_private(path, 8, step);
        thread_ = std::thread([this] {
            while (!done_) {
                if (platform::os::wait_readable(listening_, 50) != 1) continue;
                int client = platform::os::accept_socket(listening_);
                if (client < 0) continue;
                std::string request;
                char buffer[4096];
                std::size_t got = 0;
                while (platform::os::receive_some(client, buffer, sizeof buffer, got) && got > 0) request.append(buffer, got);
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                const bool poll = request.rfind("SPECTRUM qvv", 0) == 0;
                if (poll && poll_waited_) ++polls_together_;
                // Whether the next connection is already there once a poll has been read.
                poll_waited_ = poll && look_behind_polls && platform::os::wait_readable(listening_, 500) == 1;
                platform::os::send_all(client, answer_(request));
                platform::os::close_socket(client);
            }
        });
    }
    ~ControlSocket() {
        done_ = true;
        thread_.join();
        platform::os::close_socket(listening_);
        ::unlink(path_.c_str());
    }
    std::vector<std::string> requests(bool with_status = false) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (with_status || (r != "STATUS" && r != "RADIO DEVICE")) out.push_back(r);
        return out;
    }

    // Set before the first poll: a waterfall poll is answered once the next connection
    // waits (or half a second went by), and a poll that was that next one is counted.
    std::atomic<bool> look_behind_polls{false};
    int polls_together() const { return polls_together_.load(); }

private:
    std::string path_;
    std::function<std::string(const std::string&)> answer_;
    bool poll_waited_ = false;
    std::atomic<int> polls_together_{0};
    int listening_ = -1;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// ---- channel requests: a burst of askers shares one engine turn ----

TEST(ChannelRequests, EveryAskerOfABurstGetsTheAnswerToItsOwnRequest) {
    TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    constexpr int askers = 24;
    std::atomic<int> asked{0};
    ControlSocket engine(socket, [&](const std::string& r) -> std::string {
        // The first request is held until every asker has asked, so the rest queue behind it.
        if (r == "ADD qv0") eventually([&] { return asked.load() == askers; });
        if (r == "ADD qv7") return "";  // closed without a word
        return "OK " + r;
    });
    EngineTurn turn;
    ChannelRequests channels;
    std::vector<std::string> answers(askers);
    std::vector<std::thread> threads;
    std::thread first([&] { answers[0] = channels.ask(turn, socket, "ADD qv0", 10); });
    ASSERT_TRUE(eventually([&] { return engine.requests().size() == 1; }));
    for (int i = 1; i < askers; ++i)
        threads.emplace_back([&, i] {
            ++asked;
            answers[i] = channels.ask(turn, socket, "ADD qv" + std::to_string(i), 10);
        });
    ++asked;
    first.join();
    for (auto& t : threads) t.join();
    for (int i = 0; i < askers; ++i) EXPECT_EQ(answers[i], i == 7 ? "" : "OK ADD qv" + std::to_string(i)) << i;
    auto seen = engine.requests();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(askers));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    // The turn is free again for a waterfall poll.
    turn.lock_poll();
    turn.unlock();
}

TEST(ChannelRequests, AMissingEngineFailsEveryAskerAndTheNextBurstStillRuns) {
    TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    EngineTurn turn;
    ChannelRequests channels;
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            try {
                channels.ask(turn, socket, "REMOVE qv" + std::to_string(i), 2);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "no receiver at " + socket);
    ControlSocket engine(socket, [](const std::string& r) { return "OK " + r; });
    EXPECT_EQ(channels.ask(turn, socket, "SET x", 5), "OK SET x");
}

struct DiscoveryPass : ::testing::Test, PrivateFolders {
    DiscoveryPass() {
        broker().paths = platform::os::broker_places();
        std::filesystem::create_directories(broker().paths.control);
        broker().receivers.clear();
        broker().spawned.clear();
    }
};

// An engine's audio channels as a real engine keeps them: ADD and REMOVE change them, STATUS
// lists them, SET needs one; a restart loses them all. It takes `limit` listener channels
// (those with a socket) at most.
struct ChannelEngine {
    ChannelEngine(const std::string& path, double lo, double hi, std::size_t limit = 24, std::string device = "R")
        : name(std::move(device)), limit(limit) {
        char head[128];
        std::snprintf(head, sizeof head, "OK capture=%f,span=%f,features=fm", (lo + hi) / 2, hi - lo);
        status = head;
        socket = std::make_unique<ControlSocket>(path, [this](const std::string& r) { return answer(r); });
    }
    std::string answer(const std::string& r) {
        std::lock_guard lock(mutex);
        if (!answering) return "";
        if (r == "STATUS") {
            std::string text = status;
            for (const auto& [id, spec] : channels) text += "\n" + spec;
            return text;
        }
        if (r == "RADIO DEVICE") return "OK DEVICE " + name;
        const std::string spec = r.substr(r.find(' ') + 1);
        const std::string id = fields(spec)["id"];
        if (r.rfind("ADD ", 0) == 0) {
            if (channels.count(id)) return "ERROR Audio ID already exists; remove it before replacing it";
            std::size_t listeners = 0;
            for (const auto& [other, line] : channels) listeners += line.find(",socket=") != std::string::npos;
            if (spec.find(",socket=") != std::string::npos && listeners >= limit)
                return "ERROR At most " + std::to_string(limit) + " web listener channels per SDR";
            channels[id] = spec;
            return "OK";
        }
        if (r.rfind("SET ", 0) == 0) {
            if (!channels.count(id)) return "ERROR Audio receiver does not exist";
            channels[id] = spec;
            return "OK";
        }
        if (r.rfind("REMOVE ", 0) == 0) {
            channels.erase(r.substr(7));
            return "OK";
        }
        return "OK";
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [id, spec] : channels) out.push_back(id);
        return out;
    }
    void add(const std::string& spec) {
        std::lock_guard lock(mutex);
        channels[fields(spec)["id"]] = spec;
    }
    // The engine ended and came back on the same socket: its channels are gone.
    void restart() {
        std::lock_guard lock(mutex);
        channels.clear();
    }
    std::mutex mutex;
    std::string status, name;
    std::size_t limit;
    bool answering = true;
    std::map<std::string, std::string> channels;
    std::unique_ptr<ControlSocket> socket;
};

TEST(ListenerChannelNames, TellThisBrokersFromWhatOthersLeft) {
    const struct {
        std::string id;
        bool leftover;
    } cases[] = {
        {"qv12", true},                       // a broker from before the names had a mark
        {"qv7-zz9zz91", broker().lifetime.rfind("zz9zz9", 0) != 0},  // another broker's
        {"qv3-" + broker().lifetime + "5", false},     // this one's
        {"qvv12", false},                     // views are not listed by engines
        {"qvprobe", false},
        {"qv", false},
        {"qvx1", false},
        {"console-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(broker().leftover_channel(c.id), c.leftover) << c.id;
    // Two listeners of one number (a service restarted and numbered from 1 again) never
    // share a channel or its socket.
    Listener a(broker(), 1), b(broker(), 1);
    EXPECT_NE(a.channel_id, b.channel_id);
    EXPECT_NE(a.socket_path(), b.socket_path());
    EXPECT_TRUE(a.channel_id.rfind("qv1-" + broker().lifetime, 0) == 0) << a.channel_id;
    EXPECT_EQ(a.view_id, "qvv" + a.channel_id.substr(2));
    EXPECT_FALSE(broker().leftover_channel(a.channel_id));
}

// What a broker that died left on an engine goes before this broker's listeners get it, on
// its own engines and attached ones alike, however late the engine is found; this
// broker's channels and other programs' stay.
TEST_F(DiscoveryPass, LeftoversOfEarlierBrokersGoFromEveryEngineItUses) {
    ChannelEngine engine(broker().own_socket() + "0.sock", 6.25e6, 8.05e6, 24, "Test SDR");
    broker().listeners.clear();
    broker().handle({{"t", "join"}, {"l", 3}});
    const std::string ours = broker().listeners.at(3)->channel_id;
    const std::string orphan = "qv4-" + broker().lifetime + "zz";  // of a listener of this broker that has left
    for (const std::string& spec : {std::string("id=qv12,frequency=7100000.0,socket=/a/qv12.sock"),
                                    std::string("id=qv7-qqqqqq2,frequency=7000000.0,socket=/a/qv7.sock"),
                                    "id=" + ours + ",frequency=7050000.0,socket=/a/x.sock",
                                    "id=" + orphan + ",frequency=7050000.0,socket=/a/y.sock",
                                    std::string("id=qvprobe,enabled=false"), std::string("id=user,frequency=7040000.0"),
                                    std::string("id=console-1,frequency=7060000.0,socket=/run/console.sock")})
        engine.add(spec);
    testing::internal::CaptureStderr();
    broker().discovery_pass();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "receivers: Test SDR 6.250-8.050 MHz\n");
    EXPECT_EQ(engine.ids(), (std::vector<std::string>{"console-1", ours, "user"}));
    EXPECT_EQ(engine.socket->requests(),
              (std::vector<std::string>{"REMOVE qvprobe", "REMOVE qv12", "SPECTRUM OFF qvv12", "REMOVE " + orphan,
                                        "SPECTRUM OFF qvv" + orphan.substr(2), "REMOVE qv7-qqqqqq2",
                                        "SPECTRUM OFF qvv7-qqqqqq2"}));
    auto list = broker().all_receivers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->others, 1);  // the console's channel takes a place
    EXPECT_TRUE(list[0]->fm && list[0]->fm_known);

    // A leftover that turns up later goes at the next pass.
    engine.add("id=qv9,frequency=7100000.0,socket=/a/qv9.sock");
    broker().discovery_pass();
    EXPECT_EQ(engine.ids(), (std::vector<std::string>{"console-1", ours, "user"}));

    // An attached engine, found once the service lets the broker attach, is cleared too.
    const std::string spotter_socket = broker().spotter() + "/audio-control/engine-0.sock";
    std::filesystem::create_directories(broker().spotter() + "/audio-control");
    ChannelEngine attached(spotter_socket, 13e6, 15e6);
    attached.add("id=qv1,frequency=14200000.0,socket=/a/qv1.sock");
    {
        std::lock_guard lock(broker().config_lock);
        broker().attach = true;
    }
    testing::internal::CaptureStderr();
    broker().discovery_pass();
    testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(broker().config_lock);
        broker().attach = false;
    }
    EXPECT_TRUE(attached.ids().empty());
    EXPECT_EQ(broker().all_receivers().size(), 2u);
    broker().leave_all();
}

TEST_F(DiscoveryPass, SilentEngineStaysThreePassesAndOldEngineIsProbedForFm) {
    std::atomic<bool> answering{true};
    ControlSocket engine(broker().own_socket() + "0.sock", [&](const std::string& r) -> std::string {
        if (!answering) return "";
        if (r == "STATUS") return "OK capture=14100000,span=225000,decoders=14074000/14080000";
        if (r.rfind("ADD id=qvprobe,", 0) == 0) return "ERROR Unknown audio channel field: enabled";
        return "ERROR Unknown request";
    });
    testing::internal::CaptureStderr();
    broker().discovery_pass();
    ASSERT_EQ(broker().all_receivers().size(), 1u);
    auto receiver = broker().all_receivers()[0];
    EXPECT_EQ(*receiver->decoders.load(), (std::vector<double>{14074000, 14080000}));
    EXPECT_TRUE(receiver->fm_known);
    EXPECT_FALSE(receiver->fm);
    EXPECT_EQ(engine.requests(), (std::vector<std::string>{"ADD id=qvprobe,frequency=14100000,modulation=FM,"
                                                           "bandwidth=10000,audio-rate=12000,enabled=false"}));
    answering = false;
    // Looked at often (an engine seemed to go), it is missed once in a while only.
    for (int pass = 0; pass < 6; ++pass) broker().discovery_pass();
    EXPECT_EQ(receiver->misses, 1);
    broker().miss_seconds = 0;
    for (int pass = 1; pass < 3; ++pass) {
        broker().discovery_pass();
        EXPECT_EQ(broker().all_receivers().size(), 1u) << pass;
    }
    broker().discovery_pass();
    broker().miss_seconds = 4.5;
    EXPECT_TRUE(broker().all_receivers().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              // no spawned entry and no device answer: the engine has no name
              "receiver : FM no (ERROR Unknown audio channel field: enabled)\n"
              "receivers:  13.988-14.213 MHz\n"
              "receivers: none\n");
}

// ---- radio questions ----

TEST(Radio, SettingsAreStoredAndOnlyWhatTheEngineTakesIsSent) {
    Linked link;
    std::filesystem::create_directories(broker().paths.control);
    broker().spawned.clear();
    Spawned rx;
    rx.config = {{"backend", "rx888"}, {"serial", "R1"}, {"lo", 0}, {"hi", 30e6}};
    rx.socket = broker().own_socket() + "0.sock";
    Spawned sdrplay;
    sdrplay.config = {{"backend", "sdrplay"}, {"serial", "S1"}, {"lo", 7e6}, {"hi", 7.3e6}, {"model", "RSP1A"},
                      {"radio", bj::object{{"lna-state", 3.0}}}};
    sdrplay.socket = broker().own_socket() + "1.sock";
    broker().spawned = {rx, sdrplay};
    ControlSocket engine(sdrplay.socket, [](const std::string& r) { return r.rfind("RADIO SET ", 0) == 0 ? "OK set" : "ERROR"; });
    broker().set_radio(1, {{"serial", "R1"}, {"set", bj::object{{"rx888-bias-t", true}}}});
    broker().set_radio(2, {{"serial", "S1"}, {"set", bj::object{{"mw-notch", true}}}});
    broker().set_radio(3, {{"serial", "S1"}, {"set", bj::object{{"gain-reduction", 40}, {"rf-notch", true}}}});
    broker().set_radio(4, {{"serial", 5}, {"set", bj::object{}}});
    broker().set_radio(5, {{"serial", "X"}, {"set", bj::object{}}});
    broker().set_radio(6, {{"serial", "S1"}, {"set", bj::object{{"gain-reduction", 19}}}});
    ASSERT_TRUE(eventually([&] { return link.service->texts("radio-set").size() == 6; }));
    std::vector<std::string> answers;
    for (const auto& m : link.service->texts("radio-set")) answers.push_back(bj::serialize(m));
    EXPECT_EQ(answers, (std::vector<std::string>{
                           R"({"t":"radio-set","q":1E0,"list":[{"ok":true}]})",
                           R"({"t":"radio-set","q":2E0,"list":[{"ok":true}]})",
                           R"({"t":"radio-set","q":3E0,"list":[{"ok":true,"reply":"OK set"}]})",
                           R"({"t":"radio-set","q":4E0,"list":[{"ok":false,"error":"which receiver, and what to set?"}]})",
                           R"({"t":"radio-set","q":5E0,"list":[{"ok":false,"error":"that receiver is not one Vellix started"}]})",
                           R"({"t":"radio-set","q":6E0,"list":[{"ok":false,"error":"gain-reduction must be from 20 to 59"}]})"}));
    EXPECT_EQ(engine.requests(), (std::vector<std::string>{"RADIO SET gain-reduction=40,rf-notch=on"}));
    EXPECT_EQ(bj::serialize(broker().spawned[0].config.at("radio")), R"({"rx888-bias-t":true})");
    EXPECT_EQ(bj::serialize(broker().spawned[1].config.at("radio")),
              R"({"lna-state":3E0,"mw-notch":true,"gain-reduction":4E1,"rf-notch":true})");
}

}  // namespace

namespace {

// ---- listener channels against an engine's control socket ----

// The broker's one receiver, on 7.0-7.3 MHz at `socket`, and no listeners yet.
ReceiverPtr only_receiver(const std::string& socket) {
    auto receiver = std::make_shared<Receiver>(socket, "R");
    receiver->lo = 7e6;
    receiver->hi = 7.3e6;
    broker().receivers = {receiver};
    broker().listeners.clear();
    return receiver;
}

struct Channels : Linked {
    std::atomic<bool> old_engine{false};
    std::unique_ptr<ControlSocket> engine;
    ReceiverPtr receiver;
    ListenerPtr listener;
    Channels() {
        const std::string socket = (dir / "engine.sock").string();
        engine = std::make_unique<ControlSocket>(socket, [this](const std::string& r) -> std::string {
            if (r.rfind("ADD ", 0) == 0 && old_engine) return "ERROR Unknown audio channel field: audio-gain";
            return "OK";
        });
        receiver = only_receiver(socket);
        broker().handle({{"t", "join"}, {"l", 4}});
        listener = broker().listeners.at(4);
    }
    ~Channels() { broker().leave_all(); }
    void send(const bj::object& message) {
        bj::object m = message;
        m["l"] = 4;
        broker().handle(m);
    }
    std::string last_refusal() {
        auto r = service->texts("refused");
        return r.empty() ? "" : std::string(r.back().at("why").as_string()) + ": " + std::string(r.back().at("text").as_string());
    }
    std::vector<std::string> verbs() {
        std::vector<std::string> out;
        for (const auto& r : engine->requests()) out.push_back(r.substr(0, r.find(' ')));
        return out;
    }
};

TEST(ListenerChannels, RetuneKeepsTheChannelAndACodecChangeRemakesIt) {
    Channels c;
    c.send({{"t", "tune"}, {"f", 7100000}, {"mode", "USB"}, {"bw", 2700}});
    ASSERT_TRUE(eventually([&] { return c.service->texts("state").size() == 1; }));
    c.send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}});
    ASSERT_TRUE(eventually([&] { return c.verbs() == std::vector<std::string>{"ADD"}; }));
    c.send({{"t", "tune"}, {"f", 7101000}, {"mode", "USB"}, {"bw", 2700}});
    ASSERT_TRUE(eventually([&] { return c.verbs().size() == 2; }));
    EXPECT_EQ(c.verbs(), (std::vector<std::string>{"ADD", "SET"}));
    c.send({{"t", "listen"}, {"on", true}, {"codec", "adpcm"}});
    ASSERT_TRUE(eventually([&] { return c.verbs().size() == 4; }));
    EXPECT_EQ(c.verbs(), (std::vector<std::string>{"ADD", "SET", "REMOVE", "ADD"}));
    // Listening off: state with listening false, the channel and its socket go.
    c.send({{"t", "listen"}, {"on", false}});
    ASSERT_TRUE(eventually([&] { return c.verbs().size() == 5; }));
    EXPECT_EQ(c.engine->requests().back(), "REMOVE " + c.listener->channel_id);
    EXPECT_FALSE(c.service->texts("state").back().at("listening").as_bool());
    // The socket goes once the engine has answered the REMOVE, which the stand-in records first.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(c.listener->socket_path()); }));
}

// A tune and a listen that arrive while the listener's worker is busy make one channel:
// no SET follows the ADD for the same wishes, which would cost the engine a second turn.
TEST(ListenerChannels, ATuneAndAListenTogetherMakeOneChannel) {
    Channels c;
    std::atomic<bool> release{false}, idle{false};
    c.listener->post([&] { eventually([&] { return release.load(); }); });
    c.send({{"t", "tune"}, {"f", 7100000}, {"mode", "USB"}, {"bw", 2700}});
    c.send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}});
    release = true;
    c.listener->post([&] { idle = true; });
    ASSERT_TRUE(eventually([&] { return idle.load(); }));
    EXPECT_EQ(c.verbs(), (std::vector<std::string>{"ADD"}));
    ASSERT_TRUE(eventually([&] { return !c.service->texts("state").empty(); }));
    EXPECT_TRUE(c.service->texts("state")[0].at("listening").as_bool());
    // Wishes that change after the apply has read them are applied again.
    c.send({{"t", "tune"}, {"f", 7101000}, {"mode", "USB"}, {"bw", 2700}});
    ASSERT_TRUE(eventually([&] { return c.verbs().size() == 2; }));
    EXPECT_EQ(c.verbs(), (std::vector<std::string>{"ADD", "SET"}));
}

TEST(ListenerChannels, RefusalsSayWhyAndKeepTheListener) {
    Channels c;
    auto refused = [&](const std::string& text) { return eventually([&] { return c.last_refusal() == text; }); };
    c.send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}});
    c.send({{"t", "tune"}, {"f", 7100000}, {"mode", "FM-W"}, {"bw", 2700}});
    EXPECT_TRUE(refused("receiver: The station's receiver is not ready yet. Try again in a moment."));
    c.receiver->fm_known = true;
    c.send({{"t", "tune"}, {"f", 7100000}, {"mode", "FM"}, {"bw", 12000}});
    EXPECT_TRUE(refused("mode: FM is not available on this receiver."));
    c.send({{"t", "tune"}, {"f", 14074000}, {"mode", "USB"}, {"bw", 2700}});
    EXPECT_TRUE(refused("coverage: No receiver covers 14.0740 MHz right now."));
    c.old_engine = true;
    testing::internal::CaptureStderr();
    c.send({{"t", "tune"}, {"f", 7100000}, {"mode", "LSB"}, {"bw", 3000}, {"low", 100}});
    EXPECT_TRUE(refused("receiver: This station's receiver software is too old to share audio."));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "listener 4: the receiver refused a channel: ERROR Unknown audio channel field: audio-gain\n");
    EXPECT_TRUE(c.engine->requests().back().find(",low-cut=100,") != std::string::npos);
    EXPECT_EQ(broker().listeners.count(4), 1u);
}

// An engine of the broker's own that does not answer is said to be starting again while the
// broker restarts it; once it has stopped too often in a row, the listener is told it is gone.
TEST(ListenerChannels, AnEngineThatKeepsStoppingIsNotPromisedBack) {
    Channels c;
    auto refused = [&](const std::string& text) { return eventually([&] { return c.last_refusal() == text; }); };
    c.engine.reset();  // the engine is away: its control socket answers nothing
    broker().spawned.resize(1);
    broker().spawned[0].socket = c.receiver->socket;
    struct Case {
        int failures;
        double f;
        const char* said;
    } cases[] = {
        {0, 7100000, "receiver: The station's receiver is starting again. Your audio comes back by itself in a moment."},
        {engine_restart_limit, 7101000,
         "receiver: The station's receiver has stopped and is not starting again. Try another frequency, or again later."},
    };
    c.send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}});
    for (const Case& k : cases) {
        broker().spawned[0].failures = k.failures;
        c.send({{"t", "tune"}, {"f", k.f}, {"mode", "USB"}, {"bw", 2700}});
        EXPECT_TRUE(refused(k.said)) << c.last_refusal();
    }
    broker().spawned.clear();
}

// Each stop of an own engine before it has run 30 s counts; one that runs that long starts
// the count again.
TEST(Engines, StopsInARowAreCounted) {
    PrivateFolders folders;
    broker().paths = platform::os::broker_places();
    broker().spawned.resize(1);
    Spawned& entry = broker().spawned[0];
    entry.config = ::entry("rtl-sdr", "", 13e6, 15e6);
    entry.socket = broker().own_socket() + "0.sock";
    entry.log = (folders.dir / "receiver-0.log").string();
    for (int stop = 1; stop <= engine_restart_limit; ++stop) {
        entry.process = platform::os::start_process({"/bin/true"}, entry.log);
        ASSERT_TRUE(eventually([&] {
            broker().supervise_pass();  // not started again: its back-off runs
            return entry.failures == stop;
        })) << entry.failures;
    }
    EXPECT_TRUE(broker().engine_gone(entry.socket));
    entry.process = platform::os::start_process({"/bin/sleep", "30"}, entry.log);
    entry.restart_at = 0;  // it has run its time
    broker().supervise_pass();
    EXPECT_EQ(entry.failures, 0);
    EXPECT_FALSE(broker().engine_gone(entry.socket));
    broker().stop_spawned();
    broker().spawned.clear();
}

// Waits until each listener has done what it was given so far: a mark queued behind its
// applies reaches the link after anything they sent.
bool settled(LinkReader& service, std::initializer_list<int> ls) {
    static std::int64_t next_mark = 0;
    const std::int64_t from = next_mark;
    for (int l : ls) {
        const std::int64_t n = ++next_mark;
        broker().listeners.at(l)->post([n] { broker().send_text({{"t", "mark"}, {"n", n}}); });
    }
    return eventually([&] {
        std::size_t seen = 0;
        for (const auto& m : service.texts("mark")) seen += m.at("n").as_int64() > from;
        return seen == ls.size();
    });
}

// After a new link the service repeats each listener's requests at once, before discovery
// has found the engines: a listener refused for want of a receiver then gets its state, and
// its channel when it listens, from the pass that finds one, without asking again.
TEST(ListenerChannels, AListenerWaitingForAReceiverGetsItsChannelWhenDiscoveryFindsOne) {
    Linked link;
    broker().receivers.clear();
    broker().listeners.clear();
    broker().handle({{"t", "join"}, {"l", 5}});
    broker().handle({{"t", "tune"}, {"f", 7100000}, {"mode", "USB"}, {"bw", 2700}, {"l", 5}});
    broker().handle({{"t", "listen"}, {"on", true}, {"codec", "pcm"}, {"l", 5}});
    ASSERT_TRUE(eventually([&] { return !link.service->texts("refused").empty(); }));
    EXPECT_EQ(link.service->texts("refused")[0].at("why").as_string(), "coverage");
    // A second listener that does not want audio, and a third that no receiver will cover.
    broker().handle({{"t", "join"}, {"l", 6}});
    broker().handle({{"t", "tune"}, {"f", 7100000}, {"mode", "USB"}, {"bw", 2700}, {"l", 6}});
    broker().handle({{"t", "join"}, {"l", 7}});
    broker().handle({{"t", "tune"}, {"f", 21074000}, {"mode", "USB"}, {"bw", 2700}, {"l", 7}});
    auto refused = [&](int l) {
        auto all = link.service->texts("refused");
        return std::any_of(all.begin(), all.end(), [&](const bj::object& m) { return m.at("l").as_int64() == l; });
    };
    ASSERT_TRUE(eventually([&] { return refused(6) && refused(7); }));
    ASSERT_TRUE(settled(*link.service, {5, 6, 7}));
    // Listener 5's tune and listen may have been applied apart, each refused.
    const std::size_t told = link.service->texts("refused").size();

    ChannelEngine engine(broker().own_socket() + "0.sock", 6.25e6, 8.05e6, 24, "Test SDR");
    testing::internal::CaptureStderr();
    broker().discovery_pass();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(eventually([&] { return link.service->texts("state").size() == 2; }));
    std::map<std::int64_t, bool> listening;
    for (const auto& state : link.service->texts("state")) listening[state.at("l").as_int64()] = state.at("listening").as_bool();
    EXPECT_EQ(listening, (std::map<std::int64_t, bool>{{5, true}, {6, false}}));
    ASSERT_TRUE(eventually([&] {
        auto ids = engine.ids();
        return std::find(ids.begin(), ids.end(), broker().listeners.at(5)->channel_id) != ids.end();
    }));
    // The one still not covered is not told again what it was told.
    ASSERT_TRUE(settled(*link.service, {5, 6, 7}));
    EXPECT_EQ(link.service->texts("refused").size(), told);
    // A pass that changes nothing applies nobody again.
    testing::internal::CaptureStderr();
    broker().discovery_pass();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled(*link.service, {5, 6, 7}));
    EXPECT_EQ(link.service->texts("state").size(), 2u);
    EXPECT_EQ(link.service->texts("refused").size(), told);
    broker().leave_all();
}

}  // namespace

namespace {

// ---- listener channels that discovery looks after ----

// The broker's own engines as discovery finds them, on the link; no listeners yet.
struct Looked : Linked {
    Looked() {
        broker().receivers.clear();
        broker().spawned.clear();
        broker().listeners.clear();
    }
    ~Looked() {
        broker().leave_all();
        eventually([] { return broker().all_listeners().empty(); });
    }
    std::string engine_socket(int n) { return broker().own_socket() + std::to_string(n) + ".sock"; }
    void pass() {
        testing::internal::CaptureStderr();
        broker().discovery_pass();
        testing::internal::GetCapturedStderr();
    }
    void listen(int l, double f) {
        broker().handle({{"t", "join"}, {"l", l}});
        broker().handle({{"t", "tune"}, {"f", f}, {"mode", "USB"}, {"bw", 2700}, {"l", l}});
        broker().handle({{"t", "listen"}, {"on", true}, {"codec", "pcm"}, {"l", l}});
    }
    std::string id(int l) { return broker().listeners.at(l)->channel_id; }
    static bool holds(ChannelEngine& engine, const std::string& id) {
        return eventually([&] {
            auto ids = engine.ids();
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    }
    std::size_t refusals(int l) {
        std::size_t n = 0;
        for (const auto& m : service->texts("refused")) n += m.at("l").as_int64() == l;
        return n;
    }
};

// An engine that ended and came back on its socket (killed, restarted by the desktop
// program) has lost its listeners' channels; discovery sees that and they are made again,
// without the listener tuning again.
TEST(ListenerRepair, AnEngineThatCameBackWithoutTheChannelsGetsThemAgain) {
    Looked t;
    ChannelEngine engine(t.engine_socket(0), 7e6, 7.3e6);
    t.pass();
    t.listen(4, 7.1e6);
    t.listen(5, 7.2e6);
    ASSERT_TRUE(Looked::holds(engine, t.id(4)) && Looked::holds(engine, t.id(5)));
    engine.restart();
    t.pass();
    EXPECT_TRUE(Looked::holds(engine, t.id(4)) && Looked::holds(engine, t.id(5)));
    // Once made again, the next passes leave it alone.
    const std::size_t asked = engine.socket->requests().size();
    t.pass();
    t.pass();
    EXPECT_EQ(engine.socket->requests().size(), asked);
    EXPECT_EQ(t.refusals(4), 0u);
}

// A receiver that goes and comes back as another (a new device on the socket) takes the
// listeners whose receiver went.
TEST(ListenerRepair, AListenerWhoseReceiverWentMovesToTheOneThatCame) {
    Looked t;
    ChannelEngine engine(t.engine_socket(0), 7e6, 7.3e6, 24, "First");
    t.pass();
    t.listen(4, 7.1e6);
    ASSERT_TRUE(Looked::holds(engine, t.id(4)));
    {
        std::lock_guard lock(engine.mutex);
        engine.answering = false;
    }
    t.pass();  // a miss
    {
        std::lock_guard lock(engine.mutex);
        engine.answering = true;
        engine.name = "Second";
        engine.channels.clear();
    }
    t.pass();
    ASSERT_EQ(broker().all_receivers().size(), 1u);
    EXPECT_EQ(broker().all_receivers()[0]->device, "Second");
    EXPECT_TRUE(Looked::holds(engine, t.id(4)));
}

// An engine takes so many listener channels: a full one passes the listener to another that
// covers the frequency, and a listener none can take is told what would help.
TEST(ListenerRepair, AFullEngineSendsTheListenerOnAndTheRefusalSaysWhatIsTrue) {
    for (const bool other_band : {false, true}) {
        SCOPED_TRACE(other_band ? "another band has room" : "no receiver has room");
        Looked t;
        ChannelEngine first(t.engine_socket(0), 7e6, 7.3e6, 1), second(t.engine_socket(1), 7e6, 7.3e6, 1);
        std::unique_ptr<ChannelEngine> elsewhere;
        if (other_band) elsewhere = std::make_unique<ChannelEngine>(t.engine_socket(2), 14e6, 14.3e6);
        t.pass();
        t.listen(1, 7.1e6);
        ASSERT_TRUE(Looked::holds(first, t.id(1)));
        t.listen(2, 7.1e6);
        ASSERT_TRUE(Looked::holds(second, t.id(2)));
        t.listen(3, 7.1e6);
        ASSERT_TRUE(eventually([&] { return t.refusals(3) >= 1; }));
        EXPECT_EQ(std::string(t.service->texts("refused").back().at("text").as_string()),
                  other_band ? "This receiver has no room for another listener just now. Try a frequency of another "
                               "band, or again in a little while."
                             : "The station's receivers have no room for another listener just now. Try again in a "
                               "little while.");
    }
}

// An engine that takes requests and never answers (stopped, hung): once one request's time
// has gone by, its other listeners' requests fail at once, so that listeners on other
// engines wait for no more than that one time-out.
TEST(ListenerRepair, AnEngineThatDoesNotAnswerHoldsUpNoOtherEngine) {
    Looked t;
    platform::os::ListenStep step;
    const int hung = platform::os::listen_private(t.engine_socket(0), 64, step);  // never accepted
    ASSERT_GE(hung, 0);
    auto receiver = std::make_shared<Receiver>(t.engine_socket(0), "Hung");
    receiver->lo = 7e6;
    receiver->hi = 7.3e6;
    receiver->fm = receiver->fm_known = true;
    ChannelEngine healthy(t.engine_socket(1), 14e6, 14.3e6);
    t.pass();
    broker().receivers.insert(broker().receivers.begin(), receiver);  // as a pass found it before it hung
    for (int l = 1; l <= 30; ++l) t.listen(l, 7.1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto asked = std::chrono::steady_clock::now();
    t.listen(100, 14.1e6);
    EXPECT_TRUE(Looked::holds(healthy, t.id(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    // The engine answers again: its listeners get their channels without asking again, and
    // were told once that it could not open them.
    platform::os::close_socket(hung);
    ::unlink(t.engine_socket(0).c_str());
    ChannelEngine back(t.engine_socket(0), 7e6, 7.3e6, 64);
    ASSERT_TRUE(eventually(
        [&] {
            t.pass();
            return back.ids().size() == 30;
        },
        std::chrono::seconds(30)));
    for (int l = 1; l <= 30; ++l) EXPECT_LE(t.refusals(l), 2u) << l;
}

// ---- many listeners on one engine ----

// An engine stand-in that makes the channels it is asked for: it connects to each new
// channel's socket and writes 20 ms of audio to every connection every 20 ms, and answers
// every waterfall poll with a new row.
struct StreamingEngine : Linked {
    std::mutex mutex;
    std::map<std::string, std::string> sockets;  // channel id -> its socket, while it exists
    std::atomic<int> rows{0};
    std::unique_ptr<ControlSocket> engine;
    ReceiverPtr receiver;
    std::atomic<bool> done{false};
    std::thread feeder;

    StreamingEngine() {
        const std::string socket = (dir / "engine.sock").string();
        engine = std::make_unique<ControlSocket>(socket, [this](const std::string& r) -> std::string {
            std::lock_guard lock(mutex);
            if (r.rfind("ADD ", 0) == 0) {
                auto f = fields(r.substr(4));
                sockets[f["id"]] = f["socket"];
            } else if (r.rfind("REMOVE ", 0) == 0) {
                sockets.erase(r.substr(7));
            } else if (r.rfind("SPECTRUM qvv", 0) == 0) {
                return "OK SPECTRUM " + std::to_string(++rows) + " 7099000 7101000 4 -100 -90 -80 -70";
            }
            return "OK";
        });
        receiver = only_receiver(socket);
        feeder = std::thread([this] { feed(); });
    }
    // The listeners' threads are done with them before the process's statics go.
    ~StreamingEngine() {
        std::vector<std::weak_ptr<Listener>> left;
        {
            std::lock_guard lock(broker().listeners_lock);
            for (const auto& [l, listener] : broker().listeners) left.push_back(listener);
        }
        broker().leave_all();
        eventually([&] { return std::all_of(left.begin(), left.end(), [](auto& w) { return w.expired(); }); },
                   std::chrono::seconds(30));
        done = true;
        feeder.join();
    }

    // Like an engine, it writes on until the broker closes a connection, REMOVE or not.
    void feed() {
        std::map<std::string, int> open;  // socket -> the engine's connection
        const std::string piece(240 * 4, '\0');
        while (!done) {
            std::map<std::string, std::string> now;
            {
                std::lock_guard lock(mutex);
                now = sockets;
            }
            for (auto it = open.begin(); it != open.end();) {
                if (platform::os::send_all(it->second, piece)) {
                    ++it;
                    continue;
                }
                platform::os::close_socket(it->second);
                it = open.erase(it);
            }
            for (const auto& [id, path] : now)
                if (!open.count(path))
                    if (int s = platform::os::connect_local(path); s >= 0) {
                        platform::os::set_timeouts(s, 2, 0);  // a broker that stops reading fails the test, not hangs it
                        open[path] = s;
                    }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& [path, s] : open) platform::os::close_socket(s);
    }

    void listen(int l) {
        broker().handle({{"t", "join"}, {"l", l}});
        broker().handle({{"t", "tune"}, {"f", 7100000}, {"mode", "USB"}, {"bw", 2700}, {"l", l}});
        broker().handle({{"t", "listen"}, {"on", true}, {"codec", "pcm"}, {"l", l}});
        broker().handle({{"t", "view"}, {"lo", 7099000}, {"hi", 7101000}, {"bins", 4}, {"rate", 20}, {"l", l}});
    }
    // Data frames of one kind per listener.
    std::map<unsigned, std::vector<DataFrame>> frames(int kind) {
        std::map<unsigned, std::vector<DataFrame>> out;
        for (auto& f : service->data(kind)) out[f.listener].push_back(f);
        return out;
    }
    bool each_has(int kind, const std::vector<int>& numbers, std::size_t count) {
        auto by = frames(kind);
        for (int l : numbers)
            if (by[l].size() < count) return false;
        return true;
    }
    // Whether each of the listeners gets `more` audio chunks than it has now.
    bool audio_goes_on(const std::vector<int>& numbers, std::size_t more) {
        auto before = frames(1);
        return eventually(
            [&] {
                auto by = frames(1);
                for (int l : numbers)
                    if (by[l].size() < before[l].size() + more) return false;
                return true;
            },
            std::chrono::seconds(60));
    }
};

std::uint32_t chunk_number(const DataFrame& f) {
    std::uint32_t n;
    std::memcpy(&n, f.data.data(), 4);
    return n;
}

TEST(ManyListeners, SixtyOnOneEngineGetAudioAndRowsAndALeaveStopsOnlyItsOwn) {
    StreamingEngine e;
    std::vector<int> all;
    for (int l = 1; l <= 60; ++l) all.push_back(l);
    for (int l : all) e.listen(l);
    ASSERT_TRUE(eventually([&] { return e.each_has(1, all, 10) && e.each_has(2, all, 3); }, std::chrono::seconds(60)));

    e.service->clear();
    const ListenerPtr gone = broker().listeners.at(7);
    broker().handle({{"t", "leave"}, {"l", 7}});
    ASSERT_TRUE(eventually([&] {
        auto seen = e.engine->requests();
        return std::count(seen.begin(), seen.end(), "REMOVE " + gone->channel_id) == 1 &&
               std::count(seen.begin(), seen.end(), "SPECTRUM OFF " + gone->view_id) == 1;
    }));
    std::vector<int> others;
    for (int l : all)
        if (l != 7) others.push_back(l);
    // What was sent before the stop may still be on its way; the others' later chunks come after it.
    ASSERT_TRUE(e.audio_goes_on(others, 3));
    const std::size_t audio_of_7 = e.frames(1)[7].size(), rows_of_7 = e.frames(2)[7].size();
    ASSERT_TRUE(e.audio_goes_on(others, 10));
    EXPECT_EQ(e.frames(1)[7].size(), audio_of_7);
    EXPECT_EQ(e.frames(2)[7].size(), rows_of_7);
    // The others' chunks ran on without a gap.
    for (auto& [l, list] : e.frames(1))
        for (std::size_t i = 1; i < list.size(); ++i)
            ASSERT_EQ(chunk_number(list[i]), chunk_number(list[i - 1]) + 1) << "listener " << l;
}

// Polls of listeners on one engine that fall due together go to it together: the engine
// finds the next poll waiting when it has read one, and every listener gets its rows.
TEST(ManyListeners, WaterfallPollsOfOneEngineArriveTogether) {
    StreamingEngine e;
    e.engine->look_behind_polls = true;
    std::vector<int> all;
    for (int l = 1; l <= 6; ++l) {
        e.listen(l);
        all.push_back(l);
    }
    ASSERT_TRUE(eventually([&] { return e.each_has(2, all, 5); }, std::chrono::seconds(60)));
    EXPECT_GT(e.engine->polls_together(), 0);
}

// The broker's threads do not grow with its listeners: their channel changes run on a
// shared pool, their audio and waterfalls on shared threads.
TEST(ManyListeners, AHundredListenersAddNoThreads) {
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    StreamingEngine e;
    e.listen(1);
    ASSERT_TRUE(eventually([&] { return e.each_has(1, {1}, 3) && e.each_has(2, {1}, 2); }));
    const std::size_t before = threads();
    std::vector<int> all;
    for (int l = 2; l <= 100; ++l) {
        e.listen(l);
        all.push_back(l);
    }
    ASSERT_TRUE(eventually([&] { return e.each_has(1, all, 3); }, std::chrono::seconds(60)));
    EXPECT_LE(threads(), before + 2) << "threads: " << before << " with one listener";
}

TEST(ManyListeners, ACodecChangeWhileAudioFlowsRemakesTheChannel) {
    StreamingEngine e;
    e.listen(5);
    e.listen(6);
    ASSERT_TRUE(eventually([&] { return e.each_has(1, {5, 6}, 5); }));
    broker().handle({{"t", "listen"}, {"on", true}, {"codec", "adpcm"}, {"l", 5}});
    ASSERT_TRUE(eventually([&] { return e.each_has(4, {5}, 5); }));
    const std::size_t pcm_of_5 = e.frames(1)[5].size();
    ASSERT_TRUE(e.audio_goes_on({6}, 5));
    EXPECT_EQ(e.frames(1)[5].size(), pcm_of_5);
    auto adpcm = e.frames(4)[5];
    for (std::size_t i = 0; i < adpcm.size(); ++i) ASSERT_EQ(chunk_number(adpcm[i]), i);
    EXPECT_EQ(std::filesystem::status(broker().listeners.at(5)->socket_path()).type(), std::filesystem::file_type::socket);
}

}  // namespace
