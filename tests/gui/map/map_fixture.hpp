#pragma once
// The map tests' spots (13 from 3 stations between 10:00 and 12:00 UTC, and more for
// openings) and a stand-in for the main loop that workers hand their results back to.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "engine/history/activity_history.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace map_fixture {

constexpr double noon = 1773144000;  // 2026-03-10 12:00 UTC

inline stats::MapSpot spot(double t, float lat, float lon, std::uint32_t call, std::uint8_t band) {
    stats::MapSpot s;
    s.time = t;
    s.lat = lat;
    s.lon = lon;
    s.call = call;
    s.snr = -5;
    s.band = band;
    return s;
}

inline stats::MapSpots three_stations() {
    stats::MapSpots set;
    set.now = noon;
    set.bands = launcher::activity_bands();
    set.bands.push_back({"Other", "#63b6ee", 0, 0});
    set.calls = {"G4ABC", "K1ABC", "JA1XYZ"};
    for (int i = 0; i < 6; ++i) set.spots.push_back(spot(noon - 7000 + i * 600, 51.5f, -1.0f, 0, 5));
    for (int i = 0; i < 4; ++i) set.spots.push_back(spot(noon - 3600 + i * 60, 41.5f, -73.0f, 1, 3));
    for (int i = 0; i < 3; ++i) set.spots.push_back(spot(noon - 600 + i * 60, 35.5f, 139.0f, 2, 5));
    return set;
}

// The three stations and eight more over Europe and North America, on two bands: openings
// on both.
inline stats::MapSpots with_openings() {
    stats::MapSpots set = three_stations();
    const float places[][2] = {{52, 13}, {48, 2}, {41, 2}, {45, 9}, {52, 21}, {60, 25}, {42, -71}, {43, -79}};
    for (std::uint32_t c = 0; c < 8; ++c) {
        set.calls.push_back("DL" + std::to_string(c) + "AA");
        for (int i = 0; i < 12; ++i)
            for (std::uint8_t band : {std::uint8_t(5), std::uint8_t(3)})
                set.spots.push_back(spot(noon - 7000 + i * 500 + c, places[c][0] + 0.3f * float(i % 3),
                                         places[c][1] + 0.4f * float(i % 4), 3 + c, band));
    }
    return set;
}

// Stands in for a main loop: what workers hand back waits here until run on the test's thread.
struct Loop {
    std::mutex lock;
    std::condition_variable came;
    std::deque<std::function<void()>> queue;
    std::function<void(std::function<void()>)> post() {
        return [this](std::function<void()> work) {
            std::lock_guard hold(lock);
            queue.push_back(std::move(work));
            came.notify_all();
        };
    }
    // Waits for the next hand-back (a minute bounds only a hang) and runs it.
    bool run_one() {
        std::unique_lock hold(lock);
        if (!came.wait_for(hold, std::chrono::seconds(60), [&] { return !queue.empty(); })) return false;
        auto work = std::move(queue.front());
        queue.pop_front();
        hold.unlock();
        work();
        return true;
    }
    std::size_t waiting() {
        std::lock_guard hold(lock);
        return queue.size();
    }
};

}  // namespace map_fixture
