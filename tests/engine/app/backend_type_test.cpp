// The backend type's names and its traits rows, held against the engine's own backend rules
// so the limits the front ends plan with cannot drift from what the engine does.
#include "engine/core/backend_type.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/app/engine_options.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/options.hpp"
#include "support/test_support.hpp"

namespace {

// The engine's command line, read with no configuration file and private folders.
struct CommandLine : ::testing::Test, testing_support::PrivateFolders {
    // The program name and the empty configuration go in front, so a test writes only the options
    // it is about.
    static Options parse(std::vector<std::string> args) {
        args.insert(args.begin(), {"morlith", "--config", "/dev/null"});
        return parse_options(args);
    }
};

TEST_F(CommandLine, BackendNamesRoundTripAndUnknownNamesAreRefused) {
    struct Case {
        BackendType type;
        const char* name;
        const char* display_name;
    } cases[] = {
        {BackendType::sdrplay, "sdrplay", "SDRplay"},
        {BackendType::rx888, "rx888", "RX-888 MKII"},
        {BackendType::rtl_sdr, "rtl-sdr", "RTL-SDR"},
    };
    // A backend type added without a row in `cases` fails here; otherwise the loops below would
    // silently skip it.
    ASSERT_EQ(std::size(cases), std::size(backend_types));
    for (const auto& c : cases) {
        EXPECT_EQ(backend_name(c.type), c.name);
        EXPECT_EQ(traits(c.type).display_name, c.display_name);
        EXPECT_EQ(traits(c.type).type, c.type);
        EXPECT_EQ(parse_backend(c.name), c.type) << c.name;
        EXPECT_TRUE(names_backend(c.name, c.type));
    }
    // The command line takes the same names and refuses the others with its own sentence.
    for (const auto& c : cases)
        EXPECT_EQ(parse({"--backend", c.name, "--list-devices"}).backend, c.name);
    // Names must match exactly. The list holds near misses: display names, an underscore for the
    // hyphen and a trailing space.
    for (const char* unknown :
         {"", "SDRplay", "RTL-SDR", "rtl_sdr", "rx888 ", "soapy-remote", "test-radio"}) {
        EXPECT_FALSE(parse_backend(unknown).has_value()) << unknown;
        for (BackendType type : backend_types)
            EXPECT_FALSE(names_backend(unknown, type)) << unknown;
        EXPECT_EQ(testing_support::error_of([&] {
                      parse({"--backend", unknown, "-f", "7M"});
                  }),
                  "Backend must be sdrplay, rtl-sdr or rx888")
            << unknown;
    }
}

// The engine's rules of one built-in backend, found by the row's name.
BackendRules rules_of(BackendType type) {
    // Returns a copy, so callers may keep the rules without depending on the table's lifetime.
    for (const auto& rules : backend_rules())
        if (rules.name == backend_name(type)) return rules;
    // ADD_FAILURE records the failure and lets execution go on, which a function with a return
    // value needs. The caller then works with default rules, in a test that has already failed.
    ADD_FAILURE() << "no engine backend named " << backend_name(type);
    return {};
}

// Only std::runtime_error counts as a refusal; another exception escapes and fails the test. The
// rate is cut to whole hertz, so steps of 1 Hz, as used below, still reach the check.
bool rate_accepted(const BackendRules& rules, double rate) {
    Options o;
    o.backend = rules.name;
    o.sample_rate = static_cast<std::int32_t>(rate);
    try {
        rules.check_sample_rate(o);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Whether the RX-888's planning holds low..high in one capture; its output rate in `rate`.
bool rx888_holds(double low, double high, const char* coverage, double* rate = nullptr) {
    Options o;
    o.backend = "rx888";
    o.rx888_coverage = coverage;
    try {
        // plan() writes the sample rate it chose into `o`, from where it is handed on below. On a
        // refusal `rate` keeps the caller's value.
        rules_of(BackendType::rx888).plan(o, low, high, false);
    } catch (const CaptureFitError&) {
        // Only a capture that does not fit answers false. Other errors pass through, so a broken
        // setup cannot look like a band that is too wide.
        return false;
    }
    if (rate) *rate = o.sample_rate;
    return true;
}

// Comparing the two lists whole checks names, number and order together, so an addition on one
// side alone fails.
TEST(BackendType, TheEngineTableHoldsTheBuiltInBackendsInOrder) {
    std::vector<std::string> engine, ours;
    for (const auto& rules : backend_rules()) engine.push_back(rules.name);
    for (BackendType type : backend_types) ours.emplace_back(backend_name(type));
    EXPECT_EQ(engine, ours);
}

TEST(BackendType, TheTraitsAreTheEngineCaptureLimits) {
    // The RX-888 limits are probed this many hertz to either side, so they are confirmed to within
    // 1 kHz and not to the exact hertz.
    const double margin = 1000;
    {
        const BackendTraits& t = traits(BackendType::sdrplay);
        BackendRules rules = rules_of(BackendType::sdrplay);
        ASSERT_TRUE(rules.capture_width);
        // The wideband rate is the highest one accepted: 1 Hz more is refused. The width derived
        // from that rate must then equal the trait.
        EXPECT_TRUE(rate_accepted(rules, rules.wideband_rate));
        EXPECT_FALSE(rate_accepted(rules, rules.wideband_rate + 1.0));
        EXPECT_EQ(rules.capture_width(rules.wideband_rate), t.widest_capture);
        // usable_half_width is the usable share of a capture on one side of its centre, hence the
        // factor of two.
        EXPECT_DOUBLE_EQ(t.largest_span, 2 * usable_half_width * t.widest_capture);
        EXPECT_EQ(t.largest_span, 7200000.0);
        EXPECT_LE(t.web_span, t.widest_capture);
    }
    {
        const BackendTraits& t = traits(BackendType::rx888);
        double rate = 0;
        // With a largest span of 28.8 MHz, 1 to 29.799 MHz must fit and 1 to 29.801 MHz must not.
        EXPECT_TRUE(rx888_holds(1000000, 1000000 + t.largest_span - margin, "bands"));
        EXPECT_FALSE(rx888_holds(1000000, 1000000 + t.largest_span + margin, "bands"));
        // Full coverage starts at zero, so the limits tried are 57.599 and 57.601 MHz. The
        // accepted plan also reports its rate, which must be the widest capture.
        EXPECT_TRUE(rx888_holds(0, t.coverage_span - margin, "all", &rate));
        EXPECT_FALSE(rx888_holds(0, t.coverage_span + margin, "all"));
        EXPECT_EQ(rate, t.widest_capture);
        EXPECT_EQ(t.largest_span, 28800000.0);
        EXPECT_EQ(t.coverage_span, 57600000.0);
    }
    {
        const BackendTraits& t = traits(BackendType::rtl_sdr);
        BackendRules rules = rules_of(BackendType::rtl_sdr);
        EXPECT_FALSE(rules.capture_width);  // its capture is as wide as its sample rate
        // Since width and rate are the same here, the widest capture can be given straight to the
        // rate check, with 1 Hz more as the first refused value.
        EXPECT_TRUE(rate_accepted(rules, t.widest_capture));
        EXPECT_FALSE(rate_accepted(rules, t.widest_capture + 1));
        EXPECT_DOUBLE_EQ(t.largest_span, 2 * usable_half_width * t.widest_capture);
        EXPECT_GT(t.web_span, 0);
        EXPECT_LE(t.web_span, t.largest_span);
    }
}

}  // namespace
