#pragma once
// The heard-callsign database callsigns.sqlite: every call the station's digital decoders
// copied, shared by every engine of the machine. Hearings are queued in memory by the
// decoder threads and written in batches, one immediate transaction each.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace callsign {

// UTC seconds since 1970 with fractions.
double system_now();

// Opening failed; `corrupt` when sqlite called the file corrupt or not a database.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, bool corrupt) : std::runtime_error(message), corrupt(corrupt) {}
    bool corrupt;
};

// The window within which two hearings make a known station.
inline constexpr long long known_window_s = 5184000;

class HeardDatabase {
public:
    struct Pending {
        std::set<long long> times;
        std::set<std::string> modes;
        long long last = 0;
        std::string band;
    };
    struct Row {
        std::string call;
        long long first_heard = 0;
        long long last_heard = 0;
        int hearings = 0;
        std::string modes;
        std::string last_band;
        long long updated = 0;
    };

    // Opens or creates the file (a regular file of this user); throws DatabaseError.
    HeardDatabase(std::string path, std::function<double()> clock);
    ~HeardDatabase();
    HeardDatabase(const HeardDatabase&) = delete;
    HeardDatabase& operator=(const HeardDatabase&) = delete;

    void record(const std::string& call, double time, const std::string& mode, const std::string& band);
    // Writes the queue; on failure everything goes back into the queue and *ok is false.
    std::size_t flush(bool* ok = nullptr);
    // Deletes calls not heard for 60 days, unless the clock looks wrong (then *why).
    int prune(std::string* why);
    // Calls heard at least twice within the last 60 days whose row was written since then.
    std::vector<std::string> known(long long since);
    std::optional<Row> row(const std::string& call);
    long long size();
    bool seeded();
    void mark_seeded();
    std::size_t queued() const;
    void exec(const char* sql);

    static int busy_wait(void* self, int count);

    std::atomic<int> busy_timeout_ms{5000};

private:
    std::string path;
    std::function<double()> clock;
    sqlite3* db = nullptr;
    mutable std::mutex queue_mutex;
    std::map<std::string, Pending> pending;
    std::mutex db_mutex;
};

// Before a damaged file is set aside: takes sqlite's exclusive lock on it and runs a
// quick check. True only when the file is really damaged and nobody else holds it; then
// it and its -wal and -shm companions are moved to <path>.bad-<stamp>.
bool set_aside_damaged(const std::string& path, const std::string& stamp);

}  // namespace callsign
