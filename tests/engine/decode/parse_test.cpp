#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/decode/decode.hpp"
#include "engine/decode/reception.hpp"

namespace {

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
    EXPECT_EQ(d->dbm, -1);

    struct Case {
        std::string line;
        double period;
        DigitalMode mode;
        bool decodes;
    };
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
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->message, std::string(36, 'A'));
}

TEST(ParseDecode, WsprLines) {
    const double p = noon + 120;  // 12:02
    auto d = parse_decode("1202 -15  0.3  14.097100  0  K1ABC FN42 37 ", p, DigitalMode::WSPR, 14095600);
    ASSERT_TRUE(d);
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
        std::optional<int> audio;
    };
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
        if (r && c.audio) {
            EXPECT_EQ(r->audio_hz, *c.audio) << c.line;
        }
    }
}

TEST(ParseDecode, JsEightLines) {
    const double p = noon + 15;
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

TEST(Receptions, FtEightMessageForms) {
    struct Case {
        const char* message;
        const char* sender;   // nullptr: no reception
        const char* locator;
    };
    const Case cases[] = {
        {"CQ K1ABC FN42", "K1ABC", "FN42"},
        {"CQ K1ABC", "K1ABC", ""},
        {"cq k1abc fn42", "K1ABC", "FN42"},
        {"CQ DX K1ABC FN42", "K1ABC", "FN42"},
        {"CQ POTA K1ABC", "K1ABC", ""},
        {"CQ ABCDE K1ABC FN42", nullptr, nullptr},
        {"W9XYZ K1ABC -12", "K1ABC", ""},
        {"W9XYZ K1ABC R+05", "K1ABC", ""},
        {"W9XYZ K1ABC RRR", "K1ABC", ""},
        {"W9XYZ K1ABC RR73", "K1ABC", ""},
        {"W9XYZ K1ABC 73", "K1ABC", ""},
        {"W9XYZ K1ABC R FN42", "K1ABC", "FN42"},
        {"W9XYZ K1ABC X FN42", nullptr, nullptr},
        {"W9XYZ K1ABC", nullptr, nullptr},
        {"W9XYZ K1ABC FN42 EXTRA", nullptr, nullptr},
        {"W9XYZ K1ABC HELLO", nullptr, nullptr},
        {"<...> K1ABC FN42", "K1ABC", "FN42"},
        {"K1ABC RR73; W9XYZ <KH1/KH7Z> -11", "KH1/KH7Z", ""},
        {"TU; W9XYZ K1ABC 599", nullptr, nullptr},
        {"TU; W9XYZ K1ABC -05", "K1ABC", ""},
        {"W9XYZ K1ABC; K2DEF FN42", nullptr, nullptr},
        {"W9XYZ <...> -12", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Decode d;
        d.message = c.message;
        d.audio_hz = 1500;
        d.snr = -7;
        auto r = digital_reception(d, 14074000, noon, DigitalMode::FT8);
        ASSERT_EQ(r.has_value(), c.sender != nullptr) << c.message;
        if (!r) continue;
        EXPECT_EQ(r->sender, c.sender) << c.message;
        EXPECT_EQ(r->locator, c.locator) << c.message;
        EXPECT_EQ(r->frequency, 14075500u);
        EXPECT_EQ(r->flow_start, static_cast<std::uint32_t>(noon));
        EXPECT_EQ(r->snr, -7);
        EXPECT_EQ(r->mode, "FT8");
    }
    Decode d;
    d.message = "CQ K1ABC";
    EXPECT_FALSE(digital_reception(d, 0, noon, DigitalMode::FT8));
    EXPECT_FALSE(digital_reception(d, 14074000, -1, DigitalMode::FT8));
    EXPECT_EQ(digital_reception(d, 14074000, noon, DigitalMode::FT4)->mode, "FT4");
}

TEST(Receptions, WsprAndJsEight) {
    struct Case {
        const char* message;
        bool parses;
        const char* sender;
        const char* grid;
        int dbm;
    };
    const Case cases[] = {
        {"K1ABC FN42 37", true, "K1ABC", "FN42", 37},
        {"PJ4/K1ABC 37", true, "PJ4/K1ABC", "", 37},
        {"<PJ4/K1ABC> FK52UD 37", true, "PJ4/K1ABC", "FK52UD", 37},
        {"<...> FK52UD 37", true, "", "FK52UD", 37},
        {"K1ABC FN42 61", false, nullptr, nullptr, 0},
        {"K1ABC FN42 100", false, nullptr, nullptr, 0},
        {"K1ABC FN42 37 X", false, nullptr, nullptr, 0},
        {"<K1ABC> FN42 37", false, nullptr, nullptr, 0},
        {"K1ABC FN42 37 [drift=-1]", true, "K1ABC", "FN42", 37},
    };
    for (const auto& c : cases) {
        Decode d;
        d.message = c.message;
        ASSERT_EQ(parse_wspr_message(d), c.parses) << c.message;
        if (!c.parses) continue;
        EXPECT_EQ(d.sender, c.sender);
        EXPECT_EQ(d.grid, c.grid);
        EXPECT_EQ(d.dbm, c.dbm);
    }
    Decode hashed;
    hashed.message = "<...> FK52UD 37";
    hashed.audio_hz = 1500;
    EXPECT_FALSE(digital_reception(hashed, 14095600, noon, DigitalMode::WSPR));
    Decode plain;
    plain.message = "K1ABC FN42 37";
    plain.audio_hz = 1500;
    auto r = digital_reception(plain, 14095600, noon, DigitalMode::WSPR);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, "WSPR");
    EXPECT_EQ(r->locator, "FN42");

    Decode js8;
    js8.sender = "k1abc";
    js8.grid = "fn42";
    r = digital_reception(js8, 7078000, noon, DigitalMode::JS8_SLOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sender, "K1ABC");
    EXPECT_EQ(r->locator, "FN42");
    EXPECT_EQ(r->mode, "JS8");
    js8.grid = "FN4";
    EXPECT_FALSE(digital_reception(js8, 7078000, noon, DigitalMode::JS8));
}

TEST(Receptions, GridAndModeChecks) {
    for (const char* g : {"FN42", "FN42AB", "FN42AB12", "AA00", "RR99XX99"}) EXPECT_TRUE(valid_grid(g)) << g;
    for (const char* g : {"fn42", "SN42", "FN4", "FN42A", "FN42YA", "FN42AB1", "FN42AB12C", ""})
        EXPECT_FALSE(valid_grid(g)) << g;
    EXPECT_TRUE(valid_reporter_mode("FT8"));
    EXPECT_TRUE(valid_reporter_mode("JS8-SLOW/X"));
    EXPECT_FALSE(valid_reporter_mode(""));
    EXPECT_FALSE(valid_reporter_mode("ft8"));
    EXPECT_FALSE(valid_reporter_mode(std::string(17, 'A')));
}
