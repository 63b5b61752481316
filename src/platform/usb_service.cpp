#include "platform/usb_service.hpp"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/installed.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"

namespace platform::usb_service {
namespace fs = std::filesystem;
using platform::os::error_text;

namespace {

fs::path absolute_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return {};
    return fs::path(v);
}

std::string service_name(const std::string& product) { return product + "USB"; }

fs::path pid_file(const std::string& product) { return service_folder() / (service_name(product) + ".pid"); }

// "<pid> <start>" of a process that still runs with that start time.
bool running_process_in(const fs::path& file) {
    std::ifstream in(file);
    unsigned long pid = 0;
    unsigned long long start = 0, now = 0;
    if (!(in >> pid >> start) || pid == 0) return false;
    return platform::process_start(pid, now) && now == start;
}

// Milliseconds since boot, the tick of request names.
unsigned long long tick_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first line of an open file (at most 4096 bytes read), trailing CRs and spaces gone.
std::string first_line(int fd) {
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// An answer this user can believe: a plain file of its own that nobody else could
// have written, read without following a link. Empty `line` and false otherwise.
bool read_own_answer(const fs::path& file, std::string& line) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
               (st.st_mode & 077) == 0;
    if (own) line = first_line(fd);
    ::close(fd);
    return own;
}

// systemd reads this unit folder and runs here.
bool systemd_runs_units() {
    return std::getenv("SYSTEMD_UNIT_PATH") == nullptr && ::access("/run/systemd/system", F_OK) == 0;
}

bool systemctl(const std::vector<std::string>& args, std::string& why) {
    std::vector<std::string> argv{"systemctl", "--no-ask-password"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (platform::find_program("systemctl").empty()) {
        why = "systemctl is not installed";
        return false;
    }
    try {
        ChildOptions options;
        options.merge_errors = true;
        auto run = platform::run_captured(argv, options, 60, nullptr, 1 << 16);
        if (run.exit_code == 0) return true;
        std::string output = run.output.substr(0, run.output.find('\n'));
        why = "systemctl " + args.front() + " exit code " + std::to_string(run.exit_code) +
              (output.empty() ? "" : ": " + output);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

// One argument of a unit's ExecStart line, quoted; '%' and '$' would be expanded.
std::string unit_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

std::string command_line(const std::string& product, const fs::path& log) {
    return unit_argument(platform::installed::program(platform::installed::engine_program).string()) + " --usb-service " +
           unit_argument(product) + " " + unit_argument(log.string());
}

}  // namespace

fs::path service_folder() {
    fs::path base = absolute_variable("PROGRAMDATA");
    return (base.empty() ? fs::path("/var/lib") : base) / "Quandrel";
}

fs::path replug_folder() { return service_folder() / "usb-replug"; }

fs::path firmware_lock() { return service_folder() / "morlith-usb-firmware.lock"; }

gid_t engine_group() {
    if (const group* g = ::getgrnam("plugdev")) return g->gr_gid;
    return ::getegid();
}

std::string prepare_firmware_lock(const fs::path& file, gid_t group) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return "firmware lock " + file.string() + " could not be made (" + error_text(errno) + ")\n";
    struct stat st {};
    std::string line;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        line = "firmware lock " + file.string() + " is refused: it is not a file of this service; remove it\n";
    else if ((st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) || ::fchmod(fd, 0660) != 0)
        line = "firmware lock " + file.string() + " could not be given to group " + std::to_string(group) + " (" +
               error_text(errno) + ")\n";
    else
        line = "firmware lock " + file.string() + " is open to the engines of group " + std::to_string(group) + "\n";
    ::close(fd);
    return line;
}

fs::path running_lock(const std::string& product) { return service_folder() / (service_name(product) + ".lock"); }

fs::path unit_folder() {
    const char* path = std::getenv("SYSTEMD_UNIT_PATH");
    if (path && *path) {
        std::string first(path);
        first = first.substr(0, first.find(':'));
        if (!first.empty() && first[0] == '/') return first;
    }
    return "/etc/systemd/system";
}

fs::path unit_file(const std::string& product) { return unit_folder() / (service_name(product) + ".service"); }

std::string state() {
    std::string answer = "absent";
    for (const char* product : products) {
        if (running_process_in(pid_file(product))) return "running";
        std::error_code ec;
        if (fs::exists(unit_file(product), ec)) answer = "stopped";
    }
    return answer;
}

bool replug(const std::string& instance_id, double timeout_s, std::string& message) {
    if (state() != "running") {
        message = "the USB service is not running";
        return false;
    }
    const fs::path folder = replug_folder();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        message = "the USB service has not opened its request folder (reinstall Morlith or restart the computer)";
        return false;
    }
    const std::string stem = std::to_string(::getpid()) + "-" + std::to_string(tick_ms());
    const fs::path part = folder / (stem + ".part"), request = folder / (stem + ".request"),
                   answer = folder / (stem + ".done");
    // Written aside and moved in whole, so the service never reads half a request; the
    // move fails when someone placed a file of that name first. A link and an unlink would
    // show the service, between the two, a request with two links, which it refuses.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (fd >= 0) {
        std::string text = instance_id + "\n";
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        error = errno;
        ::close(fd);
        if (written && ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, request.c_str(), RENAME_NOREPLACE) != 0) {
            error = errno;
            written = false;
        }
        ::unlink(part.c_str());
        if (!written) fd = -1;
    }
    if (fd < 0) {
        message = "the request could not be written to " + folder.string() + " (" + error_text(error) + ")";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<long long>(timeout_s * 1e9));
    for (;;) {
        struct stat st {};
        if (::lstat(answer.c_str(), &st) == 0) {
            sleep_ms(100);
            std::string line;
            // Another user's file under the answer's name is no answer; the service
            // replaces it with its own.
            if (read_own_answer(answer, line)) {
                ::unlink(answer.c_str());
                if (line.rfind("OK ", 0) == 0) {
                    message = line.substr(3);
                    return true;
                }
                message = line.rfind("FAILED ", 0) == 0 ? line.substr(7) : line;
                return false;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::unlink(request.c_str());
            message = "the USB service did not answer within " + std::to_string(static_cast<long long>(timeout_s)) +
                      " s";
            return false;
        }
        sleep_ms(200);
    }
}

std::string open_to_others(const fs::path& folder, bool sticky_ok) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return folder.string() + " belongs to another user";
    if ((st.st_mode & 022) != 0 && !(sticky_ok && (st.st_mode & S_ISVTX)))
        return "other users can write in " + folder.string();
    return "";
}

namespace {

// False, with the message, when there is no unit folder to work in.
bool unit_folder_exists(const std::string& name, const char* failed, std::string& message) {
    std::error_code ec;
    if (fs::is_directory(unit_folder(), ec)) return true;
    message = "The " + name + " service could not be " + failed + " (there is no systemd unit folder " +
              unit_folder().string() + ").\n";
    return false;
}

}  // namespace

int install(const std::string& product, const fs::path& log, std::string& message) {
    const std::string name = service_name(product);
    const fs::path folder = unit_folder(), file = unit_file(product);
    std::error_code ec;
    if (!unit_folder_exists(name, "created", message)) return 1;
    fs::create_directories(fs::absolute(log, ec).parent_path(), ec);
    for (const fs::path& place : {platform::program_directory(), fs::absolute(log, ec).parent_path()}) {
        std::string why = open_to_others(place);
        if (!why.empty()) {
            message = "The " + name + " service could not be created (" + why + ").\n";
            return 1;
        }
    }
    const std::string command = command_line(product, fs::absolute(log, ec));
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << product << " USB receivers\n"
         << "Documentation=man:morlith(1)\n\n"
         << "[Service]\n# Detaches the DVB-T driver from RTL-SDR dongles when they are plugged in, so " << product
         << " can use them, and replugs RX-888s on request.\n"
         << "Type=notify\nExecStart=" << command << "\nRestart=on-failure\nRestartSec=5\n\n"
         << "[Install]\nWantedBy=multi-user.target\n";
    fs::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << unit.str();
        out.close();
        if (!out || (fs::rename(part, file, ec), ec)) {
            fs::remove(part, ec);
            message = "The " + name + " service could not be created (" + file.string() + " could not be written).\n";
            return 1;
        }
    }
    std::string why;
    if (!systemd_runs_units()) {
        message = "The " + name + " service is installed but did not start (systemd does not run the units of " +
                  folder.string() + ").\n";
        return 1;
    }
    if (!systemctl({"daemon-reload"}, why) || !systemctl({"enable", name + ".service"}, why) ||
        !systemctl({"restart", name + ".service"}, why)) {
        message = "The " + name + " service is installed but did not start (" + why + ").\n";
        return 1;
    }
    for (int i = 0; i < 150 && !running_process_in(pid_file(product)); ++i) sleep_ms(100);
    if (running_process_in(pid_file(product))) {
        message = "The " + name + " service is running: " + command + "\n";
        return 0;
    }
    message = "The " + name + " service did not reach the running state: " + command + "\n";
    return 1;
}

int remove(const std::string& product, std::string& message) {
    const std::string name = service_name(product);
    const fs::path file = unit_file(product);
    std::error_code ec;
    if (!unit_folder_exists(name, "removed", message)) return 1;
    if (!fs::exists(file, ec)) {
        message = "No " + name + " service.\n";
        return 0;
    }
    std::string why;
    if (systemd_runs_units() && !systemctl({"disable", "--now", name + ".service"}, why)) {
        message = "The " + name + " service could not be removed (" + why + ").\n";
        return 1;
    }
    if (!fs::remove(file, ec) && ec) {
        message = "The " + name + " service could not be removed (" + ec.message() + ").\n";
        return 1;
    }
    if (systemd_runs_units()) systemctl({"daemon-reload"}, why);
    message = "The " + name + " service is removed.\n";
    return 0;
}

void Log::line(const std::string& text) const {
    if (file_.empty() || text.empty()) return;
    try {
        std::error_code ec;
        fs::create_directories(file_.parent_path(), ec);
        struct stat st {};
        if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0x100000) {
            fs::path old = file_;
            old += ".old";
            fs::rename(file_, old, ec);
        }
        int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) return;
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::string out;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty()) out += std::string(stamp) + " " + l + "\n";
        if (!out.empty()) (void)!::write(fd, out.data(), out.size());
        ::close(fd);
    } catch (...) {
        // The service goes on without its log.
    }
}

FileLock::FileLock(const fs::path& file, std::chrono::milliseconds wait) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) {
        error_ = "the lock " + file.string() + " could not be opened (" + error_text(errno) + ")";
        return;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = "the lock " + file.string() + " could not be taken (" + error_text(errno) + ")";
            return;
        }
        if (std::chrono::steady_clock::now() >= until) {
            error_ = "another process holds the lock " + file.string();
            return;
        }
        sleep_ms(50);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

RequestFolder::RequestFolder(fs::path folder) : folder_(std::move(folder)) {}

RequestFolder::~RequestFolder() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

std::string RequestFolder::prepare() {
    std::error_code ec;
    fs::create_directories(folder_.parent_path(), ec);
    std::string why = open_to_others(folder_.parent_path());
    if (!why.empty()) return "replug folder " + folder_.string() + " is refused: " + why + "\n";
    if (::mkdir(folder_.c_str(), 0700) == 0) {
        // Every user may leave a request; only the owner of a file may remove it, and
        // nobody but the service can list what the others asked.
        if (::chmod(folder_.c_str(), 01733) != 0)
            return "replug folder " + folder_.string() + " could not be made (" + error_text(errno) + ")\n";
    } else if (errno != EEXIST) {
        return "replug folder " + folder_.string() + " could not be made (" + error_text(errno) + ")\n";
    }
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 01733)
        return "replug folder " + folder_.string() +
               " is refused: it is not a folder of this service with the rights 1733; remove it and restart the "
               "service\n";
    usable_ = true;
    std::string lines = "replug requests are taken in " + folder_.string() + "\n";
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0 || ::inotify_add_watch(watch_fd_, folder_.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
        lines += "replug requests are looked for every pass (the folder cannot be watched: " + error_text(errno) + ")\n";
        if (watch_fd_ >= 0) ::close(watch_fd_);
        watch_fd_ = -1;
    }
    return lines;
}

bool RequestFolder::drain() {
    if (watch_fd_ < 0) return false;
    bool request = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch_fd_, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            std::string name = event->len ? std::string(event->name) : std::string();
            request = request || (name.size() > 8 && name.compare(name.size() - 8, 8, ".request") == 0);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return request;
}

std::vector<Request> RequestFolder::pending() const {
    std::vector<Request> requests;
    if (!usable_) return requests;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return requests;
    const int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".request") != 0) continue;
        Request r;
        r.name = name;
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                r.plain = true;
                r.uid = st.st_uid;
                r.gid = st.st_gid;
                r.line = first_line(fd);
            }
            ::close(fd);
        }
        requests.push_back(std::move(r));
    }
    ::closedir(dir);
    return requests;
}

bool RequestFolder::answer(const Request& request, const std::string& text) const {
    std::string name = request.name.substr(0, request.name.size() - 8) + ".done";
    int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    // Whatever stands under the answer's name was not written by this service.
    ::unlinkat(dfd, name.c_str(), 0);
    int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    bool ok = fd >= 0;
    if (ok && request.uid != ::geteuid() && ::fchown(fd, request.uid, request.gid) != 0) ok = false;
    if (ok) ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (fd >= 0 && !ok) ::unlinkat(dfd, name.c_str(), 0);
    ::close(dfd);
    return ok;
}

void RequestFolder::remove(const Request& request) const {
    ::unlink((folder_ / request.name).c_str());
}

void RequestFolder::clean_up() const {
    if (!usable_) return;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return;
    const int dfd = ::dirfd(dir);
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> old;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_mtime < now - 600) old.push_back(entry->d_name);
    }
    for (const auto& name : old) ::unlinkat(dfd, name.c_str(), 0);
    ::closedir(dir);
}

Arrivals::Arrivals(const fs::path& devices_folder) {
    if (!devices_folder.empty()) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, devices_folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) return;
        error_ = error_text(errno);
    } else {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            netlink_ = true;
            return;
        }
        error_ = error_text(errno);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Arrivals::~Arrivals() {
    if (fd_ >= 0) ::close(fd_);
}

bool Arrivals::drain() {
    if (fd_ < 0) return false;
    bool added = false;
    char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        ssize_t n = netlink_ ? ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size)
                             : ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        if (!netlink_) {
            added = true;
            continue;
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks here
        bool add = false, usb = false, device = false;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::string field(buffer + at, strnlen(buffer + at, static_cast<std::size_t>(n) - at));
            add = add || field == "ACTION=add";
            usb = usb || field == "SUBSYSTEM=usb";
            device = device || field == "DEVTYPE=usb_device";
            at += field.size() + 1;
        }
        added = added || (add && usb && device);
    }
    return added;
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace platform::usb_service
