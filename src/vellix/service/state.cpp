/*
 * Builds and tears down the object the service's parts share, and runs the accept loop for local
 * sockets. The loop takes its poll timeout from the refusal log, so a pending count line is
 * written on time even when nobody connects. The descriptor helpers read or raise the process's
 * own limit and count what it has open.
 */
#include "vellix/service/state.hpp"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/thread.hpp"
#include "vellix/service/rtc_peer.hpp"

#include "vellix/common/text.hpp"
#include "vellix/common/version.hpp"

namespace vellix {

double Clock::now() const {
    {
        std::lock_guard hold(lock_);
        // The source runs with the lock held, so it must not call `now` or `set` on this clock.
        if (source_) return source_();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Clock::set(std::function<double()> source) {
    std::lock_guard hold(lock_);
    source_ = std::move(source);
}

Service::Service(Budgets budgets)
    : budget(std::move(budgets)),
      make_peer(peer::make_rtc), broker(*this), teller([this] { tell_all(*this, station_message(*this, "station", true)); }) {
    settings.changed = [this](bool identity, bool) {
        reach_settings_changed(*this);
        if (identity) relay_settings_changed(*this);
    };
    // The pool has one thread, so this first task is certain to name the thread that does the
    // later work.
    boost::asio::post(handshakes, [] { platform::name_this_thread("handshakes"); });
}

// The teller's callback uses this object, so it stops before anything else goes. File reads
// already queued are finished; handshake work not yet begun is dropped.
Service::~Service() {
    teller.stop();
    file_readers.join();
    handshakes.stop();
    handshakes.join();
}

std::string RefusalLog::refused(const std::string& who, double now) {
    last_who_ = who;
    // With a count pending even a late refusal is only counted, so `due` reports it. Told at 100
    // s, a refusal at 130 s is counted; `due` at 160 s reports 1 and starts a new minute, so one
    // at 170 s is counted again.
    if (count_ == 0 && (told_ < 0 || now - told_ >= every)) {
        told_ = now;
        return "refused a local connection from " + who;
    }
    ++count_;
    return "";
}

std::string RefusalLog::due(double now) {
    if (count_ == 0 || now - told_ < every) return "";
    std::string line = "refused " + std::to_string(count_) + " more local connection" + (count_ == 1 ? "" : "s") +
                       " in the last minute (the last from " + last_who_ + ")";
    count_ = 0;
    told_ = now;
    return line;
}

double RefusalLog::wait(double now) const { return count_ == 0 ? -1 : std::max(0.0, told_ + every - now); }

void accept_trusted(int listening, const std::function<void(int)>& take, std::stop_token stop) {
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    // The stop is looked for at least this often.
    constexpr double stop_check_seconds = 0.5;
    RefusalLog refusals;
    while (!stop.stop_requested()) {
        double wait = refusals.wait(now());
        if (wait < 0 || wait > stop_check_seconds) wait = stop_check_seconds;
        pollfd p{listening, POLLIN, 0};
        // Rounded up: 0.4 ms left polls for 1 ms, where 0 would spin until the line is due.
        int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
        if (std::string line = refusals.due(now()); !line.empty()) say(line);
        if (ready <= 0) continue;
        int fd = platform::os::accept_socket(listening);
        if (fd < 0) {
            // The connection may still be waiting, and `poll` would then return at once and keep
            // the loop spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (std::string who = platform::os::untrusted_peer(fd); !who.empty()) {
            platform::os::close_socket(fd);
            if (std::string line = refusals.refused(who, now()); !line.empty()) say(line);
            continue;
        }
        try {
            take(fd);
        } catch (const std::exception& e) {
            say(std::string("a local connection could not be served: ") + e.what());  // the socket stays served
        }
    }
    platform::os::close_socket(listening);
}

int descriptor_limit() {
    rlimit limit{};
    // Unknown or unlimited counts as 1048576, also the cap below, so the result fits an int.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

int descriptors_open() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        // With three descriptors open the listing shows four. If the directory can't be opened,
        // the result is 0.
        --n;  // the listing's own
    }
    return n;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string software_text() { return std::string("Vellix ") + version + " · Morlith " + spotter_version; }

}  // namespace vellix
