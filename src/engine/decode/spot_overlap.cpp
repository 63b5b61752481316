/*
 * Works out how far receivers overlap from the heard rows that SpotGate::claim() writes, over a
 * read-only connection of its own. Rows arrive sorted by key, so the serials of one key are
 * gathered in a set, and count() adds them to the key's band when the key changes. The band
 * tallies then become result rows, ordered by frequency.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "engine/decode/spot_gate.hpp"

namespace {

// Running tally of one band; calls maps each sender to the receivers that heard it there.
struct Band {
    double frequency = 0;
    std::set<std::string> receivers;
    std::int64_t shared = 0;
    std::map<std::string, std::int64_t> alone;
    std::map<std::string, std::set<std::string>> calls;
};

}  // namespace

SpotGate::ReceiverOverlap SpotGate::read_overlap(const std::string& path, std::int64_t now, std::int64_t window,
                                                 const std::function<std::string(double)>& band_of,
                                                 const std::function<std::string(const std::string&)>& sender_of) {
    ReceiverOverlap result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite usually hands out a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return result;
    }
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, serial FROM heard WHERE wall >= ? ORDER BY key", -1, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return result;
    }
    sqlite3_bind_int64(statement, 1, now - window);
    std::map<std::string, Band> bands;
    std::string key;
    std::set<std::string> serials;
    // Tallies the finished key. The frequency lies between the second and third colon, the text
    // for sender_of after the fifth: "a:b:14.074:c:d:X Y" gives 14.074 and "X Y". Keys with fewer
    // than five colons are skipped.
    auto count = [&] {
        if (key.empty() || serials.empty()) return;
        std::size_t colon[5];
        std::size_t at = 0;
        for (int i = 0; i < 5; ++i) {
            at = key.find(':', i ? colon[i - 1] + 1 : 0);
            if (at == std::string::npos) return;
            colon[i] = at;
        }
        const std::string hz = key.substr(colon[1] + 1, colon[2] - colon[1] - 1);
        const double frequency = std::strtod(hz.c_str(), nullptr);
        const std::string name = band_of(frequency);
        if (name.empty()) return;
        Band& band = bands[name];
        // The first nonzero frequency met in key order stands for the whole band, and later
        // decides its place in the result.
        if (band.frequency == 0) band.frequency = frequency;
        band.receivers.insert(serials.begin(), serials.end());
        // A key heard by three receivers adds one to shared, not three.
        if (serials.size() == 1) ++band.alone[*serials.begin()];
        else ++band.shared;
        const std::string sender = sender_of(key.substr(colon[4] + 1));
        if (!sender.empty()) band.calls[sender].insert(serials.begin(), serials.end());
    };
    bool first = true;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        std::string row_key = text ? reinterpret_cast<const char*>(text) : "";
        // The flag makes the first row open a group even if its key equals the initial empty one;
        // count() then returns at once.
        if (first || row_key != key) {
            count();
            key = std::move(row_key);
            serials.clear();
            first = false;
        }
        if (const auto* serial = sqlite3_column_text(statement, 1)) serials.insert(reinterpret_cast<const char*>(serial));
    }
    // The last key has no successor to trigger its count.
    count();
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::set<std::string> receivers;
    for (auto& [name, band] : bands) {
        if (band.receivers.size() < 2) continue;
        ReceiverOverlap::BandRow row;
        row.band = name;
        row.frequency = band.frequency;
        row.spots_shared = band.shared;
        row.spots_alone = band.alone;
        // Calls are judged over the whole band: a sender heard by two receivers in different spots
        // is a shared call, though each spot counts as alone.
        for (const auto& [call, heard_by] : band.calls) {
            if (heard_by.size() > 1) ++row.calls_shared;
            else ++row.calls_alone[*heard_by.begin()];
        }
        receivers.insert(band.receivers.begin(), band.receivers.end());
        result.bands.push_back(std::move(row));
    }
    std::stable_sort(result.bands.begin(), result.bands.end(),
                     [](const auto& a, const auto& b) { return a.frequency < b.frequency; });
    // Sorted and without duplicates; receivers seen only in skipped bands are absent.
    result.receivers.assign(receivers.begin(), receivers.end());
    return result;
}
