/*
 * Pins the submode lookups to literal values and to the relations between them, so that a changed
 * table entry shows up even where the derived figures still agree with each other. Rows are keyed
 * by the codes 0, 1, 2, 4 and 8, which are not consecutive, and the period arithmetic is checked
 * at the samples on either side of a boundary. Other codes must throw the same error from the
 * lookups and from the transmit functions built on them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "js8/submode.hpp"
#include "js8/transmit.hpp"

namespace S = GFSK8::Submode;

TEST(Js8Submode, TableValues) {
    // Lengths are in samples at 12000 a second, the period in seconds, the delay in milliseconds
    // and the spacing in Hz.
    struct Row {
        int code;
        const char* name;
        int sps;
        double spacing;
        int bandwidth, period, delay, needed, selector, snr, number;
        double frame_s, frame_delay_s;
    };
    // The needed samples are the frame, the start delay and another half second. For code 0 that
    // is 79 * 1920 + 6000 + 6000 = 163680; for code 1 it is 94800 + 2400 + 6000 = 103200.
    const Row rows[] = {
        {0, "NORMAL", 1920, 6.25, 50, 15, 500, 163680, 0, -24, 10, 12.64, 13.14},
        {1, "FAST", 1200, 10.0, 80, 10, 200, 103200, 1, -22, 16, 7.9, 8.1},
        {2, "JS8 40", 600, 20.0, 160, 6, 100, 54600, 1, -20, 32, 3.95, 4.05},
        {4, "SLOW", 3840, 3.125, 25, 30, 500, 315360, 1, -28, 10, 25.28, 25.78},
        {8, "JS8 60", 384, 31.25, 250, 4, 100, 37536, 1, -18, 50, 2.528, 2.628},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(S::name(r.code), r.name);
        EXPECT_EQ(S::samples_per_symbol(r.code), r.sps);
        EXPECT_EQ(S::tone_spacing_hz(r.code), r.spacing);
        // Exact comparison works because these quotients, such as 12000 / 1920 = 6.25, have exact
        // binary values.
        EXPECT_EQ(S::tone_spacing_hz(r.code), 12000.0 / r.sps);
        EXPECT_EQ(S::bandwidth_hz(r.code), r.bandwidth);
        EXPECT_EQ(S::bandwidth_hz(r.code), 8 * S::tone_spacing_hz(r.code));
        EXPECT_EQ(S::period_seconds(r.code), r.period);
        EXPECT_EQ(S::period_samples(r.code), 12000 * r.period);
        EXPECT_EQ(S::start_delay_ms(r.code), r.delay);
        EXPECT_EQ(S::frame_samples(r.code), 79 * r.sps);
        EXPECT_DOUBLE_EQ(S::frame_seconds(r.code), S::frame_samples(r.code) / 12000.0);
        EXPECT_DOUBLE_EQ(S::frame_seconds(r.code), r.frame_s);
        EXPECT_DOUBLE_EQ(S::frame_and_delay_seconds(r.code), r.frame_delay_s);
        EXPECT_EQ(S::samples_needed(r.code), r.needed);
        EXPECT_EQ(S::costas_selector(r.code), r.selector);
        EXPECT_EQ(S::snr_threshold_db(r.code), r.snr);
        EXPECT_EQ(S::threshold_number(r.code), r.number);
    }
    EXPECT_EQ(S::mask_bit(0), 1);
    EXPECT_EQ(S::mask_bit(2), 4);
    // The bit follows the submode's place in the list, not its code: code 4 is fourth and gives 1
    // << 3 = 8, where 1 << 4 would be the bit of code 8.
    EXPECT_EQ(S::mask_bit(4), 8);
    EXPECT_EQ(S::mask_bit(8), 16);
}

TEST(Js8Submode, PeriodArithmetic) {
    // A 12.64 s frame leaves 2.36 of 15 s, about 0.157.
    EXPECT_NEAR(S::remaining_fraction(0, 15.0), (15 - 12.64) / 15, 1e-12);
    EXPECT_EQ(S::remaining_fraction(8, 2.528), 0.0);
    EXPECT_EQ(S::period_index(0, 179999), 0);
    EXPECT_EQ(S::period_index(0, 180000), 1);
    EXPECT_EQ(S::period_index(0, 719999), 3);
    // The last sample of a minute falls in the last period: 719999 / 48000 rounds down to 14, the
    // fifteenth.
    EXPECT_EQ(S::period_index(8, 719999), 14);
    EXPECT_EQ(S::period_index(4, 359999), 0);
    EXPECT_EQ(S::period_index(4, 360000), 1);
    // Position 0 with the origin at 1 is one sample before it, so the difference wraps round the
    // minute to 719999, which is period 3.
    EXPECT_EQ(S::period_index_from(0, 0, 1), 3);
    EXPECT_EQ(S::period_index_from(1, 120000, 120000), 0);
}

TEST(Js8Submode, InvalidCodesThrowFromEveryLookup) {
    const std::function<void(int)> calls[] = {
        [](int c) { S::name(c); },
        [](int c) { S::samples_per_symbol(c); },
        [](int c) { S::tone_spacing_hz(c); },
        [](int c) { S::bandwidth_hz(c); },
        [](int c) { S::period_seconds(c); },
        [](int c) { S::period_samples(c); },
        [](int c) { S::start_delay_ms(c); },
        [](int c) { S::frame_samples(c); },
        [](int c) { S::frame_seconds(c); },
        [](int c) { S::frame_and_delay_seconds(c); },
        [](int c) { S::samples_needed(c); },
        [](int c) { S::costas_selector(c); },
        [](int c) { S::snr_threshold_db(c); },
        [](int c) { S::threshold_number(c); },
        [](int c) { S::remaining_fraction(c, 15.0); },
        [](int c) { S::period_index(c, 0); },
        [](int c) { S::period_index_from(c, 0, 0); },
        [](int c) { gfsk8::tx_parameters(c); },
        [](int c) { gfsk8::frame_audio(c, 0, "000000000000", 1000.0); },
    };
    // Covers the gaps between valid codes as well as values beyond both ends.
    for (int code : {3, 5, 6, 7, 9, 16, -1}) {
        for (const auto& call : calls) {
            try {
                call(code);
                // Reached only when the call returns normally; an exception of another type
                // escapes the catch and fails the test as well.
                ADD_FAILURE() << "code " << code << " accepted";
            } catch (const S::error& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid JS8 submode " + std::to_string(code));
            }
        }
    }
}

TEST(Js8Submode, TxParameters) {
    const auto p = gfsk8::tx_parameters(1);
    EXPECT_EQ(p.samples_per_symbol, 1200);
    EXPECT_EQ(p.tone_spacing, 10.0);
    EXPECT_EQ(p.period, 10);
    EXPECT_EQ(p.start_delay_ms, 200);
    EXPECT_EQ(p.tones_per_frame, 79);
    EXPECT_EQ(p.sample_rate, 12000);
    EXPECT_EQ(p.snr_threshold, -22);
}
