#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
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

}  // namespace
