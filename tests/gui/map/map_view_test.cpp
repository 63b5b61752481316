// The Live Map tab's state: the status line, band pills, the timeline window and its
// drags, wheel zoom about the pointer, panning and fitting.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "engine/history/activity_history.hpp"
#include "gui/map/model/map_view.hpp"
#include "map_fixture.hpp"

using namespace live_map;

namespace {

using map_fixture::noon;
using map_fixture::spot;

// 13 spots from 3 stations between 10:00 and 12:00, one older spot outside the window.
stats::MapSpots fixture() {
    stats::MapSpots set = map_fixture::three_stations();
    set.calls.push_back("VK2OLD");
    set.spots.push_back(spot(noon - 10 * 3600, -33.5f, 151.0f, 3, 13));
    set.home = std::pair{42.5, -71.0};
    return set;
}

}  // namespace

TEST(MapView, StatusLine) {
    MapView view;
    EXPECT_EQ(view.status(), "Waiting for decodes");
    stats::MapSpots reading;
    reading.loading = true;
    reading.progress = 0.425;
    view.show(reading);
    EXPECT_EQ(view.status(), "Reading the decode log… 42%");
    view.show(fixture());
    EXPECT_EQ(view.status(), "13 spots · 3 stations · 10:00–12:00 UTC (2 h) · live");
    view.set_window(noon - 3600 * 3, noon - 3600 * 2, noon);
    EXPECT_EQ(view.status(), "0 spots · 09:00–10:00 UTC (1 h)");
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{7200, "2 h"}, {5400, "1 h 30 min"}, {600, "10 min"}, {59, "1 min"}, {3599, "1 h"}, {86400, "24 h"}};
    for (const auto& c : cases) EXPECT_EQ(span_text(c.seconds), c.text) << c.seconds;
}

TEST(MapView, BandPillsAndSwitches) {
    MapView view;
    int remembered = 0;
    view.remember = [&] { ++remembered; };
    view.bands_off = [] { return std::vector<std::string>{"30m", "nonsense"}; };
    auto set = fixture();
    view.show(set);
    EXPECT_FALSE(view.band_on("30m"));  // switched off last time
    auto names = view.bands();
    ASSERT_EQ(names.size(), 12u);  // 160m..6m always, and "Other" for the old spot
    EXPECT_EQ(names.front(), "160m");
    EXPECT_EQ(names.back(), "Other");
    view.toggle_band("20m");
    EXPECT_FALSE(view.band_on("20m"));
    EXPECT_EQ(view.status(), "4 spots · 1 station · 10:00–12:00 UTC (2 h) · live");
    EXPECT_EQ(view.bands_switched_off(), (std::vector<std::string>{"30m", "20m"}));
    view.toggle_all();  // not all on: all on
    EXPECT_TRUE(view.band_on("20m") && view.band_on("30m"));
    view.toggle_all();  // all on: all off
    EXPECT_FALSE(view.band_on("Other"));
    EXPECT_EQ(remembered, 3);
    view.layout_pills(300);
    ASSERT_EQ(view.pills.size(), 14u);
    EXPECT_TRUE(view.pills.front().all);
    EXPECT_TRUE(view.pills.back().fit);
    EXPECT_EQ(view.pills[0].y, 10);
    EXPECT_GT(view.pills.back().y, 10);  // flowed onto later rows
    const Pill* hit = view.pill_at(view.pills[1].x + 1, view.pills[1].y + 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->key, "160m");
}

TEST(MapView, TimelineDragsAndWindow) {
    MapView view;
    int remembered = 0;
    view.remember = [&] { ++remembered; };
    view.show(fixture());
    view.timeline_geometry(1460, 96);  // 1440 px for 24 h: a minute a pixel
    const double right_end = view.axis_x(view.window_end);
    // Pressing within 10 px of the right end grabs it; dragging it three hours left
    // clears "live" and keeps the new length on release.
    view.timeline_press(right_end - 4, 40);
    EXPECT_EQ(view.drag, Drag::right_end);
    view.timeline_motion(right_end - 180);
    EXPECT_FALSE(view.live);
    EXPECT_EQ(view.window_end - view.window_start, 600);  // never crosses the start
    view.timeline_release();
    EXPECT_EQ(view.window_length, 600);
    EXPECT_EQ(remembered, 1);
    view.tick(noon + 60);  // a frozen window stays put
    EXPECT_EQ(view.axis_now, noon);
    // Sliding against the end of the axis stops there without shrinking.
    view.set_window(noon - 7200, noon - 3600, noon);
    view.timeline_press(view.axis_x(noon - 5400), 40);
    EXPECT_EQ(view.drag, Drag::middle);
    view.timeline_motion(view.axis_x(noon - 5400) + 600);
    view.timeline_release();
    EXPECT_EQ(view.window_end, noon);
    EXPECT_EQ(view.window_length, 3600);
    EXPECT_TRUE(view.live);
    view.set_window(noon - 100, noon - 100, noon);
    EXPECT_EQ(view.window_start, noon - 600);
    EXPECT_EQ(view.window_end, noon);
    view.timeline_press(5, 40);  // outside the window, far from both ends
    EXPECT_EQ(view.drag, Drag::none);
}

// The minute tick of a live window: the dots follow the clock at once and the openings
// are asked for elsewhere, as a timeline drag asks for them.
TEST(MapView, TheMinuteTickAsksForTheOpeningsElsewhere) {
    MapView view;
    std::vector<OpeningsAsk> asked;
    view.openings_elsewhere = [&](OpeningsAsk ask) { asked.push_back(std::move(ask)); };
    view.show(fixture(), false);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(view.take_openings(make_openings(asked[0], 1)));
    const auto before = view.openings.size();
    view.tick(noon + 3600);
    EXPECT_EQ(view.window_end, noon + 3600);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(view.openings.size(), before);  // the last ones until the new come back
    EXPECT_EQ(view.dots.size(), gather(view.spot_set.spots, noon + 3600 - view.window_length, noon + 3600,
                                       view.band_shown)
                                    .size());
}

TEST(MapView, WheelZoomKeepsThePointAndPanMoves) {
    MapView view;
    view.prepare_view(800, 600);
    EXPECT_NEAR(view.zoom, 0.9 * 800 / (2 * M_PI), 1e-12);
    view.zoom *= 2;
    const Point corner = view.to_world(150, 120, 800, 600);
    const double zoom = view.zoom;
    view.map_scroll(150, 120, 1);
    view.map_scroll(150, 120, 1);
    EXPECT_NEAR(view.zoom, zoom * 1.5625, 1e-9);
    const Point after = view.to_world(150, 120, 800, 600);
    EXPECT_NEAR(after.x, corner.x, 1e-12);
    EXPECT_NEAR(after.y, corner.y, 1e-12);
    for (int i = 0; i < 100; ++i) view.map_scroll(400, 300, 1);
    EXPECT_NEAR(view.zoom, 800 / 0.03490658503988659, 1e-6);
    for (int i = 0; i < 100; ++i) view.map_scroll(400, 300, -1);
    EXPECT_NEAR(view.zoom, 0.9 * 800 / (2 * M_PI), 1e-9);
    // Pan 50 right and 30 down: the centre moves west and north.
    const double cx = view.centre_x, cy = view.centre_y;
    view.map_press(400, 300, false);
    view.map_motion(450, 330);
    view.map_release();
    EXPECT_NEAR(view.centre_x, cx - 50 / view.zoom, 1e-12);
    EXPECT_NEAR(view.centre_y, cy - 30 / view.zoom, 1e-12);
    view.map_motion(500, 400);
    EXPECT_NEAR(view.centre_x, cx - 50 / view.zoom, 1e-12);
}

TEST(MapView, FitToTheData) {
    MapView view;
    view.fit();  // no size yet
    EXPECT_FALSE(view.fitted);
    view.prepare_view(1120, 820);
    view.fit();  // nothing to fit to: the Atlantic view
    EXPECT_NEAR(view.centre_x, -0.5, 1e-12);
    EXPECT_NEAR(view.centre_y, -0.6, 1e-12);
    view.show(fixture());
    view.prepare_view(1120, 820);
    EXPECT_TRUE(view.fitted);
    // Dots are brought next to home (-71): Japan at 139 counts as -221, so the view spans
    // -221 to -1 across the Pacific and centres on -111.
    EXPECT_NEAR(unproject({view.centre_x, view.centre_y}).second, -111, 0.01);
}

// A band switched off and on again shows the openings a fresh view makes of the same
// dots, also when the window moved while it was off.
TEST(MapView, OpeningsAfterABandIsSwitchedOffAndOn) {
    stats::MapSpots set = map_fixture::three_stations();
    set.home = std::pair{51.0, 0.0};
    const char* calls[] = {"DL1AA", "F5BB", "EA3CC", "I2DD", "SP5EE", "OH2FF", "W1GG", "VE3HH"};
    const float places[][2] = {{52, 13}, {48, 2}, {41, 2}, {45, 9}, {52, 21}, {60, 25}, {42, -71}, {43, -79}};
    for (std::uint32_t c = 0; c < 8; ++c) {
        set.calls.push_back(calls[c]);
        for (int i = 0; i < 12; ++i)
            for (std::uint8_t band : {std::uint8_t(5), std::uint8_t(3)})
                set.spots.push_back(map_fixture::spot(noon - 7000 + i * 500 + c, places[c][0] + 0.3f * float(i % 3),
                                                      places[c][1] + 0.4f * float(i % 4), 3 + c, band));
    }
    auto same = [](const std::vector<Opening>& a, const std::vector<Opening>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].band != b[i].band || a[i].level != b[i].level || a[i].spots != b[i].spots ||
                a[i].outline.size() != b[i].outline.size())
                return false;
            for (std::size_t k = 0; k < a[i].outline.size(); ++k)
                if (a[i].outline[k].x != b[i].outline[k].x || a[i].outline[k].y != b[i].outline[k].y) return false;
        }
        return true;
    };
    auto fresh = [&](double start, double end) {
        MapView other;
        other.show(set);
        other.set_window(start, end, noon);
        return other.openings;
    };
    MapView view;
    view.show(set);
    const auto all = view.openings;
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Opening& o) { return o.band == 5; }));
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const Opening& o) { return o.band == 3; }));
    view.toggle_band("20m");
    EXPECT_TRUE(std::none_of(view.openings.begin(), view.openings.end(), [](const Opening& o) { return o.band == 5; }));
    view.toggle_band("20m");
    EXPECT_TRUE(same(view.openings, all));
    // Off, the window halved, on: the rings of the new window's dots, not the kept ones.
    view.toggle_band("20m");
    view.set_window(noon - 3600, noon, noon);
    view.toggle_band("20m");
    const auto later = fresh(noon - 3600, noon);
    EXPECT_TRUE(same(view.openings, later));
    EXPECT_FALSE(same(later, all));
}

// With the openings made elsewhere a band switch gathers only that band's dots: the dots
// must be those a full gathering of the shown bands gives, in its order.
TEST(MapView, ABandSwitchedOffAndOnGivesTheDotsOfAFullGathering) {
    stats::MapSpots set = map_fixture::three_stations();
    // Interleaved bands and places, so a band's dots sit between the others'.
    for (std::uint32_t i = 0; i < 90; ++i)
        set.spots.push_back(spot(noon - 7000 + i * 70, 40.0f + float(i % 7), float(i % 11) * 3.0f, i % 3,
                                 std::uint8_t(i % 4 == 0 ? 3 : i % 4 == 1 ? 5 : 7)));
    auto full = [&](const MapView& v) {
        return gather_placed(v.spot_set.spots, v.places, v.window_start, v.window_end, v.band_shown);
    };
    auto same = [](const std::vector<Dot>& a, const std::vector<Dot>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].band != b[i].band || a[i].place != b[i].place || a[i].spots != b[i].spots ||
                a[i].best_snr != b[i].best_snr || a[i].first_heard != b[i].first_heard ||
                a[i].last_heard != b[i].last_heard ||
                !std::equal(a[i].recent_calls.begin(), a[i].recent_calls.end(), b[i].recent_calls.begin(),
                            b[i].recent_calls.end()))
                return false;
        return true;
    };
    MapView view;
    int asked = 0;
    view.openings_elsewhere = [&](OpeningsAsk) { ++asked; };
    view.show(set, false);
    view.set_window(noon - 5000, noon - 1000, noon);
    const auto stations = view.dot_stations;
    for (const char* band : {"20m", "40m", "20m", "17m", "40m", "17m"}) {
        const int before = asked;
        view.toggle_band(band);
        EXPECT_TRUE(same(view.dots, full(view))) << band;
        EXPECT_EQ(asked, before + 1) << band;
    }
    EXPECT_EQ(view.dot_stations, stations);
    EXPECT_TRUE(std::all_of(view.band_shown.begin(), view.band_shown.end(), [](bool on) { return on; }));
}
