// Receptions: the message grammar of FT8/FT4, the WSPR message reader, JS8 fields and
// the locator and mode checks.
#include <gtest/gtest.h>

#include "engine/report/reception.hpp"
#include "engine/core/signal.hpp"

namespace {

// Dial frequency in Hz. With the default audio offset of 1500 the reported frequency becomes
// 14074000 + 1500 = 14075500, the value the grammar test expects.
constexpr double dial = 14074000;
constexpr double start = 1735732800;  // 2025-01-01 12:00:00 UTC

// Fills in just the message, audio offset and SNR. Tests that need a sender or a grid on the
// decode set them afterwards.
Decode decode(const std::string& message, int audio = 1500, int snr = -10) {
    Decode d;
    d.message = message;
    d.audio_hz = audio;
    d.snr = snr;
    return d;
}

// One row of the grammar table. A null sender means the message must give no reception, and the
// locator is then not looked at. An empty locator means a reception without one.
struct MessageCase {
    const char* message;
    const char* sender;   // nullptr: no reception
    const char* locator;
};

TEST(Reception, MessageGrammarFindsSenderAndLocator) {
    // Accepted and refused forms stand side by side to pin the borders of the grammar. After CQ
    // one extra word such as DX, POTA or 123 is skipped, while a five-letter word refuses the
    // message. In a two-call message the second call is the sender, so W9XYZ K1ABC FN42 yields
    // K1ABC.
    const MessageCase cases[] = {
        {"CQ K1ABC FN42", "K1ABC", "FN42"},
        {"cq k1abc fn42", "K1ABC", "FN42"},
        {"CQ K1ABC", "K1ABC", ""},
        {"QRZ K1ABC FN42", "K1ABC", "FN42"},
        {"CQDX K1ABC", "K1ABC", ""},
        {"CQ DX K1ABC FN42", "K1ABC", "FN42"},
        {"CQ POTA K1ABC", "K1ABC", ""},
        {"CQ 123 K1ABC FN42", "K1ABC", "FN42"},
        {"CQ HELLO K1ABC FN42", nullptr, nullptr},  // five letters: neither call nor modifier
        {"CQ ABCDE K1ABC FN42", nullptr, nullptr},
        {"CQ K1ABC FN42 EXTRA", nullptr, nullptr},
        {"CQ DX K1ABC", "K1ABC", ""},
        {"W9XYZ K1ABC FN42", "K1ABC", "FN42"},
        {"W9XYZ K1ABC -12", "K1ABC", ""},
        {"W9XYZ K1ABC R+05", "K1ABC", ""},
        {"W9XYZ K1ABC RRR", "K1ABC", ""},
        {"W9XYZ K1ABC RR73", "K1ABC", ""},
        {"W9XYZ K1ABC 73", "K1ABC", ""},
        {"W9XYZ K1ABC 123456", "K1ABC", ""},
        {"W9XYZ K1ABC R FN42", "K1ABC", "FN42"},
        {"W9XYZ K1ABC X FN42", nullptr, nullptr},
        {"W9XYZ K1ABC", nullptr, nullptr},
        {"W9XYZ K1ABC FN42 EXTRA", nullptr, nullptr},
        {"W9XYZ K1ABC HELLO", nullptr, nullptr},
        {"<...> K1ABC -10", "K1ABC", ""},
        {"<...> K1ABC FN42", "K1ABC", "FN42"},
        {"W9XYZ <K1ABC> -10", "K1ABC", ""},
        {"W9XYZ <...> -12", nullptr, nullptr},
        {"W9XYZ K1ABC RR73; W1AW <K2DEF> -08", "K2DEF", ""},
        {"K1ABC RR73; W9XYZ <KH1/KH7Z> -11", "KH1/KH7Z", ""},
        {"TU; W9XYZ K1ABC FN42", "K1ABC", "FN42"},
        {"TU; W9XYZ K1ABC -05", "K1ABC", ""},
        {"TU; W9XYZ K1ABC 599", nullptr, nullptr},
        {"W9XYZ K1ABC -12; W1AW K2DEF -08", nullptr, nullptr},
        {"W9XYZ K1ABC; K2DEF FN42", nullptr, nullptr},
        {"HELLO WORLD", nullptr, nullptr},
        {"W9XYZ NOTACALL -12", nullptr, nullptr},
        {"CQ", nullptr, nullptr},
        {"A B C D E F", nullptr, nullptr},
    };
    for (const MessageCase& c : cases) {
        auto r = digital_reception(decode(c.message), dial, start, DigitalMode::FT8);
        // The null check has to come before the comparisons, because comparing a std::string with
        // a null pointer is undefined.
        if (!c.sender) {
            EXPECT_FALSE(r) << c.message;
            continue;
        }
        // An ASSERT rather than an EXPECT, since the lines below dereference the reception.
        ASSERT_TRUE(r) << c.message;
        EXPECT_EQ(r->sender, c.sender) << c.message;
        EXPECT_EQ(r->locator, c.locator) << c.message;
        EXPECT_EQ(r->mode, "FT8");
        EXPECT_EQ(r->frequency, 14075500u);
        EXPECT_EQ(r->flow_start, 1735732800u);
        EXPECT_EQ(r->snr, -10);
    }
}

TEST(Reception, ModeTextFrequencyAndTimeRange) {
    // Half a second is dropped, not rounded: 1735732807.5 must give 1735732807.
    auto ft4 = digital_reception(decode("CQ K1ABC FN42"), dial, start + 7.5, DigitalMode::FT4);
    ASSERT_TRUE(ft4);
    EXPECT_EQ(ft4->mode, "FT4");
    EXPECT_EQ(ft4->flow_start, 1735732807u);  // integer part

    // Audio 0 leaves the fractional dial as the whole sum, so 14074000.5 is what gets rounded.
    auto half = digital_reception(decode("CQ K1ABC FN42", 0), 14074000.5, start, DigitalMode::FT8);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->frequency, 14074001u);  // halves away from zero

    // The audio offset must be 0 here, as the default 1500 would lift the sum to a frequency of
    // 1500 Hz and hide the zero case.
    EXPECT_FALSE(digital_reception(decode("CQ K1ABC FN42", 0), 0, start, DigitalMode::FT8));
    EXPECT_FALSE(digital_reception(decode("CQ K1ABC FN42"), dial, -1, DigitalMode::FT8));
    // 4294967296 is one more than a 32-bit unsigned field holds, so it is refused. The next line
    // takes 4294967295 for both frequency and time, the last value that fits.
    EXPECT_FALSE(digital_reception(decode("CQ K1ABC FN42", 0), 4294967296.0, start, DigitalMode::FT8));
    EXPECT_TRUE(digital_reception(decode("CQ K1ABC FN42", 0), 4294967295.0, 4294967295.0, DigitalMode::FT8));
}

TEST(Reception, Js8TakesTheLineFields) {
    // The text holds no call, so a sender can come only from the decode's own fields. Both are
    // given in lower case and must come out in upper case.
    Decode d = decode("HELLO THERE");
    d.sender = "k1abc";
    d.grid = "fn42";
    // The four speeds share one reported mode name, JS8, so the speed is not visible in the
    // reception.
    for (DigitalMode speed : {DigitalMode::JS8, DigitalMode::JS8_FAST, DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW}) {
        auto r = digital_reception(d, 7078000, start, speed);
        ASSERT_TRUE(r) << digital_mode_name(speed);
        EXPECT_EQ(r->sender, "K1ABC");
        EXPECT_EQ(r->locator, "FN42");
        EXPECT_EQ(r->mode, "JS8");
    }

    // A malformed grid refuses the whole reception; it is not dropped to leave a report without a
    // locator.
    d.grid = "FN4";
    EXPECT_FALSE(digital_reception(d, 7078000, start, DigitalMode::JS8));
    // The bad grid is cleared first so that the refusal below can be due only to the sender.
    d.grid.clear();
    d.sender = "NOCALL";
    EXPECT_FALSE(digital_reception(d, 7078000, start, DigitalMode::JS8));
}

TEST(Reception, WsprMessages) {
    // The parser writes sender, grid and power into the decode it is given, so a row lists the
    // fields expected afterwards as well as the return value.
    struct Case {
        const char* message;
        bool parses;
        const char* sender;
        const char* grid;
        int dbm;
    };
    // The rows cover a plain call with grid and power, a prefixed call without a grid, and a call
    // in angle brackets with a six-character grid. The unresolved <...> still parses but leaves
    // the sender empty. A bracketed call with a four-character grid is refused.
    const Case cases[] = {
        {"K1ABC FN42 37", true, "K1ABC", "FN42", 37},
        {"K1ABC FN42 37 [drift=-1]", true, "K1ABC", "FN42", 37},
        {"PJ4/K1ABC 37", true, "PJ4/K1ABC", "", 37},
        {"<K1ABC> FN42AB 37", true, "K1ABC", "FN42AB", 37},
        {"<PJ4/K1ABC> FK52UD 37", true, "PJ4/K1ABC", "FK52UD", 37},
        {"<...> FN42AB 37", true, "", "FN42AB", 37},
        {"<...> FK52UD 37", true, "", "FK52UD", 37},
        {"<K1ABC> FN42 37", false, "", "", -1},
        {"K1ABC FN42 61", false, "K1ABC", "FN42", 61},
        {"K1ABC FN42 100", false, "", "", -1},
        {"K1ABC FN42 3a", false, "", "", -1},
        {"K1ABC FN42 37 X", false, "", "", -1},
        {"K1ABC FN42", false, "", "", -1},
        {"NOCALL FN42 37", false, "", "", -1},
        {"K1ABC", false, "", "", -1},
    };
    for (const Case& c : cases) {
        Decode d = decode(c.message);
        EXPECT_EQ(parse_wspr_message(d), c.parses) << c.message;
        // Failed rows are not checked for their fields, with one exception: a power of 61 is over
        // the limit of 60, yet the parser has already filled the fields when it returns false.
        if (c.parses || c.dbm > 60) {
            EXPECT_EQ(d.sender, c.sender) << c.message;
            EXPECT_EQ(d.grid, c.grid) << c.message;
            EXPECT_EQ(d.dbm, c.dbm) << c.message;
        }
    }
    // A message that does not even have two words leaves the decode alone.
    Decode untouched = decode("K1ABC");
    untouched.sender = "KEEP";
    EXPECT_FALSE(parse_wspr_message(untouched));
    EXPECT_EQ(untouched.sender, "KEEP");
}

TEST(Reception, WsprReceptionNeedsASender) {
    auto r = digital_reception(decode("K1ABC FN42 37", 1500, -21), 14095600, start, DigitalMode::WSPR);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sender, "K1ABC");
    EXPECT_EQ(r->locator, "FN42");
    EXPECT_EQ(r->mode, "WSPR");
    EXPECT_EQ(r->frequency, 14097100u);
    EXPECT_EQ(r->snr, -21);
    // Both messages parse, as the table above shows, but with an empty sender, and that is not
    // enough for a reception.
    EXPECT_FALSE(digital_reception(decode("<...> FN42AB 37"), 14095600, start, DigitalMode::WSPR));
    EXPECT_FALSE(digital_reception(decode("<...> FK52UD 37"), 14095600, start, DigitalMode::WSPR));
}

TEST(Reception, LocatorAndModeChecks) {
    // Valid lengths are 4, 6 and 8. The first pair runs from A to R, the third from A to X, and
    // letters must be upper case.
    for (const char* good : {"FN42", "RR99", "AA00", "AA00AA", "FN42AB", "FN42AX", "FN42AB12", "RR99XX99"})
        EXPECT_TRUE(valid_grid(good)) << good;
    // Borders just missed: S in the first pair, Y in the third, odd lengths, lower case and
    // anything past eight characters.
    for (const char* bad : {"", "FN4", "FN42A", "fn42", "SN42", "FN42AY", "FN42YA", "FN42ab", "FN42AB1", "FN42AB1X",
                            "FN42AB123", "FN42AB12C"})
        EXPECT_FALSE(valid_grid(bad)) << bad;
    // The last name has 16 characters, the longest allowed. The refused list below holds the same
    // name with one more letter.
    for (const char* good : {"FT8", "JS8", "PSK31", "MSK144", "A", "OLIVIA-8/250", "JS8-SLOW/X", "ABCDEFGHIJKLMNOP"})
        EXPECT_TRUE(valid_reporter_mode(good)) << good;
    for (const char* bad : {"", "ft8", "FT 8", "ABCDEFGHIJKLMNOPQ", "unknown"})
        EXPECT_FALSE(valid_reporter_mode(bad)) << bad;
}

}  // namespace
