/*
 * Asks the system about the Vellix service and changes it through separate programs. Changes that
 * need an administrator go through elevated(), which starts a child and returns at once; a child
 * watch on the GLib main loop later gives the result, and the public callers then read the system
 * again before they report success. Queries look at files, sockets and network interfaces
 * directly. The elevation limit and the broker path are the module's only settings, and they have
 * to be set before the call they should affect.
 */
#include "vellix/settings/desktop.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/places.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace vellix::desktop {
namespace fs = std::filesystem;

namespace {

// Read when a run begins, so a later change leaves a run under way with its old limit.
int elevation_limit_seconds = 120;
std::string broker_program;


// Needs at least one argument, since args[0] is the program. Gives the child's pid or -1; the
// caller has to reap the child.
pid_t spawn(const std::vector<std::string>& args) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The new session makes the child leader of a process group whose id is its pid, which the
    // time limit in elevated() relies on. Blocked and ignored signals would otherwise pass to the
    // child, so its mask is emptied and its handlers are set to default.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The pointers refer to the strings in args, which outlive the spawn call; the closing null
    // marks the end of the array.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A bare name such as "pkexec" is searched for on PATH, while a name with a slash is taken as
    // a path.
    int rc = args[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                 : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Runs the service program through the elevation command; `done` gets whether it ran and
// succeeded, later, on the main loop, which runs no loop of its own meanwhile. A child still
// running at the limit is ended with its session.
void elevated(const std::string& verb, const std::string& value, std::function<void(bool)> done) {
    const char* chosen = std::getenv("VELLIX_ELEVATE");
    // A variable that is set but empty counts as unset.
    std::string command = chosen && *chosen ? chosen : "pkexec";
    std::string program = (platform::program_directory() / "vellix").string();
    pid_t pid = spawn({command, program, verb, value});
    if (pid < 0) {
        // Even a failed start is answered from the main loop, so done never runs before elevated()
        // has returned. The heap copy of done is deleted by the source's destroy function.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer d) -> gboolean {
                auto* held = static_cast<std::function<void(bool)>*>(d);
                if (*held) (*held)(false);
                return G_SOURCE_REMOVE;
            },
            new std::function<void(bool)>(std::move(done)),
            +[](gpointer d) { delete static_cast<std::function<void(bool)>*>(d); });
        return;
    }
    // Shared by the time limit and the child watch; the watch frees it, as it runs last.
    struct Run {
        pid_t pid;
        guint limit = 0;
        std::function<void(bool)> done;
    };
    auto* run = new Run{pid, 0, std::move(done)};
    run->limit = g_timeout_add_seconds(
        static_cast<guint>(elevation_limit_seconds),
        +[](gpointer d) -> gboolean {
            auto* r = static_cast<Run*>(d);
            // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep the watch
            // from removing it a second time. The negative pid reaches the whole process group.
            // The record stays alive for the watch, which fires once the child is dead.
            r->limit = 0;
            ::kill(-r->pid, SIGKILL);
            ::kill(r->pid, SIGKILL);
            return G_SOURCE_REMOVE;
        },
        run);
    g_child_watch_add(pid, +[](GPid, gint status, gpointer d) {
        std::unique_ptr<Run> r(static_cast<Run*>(d));
        // A limit still pending would later use the freed record.
        if (r->limit) g_source_remove(r->limit);
        // A child ended by a signal has not exited normally, so a run cut off at the limit counts
        // as failed.
        bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r->done) r->done(ran);
    }, run);
}

// Drops a carriage return or blanks at the line's end, so "1000\r" becomes "1000" and compares
// equal to own_account().
std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.pop_back();
    return text;
}

// The owner record's two lines; both empty when there is no record.
std::pair<std::string, std::string> owner_record() {
    std::ifstream in(platform::web_sdr_owner_file());
    std::string id, name;
    std::getline(in, id);
    std::getline(in, name);
    return {trim_end(id), trim_end(name)};
}

}  // namespace

std::string settings_socket() { return platform::os::settings_socket(); }

int socket_timeouts(int socket, int seconds) {
    timeval t{};
    t.tv_sec = seconds;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::string first_private(const std::vector<Interface>& interfaces) {
    for (const auto& i : interfaces) {
        if (!i.up || i.loopback) continue;
        unsigned a = i.address;
        if ((a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u)) {
            in_addr address{htonl(a)};
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &address, text, sizeof text);
            return text;
        }
    }
    return "";
}

std::string lan_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::vector<Interface> found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so null is tested before the family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        Interface one;
        one.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        one.loopback = i->ifa_flags & IFF_LOOPBACK;
        // Converted to host order, because the prefix shifts in first_private expect the first
        // octet in the top bits.
        one.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        found.push_back(one);
    }
    ::freeifaddrs(list);
    return first_private(found);
}

bool service_missing(const std::string& socket_path) {
    if (socket_path.empty()) return true;
    std::string standard;
    // If the lookup throws, standard stays empty; socket_path is not empty here, so the plain file
    // test is used.
    try {
        standard = settings_socket();
    } catch (...) {
    }
    if (socket_path != standard) {
        struct stat st{};
        return ::stat(socket_path.c_str(), &st) != 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path would leave no room for the closing zero, which the zeroed
    // structure otherwise supplies.
    if (socket_path.size() >= sizeof address.sun_path) return true;
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // A socket file can outlast its service, so only an accepted connection shows that something
    // is listening. It is closed at once and nothing is sent.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return !connected;
}

// True means the program was started, not that it is ready or still running.
bool start_broker() {
    pid_t pid = spawn({broker_program.empty() ? (platform::program_directory() / "vellix-broker").string()
                                              : broker_program});
    if (pid < 0) return false;
    // Reaped on the main loop so it never lingers as a zombie while this program runs.
    g_child_watch_add(pid, +[](GPid, gint, gpointer) {}, nullptr);
    return true;
}

std::string own_account() { return std::to_string(::getuid()); }

void set_elevation_limit(int seconds) { elevation_limit_seconds = seconds; }

void set_broker_program(const std::string& path) { broker_program = path; }

void become_owner(std::function<void(bool)> done) {
    const std::string me = own_account();
    // A clean exit is not enough: the record has to name this account as well. The id is captured
    // by value because the callback runs after this function has returned.
    elevated("--set-owner", me, [me, done](bool ran) { done(ran && owner_record().first == me); });
}

// The marker's existence is the whole answer; its content is not read.
bool stay_on_air() {
    struct stat st{};
    return ::stat(platform::stay_on_air_marker().c_str(), &st) == 0;
}

void set_stay_on_air(bool on, std::function<void(bool)> done) {
    // If "off" was asked for and the command succeeded but the marker is still there, done gets
    // false.
    elevated("--stay-on-air", on ? "on" : "off", [on, done](bool ran) { done(ran && stay_on_air() == on); });
}

// Prefers the recorded name, then the account name looked up from the id, then the id itself.
std::string owner_name() {
    auto [id, name] = owner_record();
    if (!name.empty()) return name;
    if (id.empty()) return "";
    char* end = nullptr;
    unsigned long uid = std::strtoul(id.c_str(), &end, 10);
    // The whole text has to be a number: "1000" is looked up, while "10x" stops at "x" and is
    // returned as it stands.
    if (end && *end == 0) {
        if (passwd* pw = ::getpwuid(static_cast<uid_t>(uid))) return pw->pw_name;
    }
    return id;
}

}  // namespace vellix::desktop
