#pragma once
// The spot gate: receivers of one machine claim each decode in a shared sqlite file;
// the first claimant keeps it, the others drop it. It also records who heard what.
#include <cstdint>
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

private:
    history::StateDb db_;
    std::mutex mutex_;
};
