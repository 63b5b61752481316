/*
 * Derives the full scale of a heat map row and the caption of the block under the pointer, both
 * from the hourly series of a Summary. The layout numbers in heat_caption() have to match the
 * drawing of the map.
 */
#include "gui/stats/model/heat.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace stats {

double heat_full(const Summary& s, std::uint64_t band) {
    if (s.series.empty()) return 60;
    std::uint32_t all = 0, row = 0;
    for (std::size_t k = 0; k < s.series.size(); ++k)
        for (auto c : s.series[k]) {
            all = std::max(all, c);
            if (k == band) row = std::max(row, c);
        }
    // With a busiest block of 4000 on the map and 150 in this row, 4000 / 20 = 200 wins.
    return std::max({all / 20.0, double(row), 60.0});
}

std::string heat_caption(const Summary& s, double x, double y, double width) {
    if (s.series.empty() || s.series.front().empty()) return "";
    const double right = width - 6;
    if (right <= 58 || x < 58 || x >= right) return "";
    const auto n = static_cast<std::int64_t>(s.series.front().size());
    // Blocks fill the space from 58 to 6 short of the width. At width 400 with 168 hours each is 2
    // wide, so x = 70 falls in column 6.
    const auto column =
        static_cast<std::int64_t>(std::floor((x - 58) / ((right - 58) / double(n))));
    // The first 20 units below y = 4 belong to the strip above the rows, so row 0 starts at y =
    // 24.
    const auto row = static_cast<std::int64_t>(std::floor((y - 4) / 20)) - 1;
    if (column < 0 || column >= n || row < 0 || row >= static_cast<std::int64_t>(s.series.size()))
        return "";
    const auto& counts = s.series[static_cast<std::size_t>(row)];
    if (static_cast<std::size_t>(column) >= counts.size()) return "";
    const std::time_t t = static_cast<std::time_t>(s.series_start + 3600.0 * double(column));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char hour[8];
    std::strftime(hour, sizeof hour, "%H", &tm);
    return std::string(hour) + "-" + std::to_string(counts[static_cast<std::size_t>(column)]);
}

}  // namespace stats
