#pragma once
// The spot gate: receivers of one machine claim each decode in a shared sqlite file;
// the first claimant keeps it, the others drop it. It also records who heard what.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "engine/history/state_db.hpp"

class SpotGate {
public:
    // Opens or creates the database (":memory:" for a private one). The file must be a
    // regular file owned by this user, and the connection holds that very file.
    explicit SpotGate(const std::string& path);
    ~SpotGate();
    SpotGate(const SpotGate&) = delete;
    SpotGate& operator=(const SpotGate&) = delete;

    // One flag per key: 1 claimed now, 0 claimed before (by anyone). Entries older than
    // `ttl` seconds are forgotten first. A new claim is pending, tied to this process, until
    // confirmed: a pending claim whose process has ended is void, and the key is granted again.
    std::vector<unsigned char> claim(const std::vector<std::string>& keys, std::int64_t now, const std::string& owner,
                                     std::int64_t ttl);
    // The claimed decodes reached ALL.TXT: their claims hold now whatever becomes of us.
    void confirm(const std::vector<std::string>& keys);
    void exec(const std::string& sql);

    // Which receivers heard the same spots in the last `window` seconds, per band with
    // two or more receivers; read-only, an unreadable database gives an empty result.
    struct ReceiverOverlap {
        struct BandRow {
            std::string band;
            double frequency = 0;
            std::int64_t spots_shared = 0;
            std::map<std::string, std::int64_t> spots_alone;
            std::int64_t calls_shared = 0;
            std::map<std::string, std::int64_t> calls_alone;
        };
        std::vector<BandRow> bands;
        std::vector<std::string> receivers;
    };
    static ReceiverOverlap read_overlap(const std::string& path, std::int64_t now, std::int64_t window,
                                        const std::function<std::string(double)>& band_of,
                                        const std::function<std::string(const std::string&)>& sender_of);

private:
    history::StateDb db_;
    std::mutex mutex_;
};
