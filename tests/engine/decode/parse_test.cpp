/*
 * Feeds single text lines to parse_decode and checks which it accepts and what fields come out,
 * for the FT8/FT4, WSPR and JS8 layouts. The caller passes the period start, mode and dial
 * frequency along with the line, and a line that disagrees with the period or mode is refused. The
 * tests per mode parse a good line first, then go through lines that differ in a detail, so a
 * failure points to one rule. The last test turns to overlong lines and odd bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/decode/decode.hpp"

namespace {

// A multiple of 120 s, so noon + 120 starts a WSPR period and noon + 15 an FT8 one.
constexpr double noon = 1735732800.0;  // 2025-01-01 12:00:00 UTC

}  // namespace

TEST(ParseDecode, FtEightAndFtFourLines) {
    const double p = noon + 15;
    auto d = parse_decode("120015 -12  0.3 1234 ~  CQ K1ABC FN42                           ", p, DigitalMode::FT8, 14074000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->snr, -12);
    EXPECT_DOUBLE_EQ(d->dt, 0.3);
    EXPECT_EQ(d->audio_hz, 1234);
    EXPECT_EQ(d->message, "CQ K1ABC FN42");
    // Lines without a power field give -1, which keeps them distinct from a real 0 dBm.
    EXPECT_EQ(d->dbm, -1);

    struct Case {
        std::string line;
        double period;
        DigitalMode mode;
        bool decodes;
    };
    // The mark after the audio frequency must fit the mode: ~ for FT8, + for FT4. The numbers
    // probe the limits: 6000 Hz passes and 6001 does not, and an SNR of 51 or a dt of 10.5 is too
    // large. The eleven-digit SNR does not fit a 32-bit int and must be refused, not wrapped.
    const Case cases[] = {
        {"120015 -12  0.3 1234 ~  CQ K1ABC FN42", noon + 30, DigitalMode::FT8, false},  // another period
        {"120015 -12  0.3 1234 +  CQ K1ABC FN42", p, DigitalMode::FT8, false},
        {"120015 -12  0.3 1234 +  CQ K1ABC FN42", p, DigitalMode::FT4, true},
        {"120015 -12  0.3 1234 ~  CQ K1ABC FN42", p, DigitalMode::FT4, false},
        {"120015  51  0.3 1234 ~  CQ K1ABC FN42", p, DigitalMode::FT8, false},
        {"120015 -12 10.5 1234 ~  CQ K1ABC FN42", p, DigitalMode::FT8, false},
        {"120015 -12  0.3 6001 ~  CQ K1ABC FN42", p, DigitalMode::FT8, false},
        {"120015 -12  0.3 6000 ~  CQ K1ABC FN42", p, DigitalMode::FT8, true},
        {"120015 -12  0.3 1234 ~     ", p, DigitalMode::FT8, false},
        {"120015 -12  0.3 1234 ~  CQ K1ABC\x01", p, DigitalMode::FT8, false},
        {"120015 -99999999999 0.3 1234 ~  CQ K1ABC FN42", p, DigitalMode::FT8, false},
        {"<DecodeFinished>   0   1        0", p, DigitalMode::FT8, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decode(c.line, c.period, c.mode, 14074000).has_value(), c.decodes) << c.line;

    // The message is its first 37 characters, less trailing blanks; an AP mark after it is ignored.
    auto longer = parse_decode("120015 -20  0.1 1500 ~  " + std::string(36, 'A') + " BCDEF  a1", p, DigitalMode::FT8, 0);
    // The 36 letters and one blank fill the 37 characters, so the cut falls just before BCDEF and
    // trimming the blank leaves 36.
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->message, std::string(36, 'A'));
}

TEST(ParseDecode, WsprLines) {
    const double p = noon + 120;  // 12:02
    auto d = parse_decode("1202 -15  0.3  14.097100  0  K1ABC FN42 37 ", p, DigitalMode::WSPR, 14095600);
    ASSERT_TRUE(d);
    // WSPR lines give the absolute frequency in MHz, so the audio is the difference from the dial:
    // 14097100 - 14095600 = 1500 Hz.
    EXPECT_EQ(d->audio_hz, 1500);
    EXPECT_EQ(d->drift, 0);
    EXPECT_EQ(d->snr, -15);
    EXPECT_EQ(d->sender, "K1ABC");
    EXPECT_EQ(d->grid, "FN42");
    EXPECT_EQ(d->dbm, 37);
    EXPECT_EQ(d->message, "K1ABC FN42 37");

    struct Case {
        std::string line;
        double period;
        // Empty means that the line must be refused.
        std::optional<int> audio;
    };
    // The audio is rounded to whole hertz, so 1650.5 becomes 1651 and still passes. The last line
    // is refused for its length alone, since its extra characters are blanks.
    const Case cases[] = {
        {"1202 -15  0.3  14.097100  0  K1ABC FN42 37", noon + 135, std::nullopt},  // not on 120 s
        {"1204 -15  0.3  14.097100  0  K1ABC FN42 37", p, std::nullopt},
        {"1202 -15  0.3  14.096949  0  K1ABC FN42 37", p, std::nullopt},        // 1349 Hz
        {"1202 -15  0.3  14.0972505  0  K1ABC FN42 37", p, 1651},             // 1650.5 Hz
        {"1202 -15  0.3  14.097100 11  K1ABC FN42 37", p, std::nullopt},        // drift
        {"1202 -15  0.3  14.097100 -3  K1ABC FN42 37", p, 1500},
        {"1202 -15  0.3  14.097100  0  K1ABC FN42 61", p, std::nullopt},        // power
        {"1202 -15  0.3  14.097100  0  ", p, std::nullopt},
        {"1202 -15  0.3  14.097100  0  K1ABC FN42 37 " + std::string(214, ' '), p, std::nullopt},  // 257 chars
    };
    for (const auto& c : cases) {
        auto r = parse_decode(c.line, c.period, DigitalMode::WSPR, 14095600);
        EXPECT_EQ(r.has_value(), c.audio.has_value()) << c.line;
        // The check above does not stop the test, so both sides must hold a value before they are
        // dereferenced.
        if (r && c.audio) {
            EXPECT_EQ(r->audio_hz, *c.audio) << c.line;
        }
    }
}

TEST(ParseDecode, JsEightLines) {
    const double p = noon + 15;
    // Nine header tokens come before the TAB and the message after it. A lone "-" stands for a
    // missing callsign or locator and gives an empty string. Unlike FT8, the message keeps its
    // trailing blank.
    auto d = parse_decode("120015 -10 0.2 1500 A 1 ABCDEFghij+- - -\tHELLO WORLD ", p, DigitalMode::JS8, 7078000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->flags, 1);
    EXPECT_EQ(d->frame, "ABCDEFghij+-");
    EXPECT_EQ(d->sender, "");
    EXPECT_EQ(d->grid, "");
    EXPECT_EQ(d->message, "HELLO WORLD ");
    auto full = parse_decode("120015 -10 0.2 1500 B 0 ABCDEFghij+- K1ABC FN42\t\xc3\xa9t\xc3\xa9", p, DigitalMode::JS8_FAST,
                             7078000);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->sender, "K1ABC");
    EXPECT_EQ(full->grid, "FN42");
    EXPECT_EQ(full->message, "\xc3\xa9t\xc3\xa9");

    const char* rejected[] = {
        "120015 -10 0.2 1500 A 1 ABCDEFghij+- K1ABC fn42\tHI",       // lower-case locator
        "120015 -10 0.2 1500 A 1 ABCDEFghij+- K1ABC FN42 X\tHI",     // ten header tokens
        "120015 -10 0.2 1500 A 1 ABCDEFghij+ K1ABC FN42\tHI",        // 11-character frame
        "120015 -10 0.2 1500 A 1 ABCDEFghij+- K1ABC FN42\tHI\tTHERE", // TAB in the message
        "120015 -10 0.2 1500 B 1 ABCDEFghij+- K1ABC FN42\tHI",       // speed letter of JS8-FAST
        "120015 -10 0.2 1500 A 8 ABCDEFghij+- K1ABC FN42\tHI",       // frame type
        "120015 -10 0.2 1500 A 1 ABCDEFghij+- K1ABC FN42",           // no TAB
    };
    for (const char* line : rejected) EXPECT_FALSE(parse_decode(line, p, DigitalMode::JS8, 7078000)) << line;
}

// A broken or hostile decoder's lines: any length, any bytes, never a crash.
TEST(ParseDecode, HostileLinesAreRefusedOrCleaned) {
    const double p = noon + 15;
    const std::string head = "120015 -12  0.3 1234 ~  ";
    // Each size is over the length limit, so even a good line behind 300 blanks is refused, while
    // two leading blanks are accepted below.
    for (std::size_t size : {300u, 40000u, 100000u}) {
        EXPECT_FALSE(parse_decode(head + std::string(size, 'A'), p, DigitalMode::FT8, 0)) << size;
        EXPECT_FALSE(parse_decode(std::string(size, ' ') + head + "CQ K1ABC", p, DigitalMode::FT8, 0)) << size;
        EXPECT_FALSE(parse_decode(std::string(size, '1'), p, DigitalMode::FT4, 0)) << size;
        EXPECT_FALSE(parse_decode(head + std::string(size, 'A'), p, DigitalMode::JS8, 0)) << size;
        EXPECT_FALSE(parse_decode(std::string(size, ' '), p, DigitalMode::WSPR, 14095600)) << size;
    }
    // The scan keeps the old reading of blanks and fields.
    struct Case {
        std::string line;
        std::optional<std::string> message;
    };
    // Leading blanks are skipped and a TAB counts as one. A decimal needs digits on both sides of
    // its point, the audio takes no sign, the time has exactly six digits, and a blank must follow
    // the mark.
    const Case cases[] = {
        {"  120015 -12 -0.3 1234 ~\tCQ K1ABC FN42", "CQ K1ABC FN42"},
        {"120015 -12 .3 1234 ~  CQ K1ABC", std::nullopt},
        {"120015 -12 0. 1234 ~  CQ K1ABC", std::nullopt},
        {"120015 -12 0.3 -1234 ~  CQ K1ABC", std::nullopt},
        {"1200150 -12 0.3 1234 ~  CQ K1ABC", std::nullopt},
        {"120015 -12 0.3 1234 ~CQ K1ABC", std::nullopt},
        {"120015 -12 0.3 1234 ~ ", std::nullopt},
        {"120015 -12 0.3 1234 ~  CQ K1ABC\r", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse_decode(c.line, p, DigitalMode::FT8, 0);
        // Stops here on a mismatch, as the message below would otherwise be read from an empty
        // optional.
        ASSERT_EQ(d.has_value(), c.message.has_value()) << c.line;
        if (d) {
            EXPECT_EQ(d->message, *c.message);
        }
    }
    // Message text leaves the reader as valid UTF-8 without control characters.
    auto js8 = parse_decode("120015 -10 0.2 1500 A 1 ABCDEFghij+- - -\tA\xff\xc3(B\xc2\x85Z\xc3\xa9", p,
                            DigitalMode::JS8, 7078000);
    ASSERT_TRUE(js8);
    // Three replacements: \xff can never occur in UTF-8, \xc3 lacks its second byte because "("
    // follows, and \xc2\x85 is the control character U+0085. The "(" itself survives. JS8 text is
    // repaired this way, where an FT8 line with a control character is refused whole.
    EXPECT_EQ(js8->message, "A\xEF\xBF\xBD\xEF\xBF\xBD(B\xEF\xBF\xBDZ\xc3\xa9");
}
