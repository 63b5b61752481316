#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

TEST(NumberText, FixedDecimalsWithAPointWhateverTheLocale) {
    // A comma locale where the machine has one; the texts keep their point regardless.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    struct Case {
        double value;
        int decimals;
        const char* text;
    } const cases[] = {
        {14.074, 3, "14.074"}, {14.074, 6, "14.074000"}, {2.5, 0, "2"},   {3.5, 0, "4"},
        {-0.04, 1, "-0.0"},    {0.125, 2, "0.12"},       {1e6, 0, "1000000"}, {7, -1, "7"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::fixed(c.value, c.decimals), c.text) << c.value;
    const std::string huge = platform::fixed(1e300, 2);
    EXPECT_EQ(huge.size(), 304u);
    EXPECT_EQ(huge.substr(0, 2), "10");
    EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
    std::setlocale(LC_NUMERIC, "C");
}

TEST(NumberText, Megahertz) {
    EXPECT_EQ(platform::mhz_text(14074000), "14.074000");
    EXPECT_EQ(platform::mhz_text(7038600, 3), "7.039");
    EXPECT_EQ(platform::short_mhz_text(14074000), "14.074");
    EXPECT_EQ(platform::short_mhz_text(144390400), "144.39");
    EXPECT_EQ(platform::short_mhz_text(1296000000), "1296");
    EXPECT_EQ(platform::short_mhz_text(7000000), "7");
}
