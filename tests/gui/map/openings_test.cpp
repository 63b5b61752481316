// Band openings: marching squares and the density rings of clustered dots.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "gui/map/model/map_model.hpp"

using namespace live_map;

TEST(Openings, ContourRings) {
    EXPECT_TRUE(contours({0, 0, 0, 1}, 2, 2, 0.5).empty());
    auto rings = contours({0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, 0.5);
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 4u);
    std::vector<std::pair<double, double>> got;
    for (auto& p : rings[0]) got.push_back({p.x, p.y});
    std::sort(got.begin(), got.end());
    std::vector<std::pair<double, double>> want = {{0.5, 1}, {1, 0.5}, {1, 1.5}, {1.5, 1}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(contours({1, 2, 3}, 3, 1, 0.5).empty());
}

namespace {

Dot dot(float lat, float lon, std::uint32_t spots, std::uint8_t band = 0) {
    Dot d;
    d.lat = lat;
    d.lon = lon;
    d.spots = spots;
    d.band = band;
    return d;
}

}  // namespace

TEST(Openings, DensityRings) {
    EXPECT_TRUE(openings({}, 0, 3).empty());
    EXPECT_TRUE(openings({dot(42.5f, -71.0f, 1)}, 0, 3).empty());
    // Two dots of weight 2 in one cell: peak 4, one ring at the base level only.
    auto two = openings({dot(42.5f, -71.0f, 4), dot(42.7f, -71.2f, 4)}, 0, 3);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].level, 0);
    EXPECT_EQ(two[0].threshold, 3);
    EXPECT_EQ(two[0].places, 2u);
    EXPECT_EQ(two[0].spots, 8u);
    double lo_lon = 1e9, hi_lon = -1e9;
    for (auto& p : two[0].outline) {
        auto [lat, lon] = unproject(p);
        lo_lon = std::min(lo_lon, lon);
        hi_lon = std::max(hi_lon, lon);
        EXPECT_NEAR(lat, 42.5, 4);
    }
    EXPECT_LT(lo_lon, -71.5);
    EXPECT_GT(hi_lon, -70.5);
    EXPECT_NEAR((lo_lon + hi_lon) / 2, -70.5, 1.5);
    // A weight never exceeds 2: a dot of 1000 spots is a dot of 4.
    auto heavy = openings({dot(42.5f, -71.0f, 1000), dot(42.7f, -71.2f, 4)}, 0, 3);
    ASSERT_EQ(heavy.size(), 1u);
    EXPECT_EQ(heavy[0].spots, 1004u);
}

TEST(Openings, RingsAcrossTheDateLineAndLevelOrder) {
    std::vector<Dot> dots;
    for (int i = 0; i < 12; ++i) {
        dots.push_back(dot(-17.5f, 179.0f, 64));
        dots.push_back(dot(-17.5f, -179.0f, 64));
    }
    dots.push_back(dot(51.5f, -1.0f, 64, 1));
    dots.push_back(dot(51.5f, -1.0f, 64, 1));
    auto rings = openings(dots, 170, 3);
    ASSERT_FALSE(rings.empty());
    for (std::size_t i = 1; i < rings.size(); ++i) EXPECT_LE(rings[i - 1].level, rings[i].level);
    std::size_t band0_base = 0;
    for (auto& o : rings) {
        if (o.band != 0 || o.level != 0) continue;
        ++band0_base;
        EXPECT_EQ(o.places, 24u);  // both sides of the date line in one ring
        double mean = 0;
        for (auto& p : o.outline) mean += unproject(p).second;
        mean /= double(o.outline.size());
        EXPECT_NEAR(mean, 180, 3);  // near the reference 170, not at -180
    }
    EXPECT_EQ(band0_base, 1u);
}
