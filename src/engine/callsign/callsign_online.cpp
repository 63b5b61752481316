/*
 * Keeps a map from callsign to the time it was last spotted online, and shares it between the
 * receivers of a machine through a file. The receiver that wins the FileLock starts the feed
 * threads and writes the map out regularly; the others reload the file when it changes.
 * OnlineCalls::main_loop drives this on its own thread, while map_mutex_ guards the map against
 * the feeds and the callers of seen(). FeedSchedule paces reconnects through a second small file,
 * so that the pacing outlives a restart.
 */
#include "engine/callsign/callsign_online.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "engine/callsign/callsign_db.hpp"
#include "engine/core/ascii.hpp"
#include "engine/core/signal.hpp"
#include "platform/owned_file.hpp"
#include "platform/thread.hpp"

namespace fs = std::filesystem;

namespace callsign {

namespace {

// Both header lines start with #, which the readers below skip.
constexpr const char* online_header =
    "# Morlith: callsigns spotted on a DX cluster (Reverse Beacon Network skimmers) and PSK Reporter in the last "
    "hour";
constexpr const char* pacing_header = "# Morlith: online feed reconnect pacing (feed, next attempt UTC, backoff s)";

// Shared by all FeedSchedule objects of the process. Each update reads, changes and rewrites the
// whole state file, so without it two feeds could undo each other's entry.
std::mutex feed_state_mutex;

// The whole file, when it holds at most `limit` bytes.
std::optional<std::string> read_limited(const std::string& path, std::size_t limit) {
    return platform::read_owned_file(path, limit);
}

// Writes `text` to path + ".part", then moves it over `path`.
bool write_replacing(const std::string& path, const std::string& text) {
    return platform::replace_owned_file(path, text, 0644);
}

std::optional<fs::file_time_type> modified(const std::string& path) {
    std::error_code error;
    auto t = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return t;
}

}  // namespace

// Meant for intervals: setting the system clock does not move it, and its value is no date.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// On Linux the nice value belongs to the thread, so giving the kernel's thread id lowers only the
// calling thread and not the whole process.
void lower_thread_priority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10); }

// The line and its newline go out in one fwrite, so messages of several threads do not mix within
// a line.
void tell(const std::string& line) {
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// An empty result means rejected. Trailing commas and full stops are cut first, so "k1abc," is
// checked as K1ABC; at most 15 characters pass.
std::string feed_call(const std::string& text) {
    std::string call = ascii_upper(text);
    while (!call.empty() && (call.back() == ',' || call.back() == '.')) call.pop_back();
    if (call.empty() || call.size() >= 16 || !valid_callsign(call)) return {};
    return call;
}

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        if (locked_) ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

// May be called again until it succeeds: the descriptor stays open between attempts, so a retry
// only repeats the flock. It does not block. refusal_ is set only when the file itself was
// refused, so a lock held by another receiver leaves it empty.
bool FileLock::try_lock() {
    if (locked_) return true;
    if (fd_ < 0) {
        std::error_code error;
        fs::path parent = fs::path(path_).parent_path();
        // An error here is not looked at, because the open below then fails and reports it.
        if (!parent.empty()) fs::create_directories(parent, error);
        fd_ = platform::open_owned(path_, O_RDWR | O_CREAT, 0600);
        if (fd_ < 0) {
            if (platform::open_owned_refused(errno)) refusal_ = platform::open_owned_error(errno);
            return false;
        }
    }
    // flock belongs to the open file description: a second FileLock of this process on
    // the same file does not win, unlike a POSIX record lock.
    locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    return locked_;
}

bool replace_file(const std::string& from, const std::string& to) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        // Only a busy target is worth another try, 20 times 50 ms or about a second in all. Other
        // errors, such as a different file system, end at once.
        if (errno != EBUSY && errno != ETXTBSY) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool write_online_file(const std::string& path, const CallTimes& calls, double now) {
    std::string text = std::string(online_header) + "\n";
    char line[96];
    for (const auto& [call, time] : calls) {
        // Spots older than an hour stay out of the file even if the map still holds them.
        if (now - time > 3600) continue;
        std::snprintf(line, sizeof line, "%s %.0f\n", call.c_str(), time);
        text += line;
    }
    return write_replacing(path, text);
}

// No value means the file could not be read or is too large; an empty map means it was read but
// held no usable spot. The caller keeps its old map only in the first case.
std::optional<CallTimes> read_online_file(const std::string& path, double now) {
    auto text = read_limited(path, 33554432);
    if (!text) return std::nullopt;
    CallTimes calls;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line) && calls.size() < 500000;) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string call;
        double time;
        if (!(fields >> call >> time)) continue;
        // With now at 10000, times from 6400 to 10600 are kept. The margin ahead allows for small
        // clock differences.
        if (now - time > 3600 || time - now > 600) continue;
        call = feed_call(call);
        // If a call appears twice, the later line wins.
        if (!call.empty()) calls[call] = time;
    }
    return calls;
}

// A missing or unreadable file gives an empty map, which leaves each feed with its starting
// values. Lines that do not parse are skipped.
std::map<std::string, FeedState> read_feed_states(const std::string& path) {
    std::map<std::string, FeedState> states;
    auto text = read_limited(path, 65536);
    if (!text) return states;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        FeedState state;
        if (fields >> name >> state.next >> state.backoff) states[name] = state;
    }
    return states;
}

bool write_feed_states(const std::string& path, const std::map<std::string, FeedState>& states) {
    std::string text = std::string(pacing_header) + "\n";
    char line[160];
    for (const auto& [name, state] : states) {
        std::snprintf(line, sizeof line, "%s %.0f %.0f\n", name.c_str(), state.next, state.backoff);
        text += line;
    }
    return write_replacing(path, text);
}

FeedSchedule::FeedSchedule(std::string path, std::string name, std::function<double()> clock, double start)
    : path_(std::move(path)), name_(std::move(name)), clock_(clock ? std::move(clock) : std::function<double()>(system_now)),
      start_(start) {}

// A feed without a stored entry may first connect 60 seconds after the start: with start 1000 and
// nothing stored the answer is 1060. A stored time of 1500 gives 1500 when the clock stands at
// 1200.
double FeedSchedule::earliest() const {
    double next = 0;
    {
        std::lock_guard lock(feed_state_mutex);
        auto states = read_feed_states(path_);
        if (auto it = states.find(name_); it != states.end()) next = it->second.next;
    }
    return std::max(start_ + 60, std::min(clock_() + 1800, next));
}

// Books the next attempt and doubles the delay for the one after it. From a backoff of 60 the
// delays run 60, 120, 240, 480, 960 and then stay at 1800. The clamp also brings a new or odd
// entry from the file into that range.
void FeedSchedule::attempt() {
    std::lock_guard lock(feed_state_mutex);
    auto states = read_feed_states(path_);
    FeedState& state = states[name_];
    const double b = std::clamp(state.backoff, 60.0, 1800.0);
    state.next = clock_() + b;
    state.backoff = std::min(2 * b, 1800.0);
    write_feed_states(path_, states);
}

// Resets only the delay that the next attempt() will use; the time already booked stays.
void FeedSchedule::healthy() {
    std::lock_guard lock(feed_state_mutex);
    auto states = read_feed_states(path_);
    states[name_].backoff = 60;
    write_feed_states(path_, states);
}

void FeedSchedule::closed() {
    std::lock_guard lock(feed_state_mutex);
    auto states = read_feed_states(path_);
    FeedState& state = states[name_];
    const double now = clock_();
    // Keeps the next attempt between one and 30 minutes from now. At 5000 a booked 4000 becomes
    // 5060, 5400 stays, and 9000 becomes 6800. The backoff is left alone.
    state.next = std::max(now + 60, std::min(now + 1800, state.next));
    write_feed_states(path_, states);
}

OnlineCalls::OnlineCalls(Config config) : config_(std::move(config)) {
    if (!config_.clock) config_.clock = system_now;
    start_ = config_.clock();
    // Started after the clock and start_ are set, because the thread reads config_ straight away.
    main_ = std::thread([this] {
        platform::name_this_thread("callsign-net");
        main_loop();
    });
}

OnlineCalls::~OnlineCalls() { stop(); }

void OnlineCalls::stop() {
    // Only the first call joins the thread; later ones, such as the destructor's after an explicit
    // stop, return at once.
    if (stop_.exchange(true)) return;
    { std::lock_guard lock(wait_mutex_); }
    // The lock taken and released just before closes a gap: a waiter has either seen stop_ or is
    // already asleep, so this wake-up cannot fall between its check and its sleep.
    wake_.notify_all();
    if (main_.joinable()) main_.join();
}

// True when the time ran out, false when stopping. The deadline is fixed before the loop, so a
// spurious wake-up does not lengthen the wait; a negative time counts as zero.
bool OnlineCalls::wait(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    std::unique_lock lock(wait_mutex_);
    while (!stop_.load()) {
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return !stop_.load();
    }
    return false;
}

bool OnlineCalls::wait_for(const FeedSchedule& schedule) {
    for (;;) {
        double x = schedule.earliest() - config_.clock();
        if (x <= 0) return !stop_.load();
        // Waits in steps of at most 30 seconds and then asks the schedule again, so a change in
        // the state file or the clock is noticed. For 100 seconds that is 30, 30, 30 and 10.
        if (!wait(std::min(30.0, x))) return false;
    }
}

bool OnlineCalls::seen(const std::string& call) const {
    const double now = config_.clock();
    std::lock_guard lock(map_mutex_);
    auto it = calls_.find(call);
    // Age is tested here as well, because old entries stay in the map until the next cleanup or
    // reload.
    return it != calls_.end() && now - it->second <= 3600;
}

void OnlineCalls::add(const std::string& call) {
    if (call.empty()) return;
    const double now = config_.clock();
    std::lock_guard lock(map_mutex_);
    // A full map takes no new calls but still refreshes those it has.
    if (calls_.size() < 400000 || calls_.count(call)) calls_[call] = now;
}

std::size_t OnlineCalls::size() const {
    std::lock_guard lock(map_mutex_);
    return calls_.size();
}

std::string OnlineCalls::status() const {
    return std::string(runs_feeds_ ? "online feeds (this receiver runs them)" : "online feeds (read from another receiver)") +
           " calls=" + std::to_string(size()) + " cluster_spots=" + std::to_string(cluster_spots_.load()) +
           " mqtt_spots=" + std::to_string(mqtt_spots_.load()) + " connections=" + std::to_string(connections_.load()) +
           " failures=" + std::to_string(failures_.load());
}

// Sits beside the online file: spots/online.txt gives spots/online.state.
std::string OnlineCalls::state_path() const {
    fs::path path(config_.online_file);
    path.replace_extension(".state");
    return path.string();
}

void OnlineCalls::main_loop() {
    // Zero makes each job due on the first pass. These timers run on steady_seconds(), while the
    // ages of spots use the configured clock.
    double next_lock = 0, next_write = 0, next_read = 0;
    std::optional<fs::file_time_type> last_seen;
    while (!stop_.load()) {
        const double now = config_.clock();
        const double t = steady_seconds();
        // Tried again every lock_retry_s, so this receiver can take over after the one with the
        // lock has gone. Once won, the role is kept until the loop ends.
        if (!runs_feeds_ && config_.run_feeds && t >= next_lock) {
            next_lock = t + config_.lock_retry_s;
            if (!lock_) lock_ = std::make_unique<FileLock>(config_.lock_file);
            const bool locked = lock_->try_lock();
            if (!locked && !lock_->refusal().empty() && !lock_refusal_told_) {
                lock_refusal_told_ = true;
                tell("Callsign check: cannot use the lock file " + config_.lock_file + ": " + lock_->refusal() +
                     "; this receiver does not run the online feeds");
            }
            if (locked) {
                runs_feeds_ = true;
                // The new owner first takes over the spots in the file, so its first write does
                // not lose them. The later time wins; a call new to the map starts at 0 and gets
                // the time from the file.
                if (auto file = read_online_file(config_.online_file, now)) {
                    std::lock_guard lock(map_mutex_);
                    for (const auto& [call, time] : *file) {
                        double& mine = calls_[call];
                        mine = std::max(mine, time);
                    }
                }
                const std::string login = cluster_login(config_.receiver_call);
                const bool cluster_on = !login.empty() && !config_.clusters.empty();
                if (cluster_on)
                    feeds_.emplace_back([this] {
                        platform::name_this_thread("cluster");
                        cluster();
                    });
                // Runs in every owner, while the cluster thread needs both a login and a
                // configured cluster.
                feeds_.emplace_back([this] {
                    platform::name_this_thread("mqtt");
                    mqtt();
                });
                tell(std::string("Callsign check: this receiver runs the online feeds (") +
                     (cluster_on                 ? "DX cluster and PSK Reporter"
                      : config_.clusters.empty() ? "PSK Reporter; no DX cluster set"
                                                 : "PSK Reporter; no callsign set for the DX cluster") +
                     ")");
            }
        }
        if (runs_feeds_) {
            if (t >= next_write) {
                next_write = t + config_.write_every_s;
                // The file is written from a copy outside the lock, so the feeds and seen() do not
                // wait for the disk.
                CallTimes copy;
                {
                    std::lock_guard lock(map_mutex_);
                    for (auto it = calls_.begin(); it != calls_.end();)
                        it = now - it->second > 3600 ? calls_.erase(it) : std::next(it);
                    copy = calls_;
                }
                write_online_file(config_.online_file, copy, now);
            }
        } else if (t >= next_read) {
            auto time = modified(config_.online_file);
            // The time is taken before reading: if the file is replaced in between, the next check
            // sees a newer time and reads again.
            if (time && time != last_seen) {
                if (auto file = read_online_file(config_.online_file, now)) {
                    std::lock_guard lock(map_mutex_);
                    // Replaces the whole map, so calls that have left the file disappear here too.
                    calls_.swap(*file);
                    // Set only after a successful read, so a failed one is tried again.
                    last_seen = time;
                }
            }
            next_read = t + config_.read_every_s;
        }
        // At most a second per pass, and stop() ends it early.
        wait(std::min({config_.read_every_s, config_.write_every_s, config_.lock_retry_s, 1.0}));
    }
    // The feeds must end before the last write, so that their final spots are in it and no thread
    // outlives the loop.
    for (auto& feed : feeds_)
        if (feed.joinable()) feed.join();
    if (runs_feeds_) {
        CallTimes copy;
        {
            std::lock_guard lock(map_mutex_);
            copy = calls_;
        }
        write_online_file(config_.online_file, copy, config_.clock());
    }
}

}  // namespace callsign
