#include "platform/stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path stop_folder() {
    fs::path base = private_runtime_folder();
    if (base.empty()) return {};
    fs::path folder = base / "stop";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return is_private_folder(folder) ? folder : fs::path();
}

// Requests are "<event name>@<requester pid>-<n>".
bool names_request_for(const std::string& file, const std::string& event) {
    return file.size() > event.size() && file.compare(0, event.size(), event) == 0 &&
           file[event.size()] == '@';
}

// Requests left by requesters that died for targets that ended.
void sweep_stale(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        unsigned long pid = 0;
        if (std::sscanf(name.c_str(), "Morlith-stop-%lu-", &pid) != 1) continue;
        std::string event = stop_event_name(pid);
        if (event.empty() || !names_request_for(name, event)) fs::remove(entry.path(), ec);
    }
}

struct Request {
    fs::path file;
};

// The requests this program has open. One still open when the program ends (its wait for
// the target cut short) goes with it: the target saw it made, and no marker is left behind.
struct OpenRequests {
    std::mutex mutex;
    std::set<Request*> open;
};

OpenRequests& open_requests() {
    static auto* requests = new OpenRequests;  // never freed: a close after the sweep finds it
    return *requests;
}

struct SweepAtExit {
    ~SweepAtExit() {
        auto& requests = open_requests();
        std::lock_guard lock(requests.mutex);
        std::error_code ec;
        for (Request* r : requests.open) fs::remove(r->file, ec);
        requests.open.clear();
    }
};

}  // namespace

std::string stop_event_name(unsigned long pid) {
    unsigned long long start = 0;
    if (!process_start(pid, start)) return {};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", start);
    return "Morlith-stop-" + std::to_string(pid) + "-" + hex;
}

void* request_stop(unsigned long pid) {
    std::string event = stop_event_name(pid);
    if (event.empty()) return nullptr;
    fs::path folder = stop_folder();
    if (folder.empty()) return nullptr;
    sweep_stale(folder);
    static std::atomic<unsigned> counter{0};
    fs::path file = folder / (event + "@" + std::to_string(::getpid()) + "-" +
                              std::to_string(++counter));
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    ::close(fd);
    auto* request = new Request{file};
    auto& requests = open_requests();
    static SweepAtExit sweep;
    std::lock_guard lock(requests.mutex);
    requests.open.insert(request);
    return request;
}

void close_stop_request(void* request) {
    if (!request) return;
    auto* r = static_cast<Request*>(request);
    {
        auto& requests = open_requests();
        std::lock_guard lock(requests.mutex);
        requests.open.erase(r);
    }
    std::error_code ec;
    fs::remove(r->file, ec);
    delete r;
}

struct StopEvent::Impl {
    fs::path folder;
    std::string name;
    int notify = -1;
    int watch = -1;
    std::atomic<bool> set{false};
    std::mutex mutex;

    void scan() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (names_request_for(entry.path().filename().string(), name)) set = true;
    }

    // (Re)makes the folder and its watch, then looks: a request made meanwhile is seen.
    void rewatch() {
        if (notify >= 0 && watch >= 0) ::inotify_rm_watch(notify, watch);
        watch = -1;
        folder = stop_folder();
        if (folder.empty()) return;
        if (notify >= 0)
            watch = ::inotify_add_watch(notify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
        scan();
    }

    // A folder removed under us (a tmp cleaner, a user) is made again, so requests still land.
    void keep_folder() {
        if (folder.empty() || !is_private_folder(folder) || (notify >= 0 && watch < 0)) rewatch();
    }

    void drain() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(notify, buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) && ev->wd == watch) watch = -1;
                if (ev->mask & IN_Q_OVERFLOW) scan();
                if (ev->len && names_request_for(ev->name, name)) set = true;
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
};

StopEvent::StopEvent() : impl_(std::make_unique<Impl>()) {
    impl_->name = stop_event_name(static_cast<unsigned long>(::getpid()));
    impl_->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watch first, then look: a request made in between is seen either way.
    impl_->rewatch();
}

StopEvent::~StopEvent() {
    if (impl_->notify >= 0) ::close(impl_->notify);
}

bool StopEvent::is_set() {
    if (impl_->set) return true;
    std::lock_guard lock(impl_->mutex);
    if (impl_->notify >= 0) impl_->drain();
    impl_->keep_folder();
    if (impl_->notify < 0 && !impl_->folder.empty()) impl_->scan();
    return impl_->set;
}

bool StopEvent::wait(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (is_set()) return true;
        int ms = 100;
        if (limit.count() >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            ms = static_cast<int>(std::min<long long>(left, 100));
        }
        if (impl_->notify >= 0) {
            pollfd p{impl_->notify, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
}

int StopEvent::fd() const { return impl_->notify; }

}  // namespace platform
