// A receiver backend that is not built in: its own entry and one registration line are
// all the radio factory, the receiver listing and the run need of it.
#include "engine/app/radio_factory.hpp"
#include "engine/app/engine_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/recording_radio.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;

// Fills only the fields these tests rely on and leaves the others at their defaults. The callbacks
// capture nothing, so the entry can outlive this function.
Backend test_backend() {
    Backend b;
    b.name = "test-radio";
    // The radio has no samples to deliver. It takes its rate from the options, which lets a test
    // see that they reached the backend.
    b.open = [](const Options& o) -> std::unique_ptr<Radio> {
        return std::make_unique<RecordingRadio>(std::vector<std::complex<float>>{}, o.sample_rate, 0.0);
    };
    b.list = [](const Options&, DeviceListing& listing) {
        // The counter belongs to the whole listing: this line takes the current number and
        // advances it, so an entry listed afterwards continues the numbering.
        listing.out << listing.lines++ << ": Test radio serial=T1 available=1 backend=test-radio\n";
    };
    b.wideband_rate = 96000;
    // A backend refuses a rate by throwing, and the parser passes the sentence on unchanged.
    b.check_sample_rate = [](const Options& o) {
        if (o.sample_rate > 96000) throw std::runtime_error("Test radio runs at 96000 Hz at most");
    };
    return b;
}

class BackendTable : public ::testing::Test {
protected:
    // Registration happens once for the suite, since every test gets a fresh fixture and a
    // per-test call would add the entry again.
    static void SetUpTestSuite() { register_backend(test_backend()); }
    TempDir dir;
    // Members are initialised in declaration order, so `dir` must stay above this line. The
    // private folder replaces the machine's own USB tree, keeping attached receivers out of the
    // listing.
    ScopedEnv root{"MORLITH_USB_ROOT", (dir / "usb").string()};
    Options options;
    std::ostringstream out, err;
};

TEST_F(BackendTable, TheBuiltInBackendsAreEntriesInListingOrder) {
    std::vector<std::string> names;
    for (const auto& b : backends()) names.push_back(b.name);
    ASSERT_GE(names.size(), 3u);
    // Only the first three names are compared, because the table also holds the entry registered
    // for this suite.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"sdrplay", "rx888", "rtl-sdr"}));
    options.backend = "rx888";
    EXPECT_TRUE(backend_of(options).raw_adc);
    EXPECT_FALSE(backend_of(options).audio_mode_refusal.empty());
    options.backend = "rtl-sdr";
    EXPECT_FALSE(backend_of(options).raw_adc);
    EXPECT_TRUE(backend_of(options).audio_mode_refusal.empty());
}

TEST_F(BackendTable, ARegisteredBackendOpensItsRadio) {
    options.backend = "test-radio";
    options.sample_rate = 96000;
    auto radio = open_radio(options);
    ASSERT_TRUE(radio);
    EXPECT_EQ(radio->sample_rate(), 96000);
}

TEST_F(BackendTable, NamedByBackendOnlyItLists) {
    options.backend = "test-radio";
    listing_detail::list_devices(options, out, err);
    // Comparing the whole output shows that no other backend added a line, not even a note.
    EXPECT_EQ(out.str(), "0: Test radio serial=T1 available=1 backend=test-radio\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(BackendTable, TheDefaultListingWalksEveryEntry) {
    // An empty USB tree leaves the registered backend as the one with a receiver to show. It gets
    // number 0, and the "none found" messages must stay away although the selected backend,
    // sdrplay, found nothing.
    std::filesystem::create_directories(dir / "usb");
    options.backend = "sdrplay";
    listing_detail::list_devices(options, out, err);
    EXPECT_NE(out.str().find("0: Test radio serial=T1 available=1 backend=test-radio\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("No receivers found"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("note: No receiver found."), std::string::npos) << out.str();
}

TEST_F(BackendTable, TheParserTakesARegisteredBackendByItsRules) {
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    // The base command line is complete and valid on its own, so a refusal can come only from the
    // arguments a case adds.
    auto parse = [](std::vector<std::string> more) {
        std::vector<std::string> args{"morlith", "--config", "/dev/null", "--mode", "decoder", "--frequencies",
                                      "FT8:14.074M"};
        args.insert(args.end(), more.begin(), more.end());
        return parse_options(args);
    };
    // No rate is given, so the entry's wideband_rate of 96000 becomes the sample rate, and the
    // capture is equally wide.
    Options o = parse({"--backend", "test-radio"});
    EXPECT_EQ(o.sample_rate, 96000);
    EXPECT_EQ(o.capture_width, 96000);
    EXPECT_EQ(error_of([&] { parse({"--backend", "test-radio", "--sample-rate", "192k"}); }),
              "Test radio runs at 96000 Hz at most");
    // Settings of another receiver family stay refused.
    EXPECT_EQ(error_of([&] { parse({"--backend", "test-radio", "--rtl-bias-t", "on"}); }),
              "--rtl-bias-t requires --backend rtl-sdr");
    EXPECT_EQ(error_of([&] { parse({"--backend", "test-radio", "--usb-mode", "bulk"}); }),
              "--usb-mode requires SDRplay hardware");
    // The sentence includes the registered name, so it follows the table and not a fixed list.
    EXPECT_EQ(error_of([&] { parse({"--backend", "nonesuch"}); }),
              "Backend must be sdrplay, rtl-sdr, rx888 or test-radio");
}

TEST_F(BackendTable, AnUnknownNameHasNoEntry) {
    options.backend = "nonesuch";
    EXPECT_THROW(backend_of(options), std::runtime_error);
    EXPECT_THROW(open_radio(options), std::runtime_error);
}

}  // namespace
