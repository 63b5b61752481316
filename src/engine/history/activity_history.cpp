#include "engine/history/activity_history.hpp"

#include <ctime>

namespace launcher {

std::optional<std::int64_t> decode_timestamp(std::string_view text) {
    if (text.size() != 13 || text[6] != '_') return std::nullopt;
    int v[6];
    for (int f = 0; f < 6; ++f) {
        std::size_t at = f < 3 ? f * 2 : f * 2 + 1;
        char a = text[at], b = text[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
        v[f] = (a - '0') * 10 + (b - '0');
    }
    std::tm tm{};
    tm.tm_year = 100 + v[0];
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    std::time_t t = ::timegm(&tm);
    // timegm normalises out-of-range fields; a changed field means no such moment.
    if (t < 0 || tm.tm_year != 100 + v[0] || tm.tm_mon != v[1] - 1 || tm.tm_mday != v[2] || tm.tm_hour != v[3] ||
        tm.tm_min != v[4] || tm.tm_sec != v[5])
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace launcher
