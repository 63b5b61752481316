// Engine launch settings: every profile the planner writes is read back by the real engine,
// backends carry only their own keys, RTL-SDR HF rules, the control socket and the centre.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/capture_fit_error.hpp"
#include "planner_fixture.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

using namespace planner_test;
using namespace testing_support;
using launcher::Values;
namespace fs = std::filesystem;

namespace {

class Launch : public ::testing::Test, public PrivateFolders {};

// Keys that must not reach an RX-888 profile. "sample-rate" is among them, and the RX-888 case
// below sets one to show that it is dropped.
const char* const sdrplay_keys[] = {"gain-reduction", "lna-state", "usb-mode", "api-library", "rf-notch",
                                    "mw-notch",       "antenna",   "agc",      "sample-rate"};

launcher::SessionProfile shared(const char* bands, std::vector<launcher::ReceiverProfile> receivers) {
    // The session carries SDRplay and RTL-SDR settings side by side. A planner that copied the
    // values without filtering them by backend would therefore write foreign keys into every
    // profile and fail the checks below.
    return session({{"mode", "decoder"}, {"modes", "FT8,FT4"}, {"bands", bands}, {"gain-reduction", "40"},
                    {"lna-state", "2"}, {"agc", "on"}, {"antenna", "A"}, {"usb-mode", "bulk"},
                    {"rtl-gain", "30"}, {"direct-sampling", "auto"}},
                   std::move(receivers));
}

// The engine program reads the profile back and accepts it.
void expect_engine_accepts(const fs::path& file) {
    auto run = platform::run_captured({bin("morlith"), "--config", file.string(), "--list-frequencies"}, {}, 60,
                                      nullptr, 1 << 20);
    // On a refusal the failure text shows the profile as written and the engine's own output, so
    // the offending key can be found without running it by hand.
    EXPECT_EQ(run.exit_code, 0) << file << "\n" << read_file(file) << run.output;
}

// Returns the text of a fit error, or an empty string when the launch is made. Any other exception
// gets a prefix, so it cannot pass for an expected fit message.
std::string fit_error(const launcher::SessionProfile& s, const launcher::ReceiverProfile& r) {
    auto groups = launcher::groups(s.values);
    try {
        // The mask has one bit per group, and this sets them all: 3 groups give (1 << 3) - 1 = 7,
        // binary 111. The shift is defined only for fewer than 64 groups.
        launcher::make_launch(s, r, groups, (1ull << groups.size()) - 1);
    } catch (const CaptureFitError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a fit error: ") + e.what();
    }
    return "";
}

}  // namespace

TEST_F(Launch, EveryBackendsProfileIsAcceptedByTheEngine) {
    // The launch count is part of each case: 40, 20 and 10 m need both SDRplays, while one RX-888
    // takes nine bands. S2 blanks the shared antenna A, because an RSP1A refuses an antenna
    // setting.
    struct Case {
        const char* name;
        launcher::SessionProfile session;
        std::size_t launches;
    } cases[] = {
        {"sdrplay", shared("40,20,10", {receiver("S1", "RSPdx"), receiver("S2", "RSP1A", {{"antenna", ""}, {"sample-rate", "8000000"}})}), 2},
        {"rx888", shared("160,80,40,30,20,17,15,12,10", {receiver("R1", "", {{"backend", "rx888"}, {"sample-rate", "8000000"}})}), 1},
        {"rtl-sdr hf", shared("20", {receiver("T1", "", {{"backend", "rtl-sdr"}})}), 1},
        {"rtl-sdr upconverter", shared("40", {receiver("T2", "RTL-SDR Blog V4", {{"backend", "rtl-sdr"}})}), 1},
        {"rtl-sdr vhf", shared("2", {receiver("T3", "Nooelec NESDR Smart", {{"backend", "rtl-sdr"}})}), 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto launches = launcher::plan_receivers(c.session);
        ASSERT_EQ(launches.size(), c.launches);
        for (std::size_t i = 0; i < launches.size(); ++i) {
            const auto& l = launches[i];
            // Each launch is saved under its own index, so the profiles of a case with two
            // receivers do not overwrite each other.
            fs::path file = dir / ("session-1-" + std::to_string(i) + ".conf");
            launcher::save(file.string(), l.values);
            expect_engine_accepts(file);
            EXPECT_EQ(l.values.at("serial"), l.serial);
            EXPECT_EQ(l.values.at("daemon"), "false");
            EXPECT_EQ(l.values.at("spot-dedup"), "true");
            EXPECT_FALSE(l.values.count("pid-file") || l.values.count("decoders"));
            // A profile without a backend key stands for SDRplay.
            std::string backend = l.values.count("backend") ? l.values.at("backend") : "sdrplay";
            if (backend == "rx888") {
                for (const char* key : sdrplay_keys) EXPECT_FALSE(l.values.count(key)) << key;
            } else if (backend == "sdrplay") {
                for (const char* key : {"rtl-gain", "direct-sampling", "rtl-bias-t"}) EXPECT_FALSE(l.values.count(key));
            } else {
                for (const char* key : {"gain-reduction", "lna-state", "antenna"}) EXPECT_FALSE(l.values.count(key));
            }
        }
    }
    // The session says "auto", but the profile must carry a resolved value: "q-check" here and
    // plain "q" for the known model further down.
    auto hf = launcher::plan_receivers(shared("20", {receiver("T1", "", {{"backend", "rtl-sdr"}})}));
    EXPECT_EQ(hf[0].values.at("direct-sampling"), "q-check");  // a model the catalog does not know
    // A model the catalog knows to sample HF directly needs no HF check.
    auto smart = launcher::plan_receivers(shared("40", {receiver("T1", "NooElec NESDR SMArt v5", {{"backend", "rtl-sdr"}})}));
    EXPECT_EQ(smart[0].values.at("direct-sampling"), "q");
}

TEST_F(Launch, RtlSdrHfRules) {
    auto dongle = [](const char* model) { return receiver("T", model, {{"backend", "rtl-sdr"}}); };
    // An empty error means that the launch must succeed. 10 m passes because 28.074 MHz is still
    // below the 28.8 MHz limit of direct sampling, while 6 m with "q" lies above it. The V4 passes
    // on 20 m with direct sampling off, where the unknown model is refused.
    struct Case {
        const char* bands;
        const char* model;
        const char* direct;
        std::string error;
    } cases[] = {
        {"20", "", "off", "HF on the RTL-SDR needs direct sampling; set Direct sampling to Automatic in SDR Config"},
        {"20", "Nooelec NESDR Smart", "auto", "HF needs an upconverter in front of the Nooelec NESDR Smart"},
        {"10", "", "auto", ""},
        {"6", "", "q",
         "direct sampling covers HF only (up to 28.8 MHz); turn Direct sampling off in SDR Config for 6 m and up"},
        {"20", "RTL-SDR Blog V4", "off", ""},
    };
    for (const auto& c : cases) {
        // The std::string in the middle is needed: adding a literal to a plain char pointer would
        // not compile.
        SCOPED_TRACE(c.bands + std::string(" ") + c.model);
        // The session holds no receivers, since fit_error hands the dongle straight to
        // make_launch.
        auto s = shared(c.bands, {});
        s.values["direct-sampling"] = c.direct;
        EXPECT_EQ(fit_error(s, dongle(c.model)), c.error);
    }
}

TEST_F(Launch, ReceiverSettingsTheModelCannotTakeAreRefused) {
    auto s = session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20"}}, {});
    // Mask 1 picks the only group, 20 m. An empty result means that the receiver was accepted.
    auto refusal = [&](launcher::ReceiverProfile r) {
        return error_of([&] { launcher::make_launch(s, r, launcher::groups(s.values), 1); });
    };
    EXPECT_EQ(refusal(receiver("A", "RSPduo", {{"antenna", "B"}})), "Antenna is unavailable on RSPduo");
    EXPECT_EQ(refusal(receiver("A", "RSP1A", {{"antenna", "A"}})), "Antenna is unavailable on RSP1A");
    // A model that is not known is not held to a list of antennas, so the same kind of setting
    // that the RSP1A refuses goes through.
    EXPECT_EQ(refusal(receiver("A", "Unknown RSP", {{"antenna", "C"}})), "");
    // The adjacent literals join into the key "gain". A key that is not a receiver setting is
    // refused by name instead of being ignored.
    EXPECT_EQ(refusal(receiver("A", "RSP1A", {{"gain"
                                                "", "1"}})),
              "Unsupported receiver setting: gain");
    EXPECT_EQ(refusal(receiver("A", "", {{"backend", "soapy"}})), "Unsupported receiver backend");
    EXPECT_EQ(refusal(receiver("A", "RSP1", {{"rf-notch", "on"}})),
              "Selected hardware notch is unavailable on RSP1; turn it off in SDR Config");
    std::string gain = refusal(receiver("A", "RSP1A", {{"lna-state", "40"}}));
    // rfind with position 0 tests only whether the text starts this way. The upper end of the
    // range after "(0-" is left open.
    EXPECT_EQ(gain.rfind("RF gain state 40 is not available with this antenna and frequency (0-", 0), 0u) << gain;
}

TEST_F(Launch, ChannelKeysCentreAndKnownBandModes) {
    auto s = session({{"mode", "hybrid"},
                      {"modes", "FT8"},
                      {"bands", "20,40"},
                      {"known-band-modes", "20:RTTY,40:CW"},
                      {"audio.a1", "id=a1,frequency=7074000,bandwidth=2500"},
                      {"audio-control", (dir / "sock" / "c-{serial}.sock").string()}},
                     {});
    auto groups = launcher::groups(s.values);  // 40 m, audio a1, 20 m by low edge
    ASSERT_EQ(groups.size(), 3u);
    std::uint64_t forty_and_a1 = 0;
    // 40 m and a1 share the low edge 7.074 MHz, so their bits are found by name. An audio
    // receiver's group is named "@" plus its id.
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i].name == "40" || groups[i].name == "@a1") forty_and_a1 |= 1ull << i;
    auto l = launcher::make_launch(s, receiver("A"), groups, forty_and_a1);
    EXPECT_EQ(l.values.at("bands"), "40");
    EXPECT_EQ(l.bands, std::vector<std::string>{"40"});
    // The list is cut down to the bands of this launch: the 20 m entry goes because the mask
    // leaves 20 m out.
    EXPECT_EQ(l.values.at("known-band-modes"), "40:CW");
    EXPECT_EQ(l.values.at("audio.a1"), s.values.at("audio.a1"));
    EXPECT_EQ(l.values.at("audio-control"), (dir / "sock" / "c-A.sock").string());
    // Worked through: high is the larger of 7079000 and 7076500, so 7079000. The middle is
    // 7076500, and the 8000 Hz offset makes the expected centre 7084500.
    double low = 7074000, high = std::max(7074000.0 + 5000, 7074000.0 + 2500);  // FT8 dial; USB passband
    EXPECT_EQ(std::stod(l.values.at("center-frequency")), (low + high) / 2 + 8000);
    EXPECT_TRUE(l.automatic_center);
    // The same on an RX-888 gets no computed centre; only the audio receiver: receivers mode.
    auto rx = launcher::make_launch(s, receiver("R", "", {{"backend", "rx888"}}), groups, forty_and_a1);
    EXPECT_FALSE(rx.values.count("center-frequency"));
    // With 40 m at index 0 the mask is binary 011, and clearing bit 0 leaves 010, a1 alone. The
    // session's "hybrid" must then become "receivers", with no band, frequency or mode keys left
    // over.
    std::uint64_t a1_only = forty_and_a1 & ~(groups[0].name == "40" ? 1ull : 0ull);
    auto audio = launcher::make_launch(s, receiver("A"), groups, a1_only);
    EXPECT_EQ(audio.values.at("mode"), "receivers");
    EXPECT_FALSE(audio.values.count("bands") || audio.values.count("frequencies") || audio.values.count("modes"));
    s.values.erase("audio-control");
    // Mask 0 selects no group and the launch is still made. With no audio-control in the session,
    // the path falls back to a default in the state folder that carries the serial.
    auto plain = launcher::make_launch(s, receiver("A", "", {{"center-frequency", "7100000"}}), groups, 0);
    EXPECT_EQ(plain.values.at("audio-control"), launcher::state_path("audio-control/service-audio-A.sock"));
}

TEST_F(Launch, ALongControlSocketPathBecomesAShortBindableName) {
    // Below dir, the folder and the file name with their slashes add 101 characters, so a dir of
    // more than 6 characters takes the full path past 107. The folder has to exist for the bind
    // further down.
    fs::path folder = dir / std::string(50, 'f');
    fs::create_directories(folder);
    auto s = shared("20", {});
    s.values["audio-control"] = (folder / "service-audio-{serial}.sock").string();
    auto groups = launcher::groups(s.values);
    // The two serials differ only in their last character, so a name that was simply cut off would
    // be the same for both receivers.
    std::string one = launcher::make_launch(s, receiver("A-very-long-serial-number-0001"), groups, 1).values.at("audio-control");
    std::string two = launcher::make_launch(s, receiver("A-very-long-serial-number-0002"), groups, 1).values.at("audio-control");
    EXPECT_NE(one, two);
    for (const auto& path : {one, two}) {
        EXPECT_LE(path.size(), 107u);
        // Only the file name may be shortened; the socket stays in the folder that was asked for.
        EXPECT_EQ(fs::path(path).parent_path(), folder);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the terminating null. On Linux sun_path holds 108 bytes, which is
        // where the limit of 107 characters comes from.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A real bind shows that the system accepts the name, which the length check alone would
        // not.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
    }
    // A path that fits is kept as written.
    s.values["audio-control"] = (dir / "c.sock").string();
    EXPECT_EQ(launcher::make_launch(s, receiver("A"), groups, 1).values.at("audio-control"), (dir / "c.sock").string());
}
