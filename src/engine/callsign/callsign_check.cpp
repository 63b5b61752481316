/*
 * Judges callsigns by country and by evidence that the station is real, while background threads
 * refresh what the judgement rests on. heard() feeds hearings into recent_ and the database,
 * maintain() flushes them and reads the known calls back into known_, and check() looks there
 * first, then in MASTER.SCP and the online feeds. The mutex state_ guards the data shared between
 * decoder threads and background threads, and slow work such as building or stopping feeds is done
 * outside it. finish() stops and joins the threads before the last flush.
 */
#include "engine/callsign/callsign_check.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/history/activity_history.hpp"
#include "platform/thread.hpp"

namespace fs = std::filesystem;

namespace callsign {

namespace {

// The longest call-shaped part of a call with '/', else the call itself.
std::string base_call(const std::string& call) {
    // F/K1ABC/P is split into F, K1ABC and P, and the longest part that call_shaped accepts is
    // returned. On equal length the first part wins, an empty part between two slashes cannot win,
    // and with no accepted part the whole call comes back.
    if (call.find('/') == std::string::npos) return call;
    std::string best;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = call.find('/', start);
        std::string part = call.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (cty::call_shaped(part) && part.size() > best.size()) best = part;
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return best.empty() ? call : best;
}

// Unset, empty and exactly "0" leave the network on. Every other value turns it off, even a word
// such as "no".
bool network_allowed() {
    const char* value = std::getenv("MORLITH_CALLSIGN_OFFLINE");
    return !value || !*value || std::string(value) == "0";
}

// Test hooks: the download addresses and the first wait, for a server on loopback.
void apply_test_hooks(CheckConfig& c) {
    if (const char* v = std::getenv("MORLITH_CTY_URL"); v && *v) c.cty_url = v;
    if (const char* v = std::getenv("MORLITH_SCP_URL"); v && *v) c.scp_url = v;
    // The whole text must be a number from 0 to 30, so "5" is taken while "5s", "-1" and "nan"
    // leave the default wait in place.
    if (const char* v = std::getenv("MORLITH_FILES_FIRST_WAIT"); v && *v) {
        char* end = nullptr;
        double seconds = std::strtod(v, &end);
        if (end != v && *end == 0 && seconds >= 0 && seconds <= 30) c.first_download_wait = seconds;
    }
}

}  // namespace

CheckConfig default_config(const std::string& decode_log, const std::string& receiver_call, bool online,
                           const std::string& clusters) {
    CheckConfig c;
    c.database_file = default_state_file("callsigns.sqlite");
    c.cty_file = cty::downloaded_file();
    c.installed_cty_files = cty::bundled_files();
    c.scp_file = default_state_file("MASTER.SCP");
    c.online_file = default_state_file("callsigns-online.txt");
    c.online_lock = default_state_file("callsigns-online.lock");
    c.files_lock = default_state_file("callsign-files.lock");
    c.seed_lock = default_state_file("callsigns-seed.lock");
    c.decode_log = decode_log;
    c.receiver_call = receiver_call;
    c.clusters = dxcluster::parse_nodes(clusters);
    c.online = online;
    c.network = network_allowed();
    c.threads = true;
    c.clock = system_now;
    // Applied last so that the hooks override the default addresses and wait.
    apply_test_hooks(c);
    return c;
}

std::string mode_name(DigitalMode mode) {
    switch (mode) {
        case DigitalMode::FT8: return "FT8";
        case DigitalMode::FT4: return "FT4";
        // The four speeds share one name, so hearings at different speeds are recorded under the
        // same mode.
        case DigitalMode::JS8:
        case DigitalMode::JS8_FAST:
        case DigitalMode::JS8_TURBO:
        case DigitalMode::JS8_SLOW: return "JS8";
        case DigitalMode::WSPR: return "WSPR";
    }
    return "unknown";
}

// Members are initialized in the order the class declares them: online_wanted reads the parameter
// before it is moved from, and online_applied_, declared after config_, reads the moved-to copy.
// Moving these declarations in the class could break that.
CallsignCheck::CallsignCheck(CheckConfig config)
    : online_wanted(config.online), config_(std::move(config)), online_applied_(config_.online) {
    if (!config_.clock) config_.clock = system_now;
    // Without threads nothing runs by itself, and the caller has to call maintain(). The threads
    // start in the constructor body, when all members already exist.
    if (config_.threads) {
        maintenance_ = std::thread([this] {
            platform::name_this_thread("callsign");
            run();
        });
        if (config_.network)
            files_ = std::thread([this] {
                platform::name_this_thread("callsign-files");
                run_files();
            });
    }
}

CallsignCheck::~CallsignCheck() { finish(); }

// The caller must hold state_. recent_ keeps distinct period starts, so two entries mean two
// separate periods, not two decodes of one transmission.
bool CallsignCheck::known_locally(const std::string& call) const {
    auto it = recent_.find(call);
    return it != recent_.end() && it->second.size() >= 2;
}

// The country comes first: a call that resolves to no entity is returned with country_ok false and
// no evidence. Without a table the country is left unjudged and only the evidence is looked up.
sig::CallVerdict CallsignCheck::check(const std::string& call) const {
    sig::CallVerdict verdict;
    if (call.empty()) return verdict;
    if (auto t = table()) {
        cty::Result r = t->resolve(call);
        if (!r.entity) {
            verdict.country_ok = false;
            return verdict;
        }
        // A mobile call passes the country test but gets no country name.
        if (!r.mobile) verdict.country = r.entity->name;
    }
    // state_ is not recursive, so table() above has to lock and release it before the lock is
    // taken here. The lock is then held through the online lookup, which keeps the feeds from
    // being taken away in the middle of it.
    const std::string base = base_call(call);
    std::lock_guard lock(state_);
    if (known_.count(call) || known_.count(base) || known_locally(call) || known_locally(base))
        verdict.evidence = "KNOWN";
    else if (scp_calls_.count(call) || scp_calls_.count(base))
        verdict.evidence = "SCP";
    else if (online_feeds_ && (online_feeds_->seen(call) || online_feeds_->seen(base)))
        verdict.evidence = "ONLINE";
    return verdict;
}

bool CallsignCheck::country_ok(const std::string& call) const {
    if (call.empty()) return true;
    // A hashed call stands for a callsign that was never read: nothing to vouch for.
    if (call[0] == '<') return false;
    auto t = table();
    // With no table loaded nothing can be refused, so every call that gets this far passes.
    if (!t) return true;
    return t->resolve(call).entity != nullptr;
}

// Takes one decode from the pool. Empty and hashed calls, a period start that is not finite, and
// everything after finish() has begun are dropped without being counted.
void CallsignCheck::heard(const std::string& call, double period_start, DigitalMode mode, double dial_hz) {
    if (call.empty() || call[0] == '<' || !std::isfinite(period_start) || finished_.load()) return;
    if (!country_ok(call)) {
        no_country_ += 1;
        return;
    }
    accepted_ += 1;
    const std::string mode_text = mode_name(mode), band = band_of(dial_hz);
    const long long start = static_cast<long long>(std::floor(period_start));
    std::lock_guard lock(state_);
    auto& times = recent_[call];
    // Decodes at 1000.2 and 1000.9 both floor to 1000 and count once; another at 1015 makes two
    // and the call becomes known locally. The list stops growing at four entries, as two are
    // enough.
    if (times.size() <= 3 && std::find(times.begin(), times.end(), start) == times.end()) times.push_back(start);
    // Bounds the memory by forgetting all local hearings at once. It has to come after the last
    // use of times, which refers into the map. The database and early_ keep their records.
    if (recent_.size() > 200000) recent_.clear();
    // Until a database is open, hearings wait in early_, up to 100000 of them; later ones are not
    // kept for the database. The choice is made under the same lock with which open_database()
    // hands the list over, so no hearing falls between the two.
    if (database_) database_->record(call, period_start, mode_text, band);
    else if (early_.size() < 100000) early_.push_back({call, period_start, mode_text, band});
}

// A frequency outside the bands that ham_band knows becomes its own label: 13000000 Hz gives
// "13.000000 MHz".
std::string CallsignCheck::band_of(double dial_hz) const {
    if (auto band = sig::ham_band(dial_hz)) return *band;
    char text[64];
    std::snprintf(text, sizeof text, "%.6f MHz", dial_hz / 1e6);
    return text;
}

std::string CallsignCheck::summary() const {
    // table_ is read directly below because table() would lock state_ a second time and hang.
    std::lock_guard lock(state_);
    std::string s = "Callsign check: ";
    if (table_) s += "cty.dat " + std::to_string(table_->size()) + " countries (" + cty_source_ + ")";
    else s += "no cty.dat (country check off until one is downloaded)";
    s += ", MASTER.SCP " + (scp_calls_.empty() ? std::string("not loaded") : std::to_string(scp_calls_.size()) + " calls");
    s += ", " + std::to_string(known_.size()) + " known calls" +
         (database_ ? " (" + config_.database_file + ")" : std::string(" (no database)"));
    if (online_feeds_) s += ", online check on";
    else if (online_applied_) s += ", online check off (offline)";
    else s += ", online check off";
    if (auto n = no_country_.load()) s += ", " + std::to_string(n) + " decodes of no country not reported";
    return s;
}

void CallsignCheck::finish() {
    // Only the first call does the work, so the destructor may follow an explicit finish(). A
    // second caller returns at once, even while the first is still joining.
    if (finished_.exchange(true)) return;
    stopping_ = true;
    {
        std::lock_guard lock(state_);
        // Shortens the wait on a busy database before the joins below, so that a thread blocked
        // there does not hold up the end for long.
        if (database_) database_->busy_timeout_ms = 500;
    }
    { std::lock_guard lock(wait_mutex_); }
    wake_.notify_all();
    // maintenance_ is joined first because it is the thread that starts seeding_; after that join
    // seeding_ can no longer change.
    for (std::thread* t : {&maintenance_, &files_, &seeding_})
        if (t->joinable()) t->join();
    std::unique_ptr<OnlineCalls> feeds;
    {
        std::lock_guard lock(state_);
        feeds = std::move(online_feeds_);
    }
    if (feeds) feeds->stop();
    // The flush comes after the joins, so it also takes in what the seeding thread recorded before
    // it stopped.
    HeardDatabase* db = database_in_use();
    if (db) {
        bool ok = true;
        db->flush(&ok);
        if (!ok) tell("Callsign check: could not write the last decodes to " + config_.database_file);
    }
    feeds.reset();
}

// Returns true when the time ran out and false when stopping. The loop absorbs spurious wake-ups,
// and the fixed deadline keeps them from lengthening the wait.
bool CallsignCheck::wait(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    std::unique_lock lock(wait_mutex_);
    while (!stopping_.load())
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return !stopping_.load();
    return false;
}

// The returned pointer shares ownership, so a caller can go on using its table while a reload puts
// a new one in place.
std::shared_ptr<const cty::Database> CallsignCheck::table() const {
    std::lock_guard lock(state_);
    return table_;
}

std::size_t CallsignCheck::known_calls() const {
    std::lock_guard lock(state_);
    return known_.size();
}

// The pointer is used after the lock is gone, so an open database must not be replaced while the
// threads run. maintain() keeps to this by opening one only while there is none.
HeardDatabase* CallsignCheck::database_in_use() const {
    std::lock_guard lock(state_);
    return database_.get();
}

bool CallsignCheck::online_running() const {
    std::lock_guard lock(state_);
    return online_feeds_ != nullptr;
}

// ---- maintenance ----

std::unique_ptr<OnlineCalls> CallsignCheck::make_feeds() const {
    OnlineCalls::Config c;
    c.online_file = config_.online_file;
    c.lock_file = config_.online_lock;
    c.receiver_call = config_.receiver_call;
    c.run_feeds = true;
    c.clock = config_.clock;
    c.clusters = config_.clusters;
    c.mqtt_host = config_.mqtt_host;
    c.mqtt_port = config_.mqtt_port;
    c.lock_retry_s = 30;
    c.write_every_s = 30;
    c.read_every_s = 15;
    return std::make_unique<OnlineCalls>(std::move(c));
}

void CallsignCheck::run() {
    lower_thread_priority();
    do {
        maintain();
    } while (wait(5));
}

// The first call loads everything and sets the timers; later calls do just what is due. The timers
// have no lock of their own, so calls must not overlap.
void CallsignCheck::maintain() {
    const double now = config_.clock();
    if (!started_) {
        started_ = true;
        // The downloaded table has priority; the installed copies are tried in order, up to the
        // first that loads, only when it fails.
        if (!load_cty(config_.cty_file))
            for (const auto& path : config_.installed_cty_files)
                if (load_cty(path)) break;
        load_scp(config_.scp_file);
        open_database(now);
        bool applied;
        {
            std::lock_guard lock(state_);
            applied = online_applied_;
        }
        if (applied && config_.network) {
            auto feeds = make_feeds();
            std::unique_ptr<OnlineCalls> old;
            {
                std::lock_guard lock(state_);
                old = std::move(online_feeds_);
                online_feeds_ = std::move(feeds);
            }
        }
        next_file_check_ = now + 600;
        next_flush_ = now + 60;
        next_prune_ = now + 86400;
        tell(summary());
        return;
    }
    apply_online();
    if (!database_in_use() && now >= next_open_) open_database(now);
    // The exchange consumes the flag, so the end of seeding triggers one early flush with a full
    // read of the known calls.
    const bool seeded = seeded_now_.exchange(false);
    if (now >= next_flush_ || seeded) {
        next_flush_ = now + 60;
        flush_database(seeded);
    }
    if (now >= next_prune_) {
        next_prune_ = now + 86400;
        if (HeardDatabase* db = database_in_use()) {
            try {
                std::string why;
                db->prune(&why);
                if (!why.empty()) tell("Callsign check: not pruning " + config_.database_file + ": " + why);
            } catch (const std::exception& e) {
                tell(std::string("Callsign check: pruning failed: ") + e.what());
            }
        }
        // A full read replaces known_, which is how pruned calls leave it; a partial read only
        // adds.
        refresh_known(true, false);
    }
    if (now >= next_file_check_) {
        next_file_check_ = now + 600;
        // Another engine may have replaced a file: reload it when its time changed.
        auto reload_changed = [this](const std::string& path, const std::optional<fs::file_time_type>& loaded,
                                     bool (CallsignCheck::*load)(const std::string&)) {
            std::error_code error;
            auto time = fs::last_write_time(path, error);
            if (error) return;
            bool changed;
            {
                std::lock_guard lock(state_);
                // An empty optional is unequal to any time, so a file for which no time was stored
                // is loaded as well.
                changed = loaded != time;
            }
            if (changed) (this->*load)(path);
        };
        reload_changed(config_.cty_file, cty_mtime_, &CallsignCheck::load_cty);
        reload_changed(config_.scp_file, scp_mtime_, &CallsignCheck::load_scp);
    }
}

// Brings the feeds in line with online_wanted, which other threads may set. With the maintenance
// thread running, a change is picked up at its next round, normally within about five seconds.
void CallsignCheck::apply_online() {
    const bool wanted = online_wanted.load();
    {
        std::lock_guard lock(state_);
        if (wanted == online_applied_) return;
        // Stored even when the network is off, so that the switch is announced once and not on
        // each round.
        online_applied_ = wanted;
    }
    if (wanted) {
        if (config_.network) {
            auto feeds = make_feeds();
            // Declared before the lock so that it is destroyed after the unlock: old feeds are
            // torn down without holding up check() and heard().
            std::unique_ptr<OnlineCalls> old;
            std::lock_guard lock(state_);
            old = std::move(online_feeds_);
            online_feeds_ = std::move(feeds);
        }
        tell("Callsign check: online check switched on while running");
    } else {
        std::unique_ptr<OnlineCalls> feeds;
        {
            std::lock_guard lock(state_);
            feeds = std::move(online_feeds_);
        }
        // Stopped outside the lock, since check() needs state_ and would otherwise wait for the
        // feeds to end.
        if (feeds) feeds->stop();
        tell("Callsign check: online check switched off while running");
    }
}

void CallsignCheck::open_database(double now) {
    std::unique_ptr<HeardDatabase> db;
    auto retry_later = [&](const std::string& text) {
        // After a first failure at 1000 the next try is due at 1060; each further failure in a row
        // waits 600 seconds. A success resets the count.
        const int delay = open_failures_ == 0 ? 60 : 600;
        ++open_failures_;
        next_open_ = now + delay;
        tell("Callsign check: " + text + "; will try again in " + std::to_string(delay / 60) +
             " min (until then known stations come only from MASTER.SCP and the online feeds)");
    };
    try {
        try {
            db = std::make_unique<HeardDatabase>(config_.database_file, config_.clock);
        } catch (const DatabaseError& e) {
            // Both rethrows, and a failure to open the new file, land in the outer handler, which
            // schedules another try.
            if (!e.corrupt) throw;
            const std::string stamp = std::to_string(static_cast<long long>(std::trunc(now)));
            // Set aside only what an exclusive look confirms as damaged: a file another
            // engine is still writing is left alone and opened again later.
            if (!set_aside_damaged(config_.database_file, stamp)) throw;
            tell(std::string("Callsign check: ") + e.what() + "; set it aside as " + config_.database_file + ".bad-" +
                 stamp + " and started a new one");
            db = std::make_unique<HeardDatabase>(config_.database_file, config_.clock);
        }
    } catch (const std::exception& e) {
        retry_later(e.what());
        return;
    }
    open_failures_ = 0;
    try {
        std::string why;
        db->prune(&why);
        if (!why.empty()) tell("Callsign check: not pruning " + config_.database_file + ": " + why);
    } catch (const std::exception& e) {
        tell("Callsign check: pruning " + config_.database_file + " failed: " + e.what() + "; will try again tomorrow");
    }
    {
        std::lock_guard lock(state_);
        // Handing over the early hearings and publishing the database happen under one lock, so
        // heard() sees either the old state or the new one.
        for (const auto& e : early_) db->record(e.call, e.time, e.mode, e.band);
        std::vector<Early>().swap(early_);
        // finish() may have run its timeout step before there was a database. It sets stopping_
        // before taking state_, so one of the two places applies the short timeout.
        if (stopping_.load()) db->busy_timeout_ms = 500;
        database_ = std::move(db);
    }
    refresh_known(true, false);
    if (config_.threads && !config_.decode_log.empty() && !seeding_started_ && !stopping_.load()) {
        // Stays true if seeded() throws, so a database that cannot answer is not seeded.
        bool seeded = true;
        try {
            seeded = database_in_use()->seeded();
        } catch (const std::exception&) {
        }
        if (!seeded) {
            // Guards the single start: assigning to a std::thread that is still joinable would
            // terminate the process.
            seeding_started_ = true;
            seeding_ = std::thread([this] {
                platform::name_this_thread("callsign-seed");
                run_seed();
            });
        }
    }
}

void CallsignCheck::refresh_known(bool full, bool clear_recent) {
    HeardDatabase* db = database_in_use();
    if (!db) return;
    // Taken before the query, so that hearings written while it runs fall into the next partial
    // read.
    const double now = config_.clock();
    double read_at;
    {
        std::lock_guard lock(state_);
        read_at = known_read_at_;
    }
    try {
        // A partial read reaches back 120 seconds before the last one: with read_at 1000.7 it
        // starts from 880. If the read throws, known_ and known_read_at_ stay as they were and the
        // next read covers the same span again.
        auto calls = db->known(full ? 0 : static_cast<long long>(std::trunc(read_at)) - 120);
        std::unordered_set<std::string> fresh;
        if (full) fresh.insert(calls.begin(), calls.end());
        std::lock_guard lock(state_);
        // After the swap fresh holds the old set, which is freed once the lock is released because
        // fresh was declared first.
        if (full) known_.swap(fresh);
        else known_.insert(calls.begin(), calls.end());
        if (clear_recent) recent_.clear();
        known_read_at_ = now;
    } catch (const std::exception& e) {
        tell("Callsign check: reading " + config_.database_file + " failed: " + e.what());
    }
}

void CallsignCheck::flush_database(bool full) {
    HeardDatabase* db = database_in_use();
    bool ok = true;
    if (db) {
        db->flush(&ok);
        if (!ok) tell("Callsign check: could not write " + config_.database_file + " (busy or read-only); will try again");
    }
    // recent_ is cleared only after a successful write. Otherwise it stays, so calls heard twice
    // since the last flush still count as known.
    refresh_known(full, ok);
}

// ---- seeding ----

void CallsignCheck::run_seed() {
    lower_thread_priority();
    FileLock lock(config_.seed_lock);
    // Another engine holding the lock is already seeding, so this one leaves. The seeded() test
    // below is made under the lock because another engine may have finished in the meantime.
    if (!lock.try_lock()) return;
    try {
        HeardDatabase* db = database_in_use();
        if (!db || db->seeded()) return;
        const std::uint64_t count = seed(config_.decode_log);
        // A seeding cut short is not marked, so the next start does it again.
        if (!stopping_.load()) {
            db->mark_seeded();
            seeded_count_ = count;
            seeded_now_ = true;
            tell("Callsign check: added " + std::to_string(count) + " receptions of the last " + std::to_string(60) +
                 " days from " + config_.decode_log + " to " + config_.database_file);
        }
    } catch (const std::exception& e) {
        tell("Callsign check: seeding from " + config_.decode_log + " failed: " + e.what());
    }
}

std::uint64_t CallsignCheck::seed(const std::string& decode_log) {
    HeardDatabase* db = database_in_use();
    if (!db) return 0;
    const double now = config_.clock();
    const double from = now - static_cast<double>(known_window_s), to = now + 60;

    std::vector<fs::path> files;
    const fs::path log(decode_log);
    std::error_code error;
    if (fs::is_regular_file(log, error)) files.push_back(log);
    // The trailing dot picks rotated files: for ALL.TXT it accepts ALL.TXT.1 but not ALL.TXT
    // itself, which was added above and would otherwise be read twice.
    const std::string name = log.filename().string() + ".";
    fs::path folder = log.parent_path();
    // A bare file name has no parent path, and the current folder is searched instead.
    if (folder.empty()) folder = ".";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.rfind(name, 0) != 0) continue;
        const std::string ext = it->path().extension().string();
        if (ext == ".gz" || ext == ".xz" || ext == ".zip" || ext == ".bz2") continue;
        std::error_code kind;
        if (it->is_regular_file(kind)) files.push_back(it->path());
    }

    std::uint64_t count = 0;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        for (std::uint64_t number = 1; std::getline(in, line); ++number) {
            // Stopping is looked at every 4096 lines to keep the loop fast. Records not flushed
            // yet are left to the flush in finish().
            if (number % 4096 == 0 && stopping_.load()) return count;
            if (line.size() < 40) continue;
            auto stamp = launcher::decode_timestamp(std::string_view(line).substr(0, 13));
            // The time is tested before the full parse, so lines outside the window cost little.
            if (!stamp || static_cast<double>(*stamp) < from || static_cast<double>(*stamp) > to) continue;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto entry = parse_all_txt_line(line);
            if (!entry || entry->call.empty()) continue;
            if (!country_ok(entry->call)) continue;
            db->record(entry->call, entry->start, mode_name(entry->mode), band_of(entry->dial));
            // Flushing every 2000 records keeps the backlog in memory small.
            if (++count % 2000 == 0) db->flush();
        }
    }
    db->flush();
    return count;
}

}  // namespace callsign

namespace callsign {

// A null result is a normal outcome that end_gate() accepts. A bad cluster list ends up here as
// well, since default_config() throws on it.
std::shared_ptr<CallsignCheck> start_gate(const std::string& decode_log, const std::string& receiver_call,
                                          bool online, const std::string& clusters) {
    try {
        prepare_state_folder();
        auto check = std::make_shared<CallsignCheck>(default_config(decode_log, receiver_call, online, clusters));
        sig::set_call_gate(check);
        return check;
    } catch (const std::exception& e) {
        tell(std::string("Callsign check unavailable (") + e.what() +
             "); text-mode callsigns are spotted as before 0.69.0");
        return nullptr;
    }
}

void end_gate(const std::shared_ptr<CallsignCheck>& check) {
    if (!check) return;
    // The gate is removed before finish() so that it is no longer installed while its threads and
    // feeds shut down.
    sig::set_call_gate(nullptr);
    check->finish();
    tell(check->summary());
}

}  // namespace callsign
