// The Live Map's model: projection and wrapping, colours and texts, the night side, the
// embedded world outline, the gathering of spots into dots and the timeline histogram.
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <unordered_map>

#include "gui/map/model/map_model.hpp"

using namespace live_map;

TEST(MapModel, ProjectionAndWrapping) {
    EXPECT_EQ(project(0, 0).x, 0);
    EXPECT_NEAR(project(0, 0).y, 0, 1e-15);
    EXPECT_NEAR(project(85, 0).y, -3.1313, 1e-4);
    EXPECT_EQ(project(90, 0).y, project(85, 0).y);
    EXPECT_NEAR(project(-85, 0).y, 3.1313, 1e-4);
    auto [lat, lon] = unproject(project(45, 10));
    EXPECT_NEAR(lat, 45, 1e-12);
    EXPECT_NEAR(lon, 10, 1e-12);
    struct Case {
        double lon, reference, expected;
    } cases[] = {{190, 0, -170}, {-180, 0, -180}, {180, 0, -180}, {-170, 170, 190}, {10, 0, 10}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(unwrap(c.lon, c.reference), c.expected) << c.lon << " " << c.reference;
}

TEST(MapModel, ColoursAndTexts) {
    struct Case {
        const char* text;
        double r, g, b;
    } cases[] = {{"#ff8000", 1, 128 / 255.0, 0}, {"ff8000", 0.39, 0.71, 0.93}, {"#ff80", 0.39, 0.71, 0.93},
                 {"", 0.39, 0.71, 0.93},         {"#zz0000", 0, 0, 0},           {"#0000ffxyz", 0, 0, 1}};
    for (const auto& c : cases) {
        Rgb got = colour(c.text);
        EXPECT_NEAR(got.r, c.r, 1e-9) << c.text;
        EXPECT_NEAR(got.g, c.g, 1e-9) << c.text;
        EXPECT_NEAR(got.b, c.b, 1e-9) << c.text;
    }
    Rgb lifted = readable({0, 0, 0});
    EXPECT_DOUBLE_EQ(lifted.r, 0.6);
    EXPECT_DOUBLE_EQ(lifted.b, 0.6);
    EXPECT_EQ(readable({1, 1, 1}).g, 1);
    EXPECT_TRUE(dark({0, 0, 0}));
    EXPECT_FALSE(dark({1, 1, 1}));
    EXPECT_EQ(number(0), "0");
    EXPECT_EQ(number(999), "999");
    EXPECT_EQ(number(1000), "1,000");
    EXPECT_EQ(number(1234567), "1,234,567");
    EXPECT_EQ(number(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
    EXPECT_EQ(utc(0, "%H:%M"), "00:00");
    EXPECT_EQ(utc(3661.9, "%H:%M:%S"), "01:01:01");
}

TEST(MapModel, NightSide) {
    const double equinox = 1710903960;  // 2024-03-20 03:06 UTC
    auto poly = night(equinox);
    ASSERT_EQ(poly.size(), 183u);
    for (const auto& p : poly) EXPECT_TRUE(std::isfinite(p.y));
    // June solstice: the north has the day, so the night closes along the bottom of the map.
    auto june = night(1718884800);
    ASSERT_EQ(june.size(), 183u);
    EXPECT_NEAR(june[181].y, project(-85, 0).y, 1e-12);
    EXPECT_EQ(june[181].x, M_PI);
    EXPECT_EQ(june[182].x, -M_PI);
    // Midnight at Greenwich in June: the point opposite the Sun is in the night polygon's
    // latitude band, the subsolar meridian is not (its terminator lies near the pole).
    EXPECT_GT(june[90].y, june[0].y);
}

TEST(MapModel, EmbeddedWorldOutline) {
    std::ifstream in(std::string(MORLITH_SOURCE_DIR) + "/data/world-outline.mwm1", std::ios::binary);
    std::vector<unsigned char> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(table.size(), 10000u);
    const World& w = world();
    EXPECT_GT(w.land.size(), 500u);
    EXPECT_GT(w.lines.size(), 100u);
    // The embedded copy is the committed table.
    World parsed = parse_world(table.data(), table.size());
    EXPECT_EQ(parsed.land.size(), w.land.size());
    EXPECT_EQ(parsed.lines.size(), w.lines.size());
    for (const auto& polygon : w.land) {
        ASSERT_GE(polygon.size(), 2u);
        EXPECT_EQ(polygon.front().x, polygon.back().x);
        EXPECT_EQ(polygon.front().y, polygon.back().y);
        for (const auto& p : polygon) {
            EXPECT_LE(std::fabs(p.x), M_PI + 1e-12);
            EXPECT_LE(std::fabs(p.y), 3.14);
        }
    }
    // Cut short: only the records that fit. A wrong magic or a short table: nothing.
    const std::size_t first = 7 + 4 * (table[5] | table[6] << 8);
    World cut = parse_world(table.data(), first + 3);
    EXPECT_EQ(cut.land.size(), 1u);
    EXPECT_EQ(cut.land[0].size(), std::size_t(table[5] | table[6] << 8));
    auto bad = table;
    bad[3] = '2';
    EXPECT_TRUE(parse_world(bad.data(), bad.size()).land.empty());
    EXPECT_TRUE(parse_world(table.data(), 6).land.empty());
    // A handmade table: a square of land, then a line; the points are hundredths of degrees.
    const unsigned char small[] = {'M', 'W', 'M', '1', 0, 2, 0, 0x10, 0x27, 0xe8, 0x03, 0xf0, 0xd8, 0x18, 0xfc,
                                   1,   1, 0, 0, 0, 0, 0};
    World hand = parse_world(small, sizeof small);
    ASSERT_EQ(hand.land.size(), 1u);
    ASSERT_EQ(hand.lines.size(), 1u);
    auto [lat0, lon0] = unproject(hand.land[0][0]);
    EXPECT_NEAR(lon0, 100, 1e-9);
    EXPECT_NEAR(lat0, 10, 1e-9);
    auto [lat1, lon1] = unproject(hand.land[0][1]);
    EXPECT_NEAR(lon1, -100, 1e-9);
    EXPECT_NEAR(lat1, -10, 1e-9);
}

namespace {

stats::MapSpot spot(double t, float lat, float lon, std::uint32_t call, std::int16_t snr, std::uint8_t band) {
    stats::MapSpot s;
    s.time = t;
    s.lat = lat;
    s.lon = lon;
    s.call = call;
    s.snr = snr;
    s.band = band;
    return s;
}

}  // namespace

TEST(MapModel, GatherOneDotPerBandAndPlace) {
    std::vector<stats::MapSpot> spots = {
        spot(100, 42.5f, -71.0f, 5, -10, 1), spot(200, 42.5f, -71.0f, 7, 3, 1),  spot(150, 42.5f, -71.0f, 5, -3, 1),
        spot(300, 42.5f, -71.0f, 9, -20, 1), spot(400, 42.5f, -71.0f, 11, 0, 1), spot(500, 42.5f, -71.0f, 13, 1, 1),
        spot(100, 42.5f, -71.0f, 1, 0, 2),   spot(100, 51.5f, -1.0f, 2, 0, 0),   spot(100, 51.5f, -1.0f, 2, 0, 5),
        spot(99, 10, 10, 3, 0, 1),           spot(600, 10, 10, 3, 0, 1)};
    auto dots = gather(spots, 100, 600, {false, true, true});
    ASSERT_EQ(dots.size(), 3u);  // band 0 off, band 5 beyond the bits, the spot at 99 early
    EXPECT_EQ(dots[0].band, 1);
    EXPECT_EQ(dots[0].spots, 6u);
    EXPECT_EQ(dots[0].best_snr, 3);
    EXPECT_EQ(dots[0].first_heard, 100);
    EXPECT_EQ(dots[0].last_heard, 500);
    EXPECT_EQ(std::vector<std::uint32_t>(dots[0].recent_calls.begin(), dots[0].recent_calls.end()),
              (std::vector<std::uint32_t>{13, 11, 9, 5}));
    EXPECT_EQ(dots[1].band, 2);  // the same place on another band
    EXPECT_EQ(dots[2].spots, 1u);  // exactly at the end of the window
}

TEST(MapModel, HistogramBins) {
    std::vector<stats::MapSpot> spots = {spot(599, 0, 0, 0, 0, 0), spot(600, 0, 0, 0, 0, 1),
                                         spot(86400, 0, 0, 0, 0, 1), spot(700, 0, 0, 0, 0, 4)};
    auto h = histogram(spots, 0, 86400, 144, 2);
    ASSERT_EQ(h.totals.size(), 144u);
    EXPECT_EQ(h.per_band[0][0], 1u);
    EXPECT_EQ(h.per_band[1][1], 1u);
    EXPECT_EQ(h.per_band[1][143], 1u);
    EXPECT_EQ(h.totals[1], 1u);  // band 4 is counted nowhere
    auto none = histogram(spots, 0, 86400, 0, 2);
    EXPECT_TRUE(none.totals.empty());
    EXPECT_TRUE(none.per_band.empty());
}

// The numbered gathering makes what the plain one makes on a busy day: the same dots in
// the same order, their counts, times and latest calls.
TEST(MapModel, NumberedGatheringOfABusyDayMatchesThePlainOne) {
    std::vector<stats::MapSpot> spots;
    std::uint64_t seed = 74;
    auto next = [&seed](std::uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    // 120,000 spots over a day, out of time order here and there, on 600 places and 5 bands,
    // a few calls a place.
    for (int i = 0; i < 120000; ++i) {
        const auto place = next(600);
        spots.push_back(spot(1000.0 + i * 0.7 - double(next(5) * 30), float(place % 40) * 2.0f - 40,
                             float(place / 40) * 11.0f - 80, std::uint32_t(place * 3 + next(6)),
                             std::int16_t(int(next(50)) - 30), std::uint8_t(next(5))));
    }
    // As made (the spot by spot pass), then in time order as the map keeps them (the runs of
    // each place), with spots on the window's edges and at equal times.
    for (bool in_order : {false, true}) {
    if (in_order) {
        std::stable_sort(spots.begin(), spots.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
        for (std::size_t i = 1; i < spots.size(); i += 97) spots[i].time = spots[i - 1].time;
    }
    const Places places = places_of(spots);
    ASSERT_EQ(places.in_time_order, in_order);
    for (auto [from, to, bands] : {std::tuple{0.0, 1e9, std::vector<bool>(5, true)},
                                  std::tuple{20000.0, 70000.0, std::vector<bool>{true, false, true, true, false}},
                                  std::tuple{83000.0, 84000.0, std::vector<bool>{false, true}},
                                  std::tuple{spots[5000].time, spots[90000].time, std::vector<bool>(9, true)}}) {
        const auto plain = gather(spots, from, to, bands), numbered = gather_placed(spots, places, from, to, bands);
        ASSERT_EQ(plain.size(), numbered.size()) << from;
        std::unordered_map<std::uint64_t, std::uint32_t> first;  // each dot's first spot in the window
        for (std::uint32_t k = 0; k < spots.size(); ++k)
            if (spots[k].time >= from && spots[k].time <= to && spots[k].band < bands.size() && bands[spots[k].band])
                first.try_emplace((std::uint64_t(spots[k].band) << 40) + place_key(spots[k].lat, spots[k].lon), k);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            const Dot &a = plain[i], &b = numbered[i];
            ASSERT_TRUE(a.lat == b.lat && a.lon == b.lon && a.band == b.band && a.spots == b.spots &&
                        a.best_snr == b.best_snr && a.first_heard == b.first_heard && a.last_heard == b.last_heard)
                << from << " dot " << i;
            ASSERT_EQ(std::vector<std::uint32_t>(a.recent_calls.begin(), a.recent_calls.end()),
                      std::vector<std::uint32_t>(b.recent_calls.begin(), b.recent_calls.end()))
                << from << " dot " << i;
            ASSERT_EQ(b.first_spot, first.at((std::uint64_t(b.band) << 40) + place_key(b.lat, b.lon)))
                << from << " dot " << i;
        }
    }
    }
}
