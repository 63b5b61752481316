/*
 * Exercises the IQ level meter by feeding it blocks with hand-chosen timestamps and reading back
 * snapshots, so the ageing rules are tested without waiting for a real clock. Each block mostly
 * repeats one value, which makes the expected peak and RMS easy to work out by hand. The snapshot
 * then goes through its one-line text form and back, and each refusal is pinned by its exact
 * message.
 */
#include "engine/radio/iq_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

constexpr double t0 = 1700000000.0;

std::vector<std::complex<float>> block(std::size_t n, std::complex<float> v) { return std::vector<std::complex<float>>(n, v); }

TEST(IQLevelMonitor, NewMonitorWaits) {
    IQLevelMonitor m;
    EXPECT_EQ(iq_levels_text(m.status(t0, false)),
              "OK LEVELS state=waiting,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0");
}

TEST(IQLevelMonitor, ReadyThenStale) {
    IQLevelMonitor m;
    // Levels are taken per component, not per complex magnitude: the magnitude here would be about
    // 0.707, yet peak and RMS both read 0.5.
    m.record(block(1000, {0.5f, -0.5f}), t0);
    IQLevels l = m.status(t0 + 0.1, false);
    EXPECT_EQ(l.state, "ready");
    EXPECT_DOUBLE_EQ(l.peak, 0.5);
    EXPECT_DOUBLE_EQ(l.rms, 0.5);
    EXPECT_DOUBLE_EQ(l.hold, 0.5);
    EXPECT_DOUBLE_EQ(l.max, 0.5);
    EXPECT_EQ(l.samples, 1000u);
    EXPECT_NEAR(l.age, 0.1, 1e-6);

    // The two readers age the same data differently: at 0.3 s the fast one already calls it stale
    // while the ordinary one still says ready.
    EXPECT_EQ(m.fast_status(t0 + 0.3).state, "stale");
    EXPECT_EQ(m.status(t0 + 0.3, false).state, "ready");

    l = m.status(t0 + 2, false);
    EXPECT_EQ(l.state, "stale");
    // Going stale zeroes the current peak and RMS, but the held peak is still reported at an age
    // of 2 s.
    EXPECT_EQ(l.peak, 0);
    EXPECT_EQ(l.rms, 0);
    EXPECT_DOUBLE_EQ(l.hold, 0.5);
    EXPECT_NEAR(l.age, 2, 1e-6);
}

TEST(IQLevelMonitor, NonFiniteComponentsAreCountedNotMeasured) {
    IQLevelMonitor m;
    auto b = block(5000, {0.25f, 0.25f});  // long enough for the fast pass
    b[1234] = {std::numeric_limits<float>::quiet_NaN(), 0.25f};
    m.record(b, t0);
    IQLevels l = m.status(t0, false);
    EXPECT_EQ(l.state, "invalid");
    EXPECT_EQ(l.invalid, 1u);
    EXPECT_DOUBLE_EQ(l.peak, 0.25);
    // 5000 pairs are 10000 components. The 9999 finite ones add 0.0625 each and the sum is divided
    // by 10000, so the result sits just under 0.25.
    EXPECT_NEAR(l.rms, 0.25 * std::sqrt(9999.0 / 10000), 1e-9);  // the NaN counts as a sample
}

TEST(IQLevelMonitor, ResetClearsOnlyTheMaximum) {
    IQLevelMonitor m;
    m.record(block(10, {0.5f, 0}), t0);
    // The snapshot returned by the resetting call already shows the cleared maximum. The later
    // 0.25 proves that the earlier 0.5 was forgotten.
    IQLevels l = m.status(t0, true);
    EXPECT_FALSE(l.max_known);
    EXPECT_EQ(l.max, 0);
    m.record(block(10, {0.25f, 0}), t0 + 0.01);
    EXPECT_DOUBLE_EQ(m.status(t0 + 0.01, false).max, 0.25);
}

TEST(IQLevelMonitor, ClockStepBackClearsWindowsKeepsCount) {
    IQLevelMonitor m;
    m.record(block(100, {0.9f, 0}), t0 + 10);
    // This block is stamped ten seconds before the previous one. The hold falls to 0.1 because the
    // 0.9 is dropped from it, while the maximum and the sample count carry on.
    m.record(block(100, {0.1f, 0}), t0);
    IQLevels l = m.status(t0, false);
    EXPECT_EQ(l.samples, 200u);
    EXPECT_FLOAT_EQ(l.hold, 0.1f);
    EXPECT_FLOAT_EQ(l.max, 0.9f);
}

TEST(IQLevelMonitor, RawValues) {
    IQLevelMonitor m;
    std::int16_t one[] = {-32768, 0};
    m.record_raw(one, 2, t0);
    IQLevels l = m.status(t0, false);
    EXPECT_DOUBLE_EQ(l.peak, 1.0);
    EXPECT_EQ(l.samples, 1u);
    // The length counts 16-bit values, not pairs, so a single value is half a sample and adds
    // nothing to the count.
    m.record_raw(one, 1, t0);
    EXPECT_EQ(m.status(t0, false).samples, 1u);
}

TEST(IQLevelMonitor, BadTimestamps) {
    IQLevelMonitor m;
    m.record({}, std::numeric_limits<double>::infinity());  // empty: ignored before the check
    EXPECT_EQ(error_of([&] { m.record(block(1, {0, 0}), 2e12); }), "Invalid IQ meter timestamp");
    EXPECT_EQ(error_of([&] { m.status(std::numeric_limits<double>::infinity(), false); }),
              "Invalid IQ meter timestamp");
}

TEST(IQLevelsText, RoundTripAndRefusals) {
    IQLevels l;
    l.state = "ready";
    l.peak = 1.25e-5;
    l.rms = 0.5;
    l.max_known = true;
    l.max = 0.75;
    l.samples = 42;
    std::string text = iq_levels_text(l);
    EXPECT_EQ(text, "OK LEVELS state=ready,peak=1.25e-05,rms=0.5,hold=0,max=0.75,samples=42,invalid=0,age=0");
    IQLevels back = parse_iq_levels(text);
    EXPECT_EQ(back.peak, 1.25e-5);
    EXPECT_EQ(back.samples, 42u);
    EXPECT_TRUE(back.max_known);

    // Keys in any order.
    EXPECT_EQ(parse_iq_levels("OK LEVELS age=0,state=stale,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0").state,
              "stale");
    const std::string good = "OK LEVELS state=ready,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0";
    struct {
        std::string text;
        const char* message;
    } cases[] = {
        {good + ",", "Incomplete IQ levels response"},
        {"OK LEVELS state=ready,state=ready,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0", "Malformed IQ levels response"},
        {"OK LEVELS state=ready,peak=0,rms=0,hold=0,max=na,samples=-1,invalid=0,age=0", "Invalid IQ sample count"},
        {"OK LEVELS state=ready,peak=-0.5,rms=0,hold=0,max=na,samples=0,invalid=0,age=0", "Invalid IQ level value"},
        {"OK LEVELS state=clear,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0", "Unknown IQ meter state"},
        {"OK LEVEL state=ready", "Invalid IQ levels response"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_iq_levels(c.text); }), c.message) << c.text;
}

}  // namespace
