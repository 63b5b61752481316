// Coverage texts: which known windows and which RTTY scan a known-mode cell stands for.
#include <gtest/gtest.h>

#include "gui/modes_model/table.hpp"

namespace {

// The text after the last line feed, or the whole text if it has none: "a\nb" gives "b".
std::string last_line(const std::string& text) {
    auto feed = text.rfind('\n');
    return feed == std::string::npos ? text : text.substr(feed + 1);
}

// An RTTY cell's text may have several lines and the scan line must come last. On 10 and 6 m the
// scan covers a segment and the text says so; 60, 2 and 70cm have no scan line.
TEST(KnownCoverage, RttyTextsEndWithTheScanLineOfTheirBand) {
    struct Case { const char* band; const char* line; };
    const Case cases[] = {
        {"160", "The whole band, 1800 to 2000 kHz, scanned for RTTY"},
        {"80", "The whole band, 3500 to 4000 kHz, scanned for RTTY"},
        {"40", "The whole band, 7000 to 7300 kHz, scanned for RTTY"},
        {"30", "The whole band, 10100 to 10150 kHz, scanned for RTTY"},
        {"20", "The whole band, 14000 to 14350 kHz, scanned for RTTY"},
        {"17", "The whole band, 18068 to 18168 kHz, scanned for RTTY"},
        {"15", "The whole band, 21000 to 21450 kHz, scanned for RTTY"},
        {"12", "The whole band, 24890 to 24990 kHz, scanned for RTTY"},
        {"10", "The band's RTTY segment, 28000 to 28300 kHz, scanned for RTTY"},
        {"6", "The band's RTTY segment, 50250 to 50650 kHz, scanned for RTTY"},
    };
    // Indexed by mode, then band. The lookups below use operator[], so the object cannot be const,
    // and a missing entry reads as an empty text, which the "no scan line" loop accepts too.
    auto texts = modes::known_coverage();
    for (const auto& c : cases) EXPECT_EQ(last_line(texts["rtty"][c.band]), c.line) << c.band;
    for (const char* band : {"60", "2", "70cm"})
        EXPECT_EQ(last_line(texts["rtty"][band]).find("scanned for RTTY"), std::string::npos) << band;
}

// The PSK window on 20 m is listed under each of the four modes found in it, and must not appear
// under the modes that have fixed channels.
TEST(KnownCoverage, AutomaticPskWindowReachesCwPskRttyAndOliviaButNoFixedModes) {
    const std::string psk = "PSK31 from 14070.1 to 14073.0 kHz; Olivia 8/250 calls at 14072.5 or 14073.0";
    auto texts = modes::known_coverage();
    for (const char* mode : {"cw", "psk31", "rtty", "olivia"})
        EXPECT_NE(texts[mode]["20"].find(psk), std::string::npos) << mode;
    for (const char* mode : {"vorq", "sstv", "msk144"})
        EXPECT_EQ(texts[mode]["20"].find(psk), std::string::npos) << mode;
    // There is no wefax entry at all. The count is still what known_coverage() returned, because
    // no lookup above used that key and so none could have inserted it.
    EXPECT_EQ(texts.count("wefax"), 0u);
}

// The argument is in hertz: 1800500 gives "1800.5", while 1800000 loses its decimal.
TEST(KnownCoverage, KilohertzKeepsOneDecimalOnlyForPartKilohertz) {
    EXPECT_EQ(modes::kilohertz(1800000), "1800");
    EXPECT_EQ(modes::kilohertz(1800500), "1800.5");
    EXPECT_EQ(modes::kilohertz(10138700), "10138.7");
}

}  // namespace
