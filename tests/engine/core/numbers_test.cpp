#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <random>
#include <string>

#include "engine/core/numbers.hpp"

namespace {

std::string library_tenths(float value) {
    char text[64];
    auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, written.ptr);
}

std::string our_tenths(float value) {
    std::string out = "x";
    append_tenths(out, value);
    return out.substr(1);
}

// Waterfall levels: every value must read as the library writes it, ties and signed
// zeros included.
TEST(Tenths, WritesLikeTheLibrary) {
    const float cases[] = {0.0f,   -0.0f,  0.05f,  -0.05f, 0.25f,     -0.25f,   0.75f,   2.25f,   -160.0f,
                           20.0f,  -0.04f, 0.04f,  9.95f,  -99.95f,   123.45f,  0.5f,    1e-30f, -1e-30f,
                           1e5f,   -1e5f,  1e7f,   -3e9f,  INFINITY, -INFINITY, NAN,     999999.9f};
    for (float v : cases) EXPECT_EQ(our_tenths(v), library_tenths(v)) << v;
    // Every quarter between -200 and 200 is an exact tie or none; and random levels.
    for (int q = -800; q <= 800; ++q) EXPECT_EQ(our_tenths(q / 4.0f), library_tenths(q / 4.0f)) << q;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-170.0f, 30.0f);
    for (int i = 0; i < 200000; ++i) {
        const float v = level(rng);
        ASSERT_EQ(our_tenths(v), library_tenths(v)) << v;
    }
}

// What a classic-locale stream makes of the text, read whole: the rule numbers in
// settings and channel texts have always been read by.
std::optional<double> stream_number(const std::string& text, double scale) {
    if (text.empty()) return std::nullopt;
    std::istringstream in{text};
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    if (!std::isfinite(value * scale)) return std::nullopt;
    return value * scale;
}

TEST(Numbers, ReadLikeAWholeStreamRead) {
    const char* cases[] = {"0",     "14074000", "-3",    "1.5",   ".5",    "5.",     "-.25",  "1e3",
                           "1E-3",  "2.5e+2",   "00012", "+4",    " 7",    "7 ",     "1e",    "1e+",
                           "-",     ".",        "e5",    "0x1A",  "inf",   "-inf",   "nan",   "1e400",
                           "-1e400", "1,5",     "1.2.3", "12k",   "3-4",   "--1",    "1e-400", "9" };
    for (const char* text : cases) {
        for (double scale : {1.0, 1000.0, 1e300}) {
            auto ours = read_number(text, scale);
            auto stream = stream_number(text, scale);
            ASSERT_EQ(ours.has_value(), stream.has_value()) << '"' << text << "\" × " << scale;
            if (ours) {
                EXPECT_EQ(*ours, *stream) << '"' << text << "\" × " << scale;
            }
        }
    }
}

}  // namespace
