// Locator centres, paths, compass names, and the Sun and Moon at known moments.
#include <cmath>

#include <gtest/gtest.h>

#include "gui/stats/model/geography.hpp"

using namespace stats;

TEST(Geography, LocatorCentres) {
    struct Case {
        const char* locator;
        bool valid;
        double lat, lon;
    } cases[] = {
        {"FN42", true, 42.5, -71.0},
        {"fn42", true, 42.5, -71.0},
        {"FN42aa", true, 42 + 1.0 / 48, -72 + 1.0 / 24},
        {"FN42AA00", true, 42 + 1.0 / 480, -72 + 1.0 / 240},
        {"RR72", true, 82.5, 175.0},
        {"RR73", false, 0, 0},
        {"FN42A", false, 0, 0},
        {"SN42", false, 0, 0},
        {"FNA2", false, 0, 0},
        {"FN42YA", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto centre = grid_centre(c.locator);
        ASSERT_EQ(centre.has_value(), c.valid) << c.locator;
        if (!c.valid) continue;
        EXPECT_NEAR(centre->first, c.lat, 1e-12) << c.locator;
        EXPECT_NEAR(centre->second, c.lon, 1e-12) << c.locator;
    }
}

TEST(Geography, PathsAndCompass) {
    auto same = path_between("FN42", "FN42");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->first, 0);
    EXPECT_EQ(same->second, 0);
    auto north = path_between("FN42", "FN43");  // same meridian, 1 degree apart
    ASSERT_TRUE(north);
    EXPECT_NEAR(north->second, 0, 1e-9);
    EXPECT_NEAR(north->first, 12742.0 / 2 * M_PI / 180, 1e-6);
    auto south = path_between("FN43", "FN42");
    EXPECT_NEAR(south->second, 180, 1e-9);
    // Boston to London: about 5250 km, setting out north-east.
    auto far = path_between("FN42", "IO91");
    ASSERT_TRUE(far);
    EXPECT_NEAR(far->first, 5250, 100);
    EXPECT_STREQ(compass(far->second), "NE");
    EXPECT_FALSE(path_between("FN42", "RR73"));
    struct Case {
        double bearing;
        const char* name;
    } cases[] = {{11.24, "N"}, {11.25, "NNE"}, {348.75, "N"}, {-10, "N"}, {90, "E"}, {200, "SSW"}, {-360, "N"}};
    for (const auto& c : cases) EXPECT_STREQ(compass(c.bearing), c.name) << c.bearing;
}

TEST(Geography, SunAndMoon) {
    // 2024-03-20 03:06 UTC, the March equinox; with the equation of time at -7.5 min
    // the Sun stands over about 135.4 E.
    const double equinox = 1710903960;
    auto [lat, lon] = subsolar(equinox);
    EXPECT_NEAR(lat, 0, 0.1);
    EXPECT_NEAR(lon, 135.4, 0.5);
    for (double t = equinox; t < equinox + 86400; t += 3700) {
        auto point = subsolar(t);
        EXPECT_GE(point.second, -180);
        EXPECT_LE(point.second, 180);
        EXPECT_NEAR(sun_altitude(point.first, point.second, t), 90, 0.01);
    }
    // June solstice noon at Greenwich: 90 - 51.48 + 23.44.
    EXPECT_NEAR(sun_altitude(51.48, 0, 1718884800 + 0), 61.9, 0.6);
    // Full moon 2024-01-25 17:54 UTC, new moon 2024-02-09 22:59 UTC.
    EXPECT_GT(moon(0, 0, 1706205240).second, 0.98);
    EXPECT_LT(moon(0, 0, 1707519540).second, 0.02);
}
