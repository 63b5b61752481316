/*
 * Runs rtl_tcp as a child process for one dongle and hands back a connected socket only after
 * checking that the right process and the right dongle are behind it. start_local_server_once
 * picks the dongle from the USB listing, starts the program on a free port, connects, and compares
 * rtl_tcp's own device list with the dongle wanted. A reader thread gathers the program's output
 * the whole time, and both that comparison and the advice given on failure are drawn from this
 * text. Stopping is patient: a server that does not end in time is handed to a background thread
 * instead of being killed.
 */
#include "engine/radio/rtl_sdr/rtl_tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/radio/rtl_sdr/rtl_usb.hpp"
#include "platform/child.hpp"
#include "platform/program.hpp"
#include "platform/thread.hpp"

namespace {

using rtl_tcp_net::Clock;
using rtl_tcp_net::say;
constexpr std::size_t kept_bytes = 65536;
// A server line longer than this is cut: one printing without line ends must not grow us.
constexpr std::size_t line_cap = 1024;

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Servers left to finish on their own: one thread looks twice a second and lets each go
// (reaping it) as soon as it has ended, so none lingers as a zombie until we exit.
void park_server(std::unique_ptr<platform::Child> child) {
    static std::mutex lock;
    // Allocated once and never deleted, so the detached thread can still use it while the process
    // runs its static destructors.
    static auto* parked = new std::vector<std::unique_ptr<platform::Child>>;
    std::lock_guard guard(lock);
    // An empty list means that no reaper thread is at work: the thread returns only after seeing
    // the list empty under this lock. So there is at most one, and the next parked server starts a
    // new one.
    if (parked->empty()) {
        std::thread([] {
            platform::name_this_thread("rtl-reaper");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::lock_guard held(lock);
                std::erase_if(*parked, [](const std::unique_ptr<platform::Child>& c) { return c->exited(); });
                if (parked->empty()) return;
            }
        }).detach();
    }
    // Added while the lock is still held, so the new thread cannot find the list empty and leave
    // before this server is in it.
    parked->push_back(std::move(child));
}

}  // namespace

// State shared by the owner and the reader thread. output_lock guards kept, the two atomics need
// no lock, and child is read by both threads, so the reader must be joined before child is reset
// or moved away.
struct RtlTcpServer::Impl {
    std::unique_ptr<platform::Child> child;
    std::thread reader;
    mutable std::mutex output_lock;
    std::string kept;
    // Tells the reader to finish although the program is still running; set by stop just before it
    // joins the thread.
    std::atomic<bool> abandoned{false};
    std::atomic<unsigned long> pid{0};
    std::string line;  // the line in progress; the reader's alone

    void keep(const char* bytes, std::size_t count) {
        {
            std::lock_guard lock(output_lock);
            kept.append(bytes, count);
            // The oldest bytes go first: 65,000 held plus 4,096 new make 69,096, so the first
            // 3,560 are dropped.
            if (kept.size() > kept_bytes) kept.erase(0, kept.size() - kept_bytes);
        }
        for (std::size_t i = 0; i < count; ++i) {
            char c = bytes[i];
            // Carriage returns are left out so that lines ending in CR LF are echoed like the
            // others. The kept text above still has them, which is why listed_dongles strips one
            // from the end of a line.
            if (c == '\r') continue;
            if (c != '\n') {
                if (line.size() < line_cap) line += c;
                continue;
            }
            if (!line.empty()) say("rtl_tcp: " + line);
            line.clear();
        }
    }

    void read_output() {
        platform::name_this_thread("rtl-server");
        char buffer[4096];
        for (;;) {
            // The limited wait lets the loop look at abandoned and at the child's state even when
            // the program prints nothing. Zero ends the loop as the end of the output; a negative
            // result counts as nothing read yet.
            int n = child->read_some(buffer, sizeof buffer, 200);
            if (n > 0) {
                keep(buffer, static_cast<std::size_t>(n));
                if (abandoned) break;  // a program that keeps writing must not hold stop up
                continue;
            }
            if (n == 0) break;
            if (abandoned) break;
            // The program can have ended without the output reporting its end. What is still
            // waiting is then read with no wait, so that its last messages reach kept before the
            // thread finishes.
            if (!child->exited()) continue;
            while ((n = child->read_some(buffer, sizeof buffer, 0)) > 0) keep(buffer, static_cast<std::size_t>(n));
            break;
        }
    }
};

RtlTcpServer::RtlTcpServer(const std::string& program, const std::vector<std::string>& arguments)
    : impl_(std::make_unique<Impl>()) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::Child::Options options;
    // The input has to be a pipe of ours, because stop closes it as the first request to end.
    options.input = true;
    options.merge_errors = true;
    options.graceful_stop = true;
    options.low_priority = false;
    impl_->child = platform::Child::start(argv, options);
    impl_->pid = impl_->child->id();
    // Started last, since read_output uses child at once. The lambda holds this, which stays valid
    // because the class can be neither copied nor moved and stop joins the thread before impl_
    // goes away.
    impl_->reader = std::thread([this] { impl_->read_output(); });
}

RtlTcpServer::~RtlTcpServer() { stop(); }

bool RtlTcpServer::running() { return impl_->child && !impl_->child->exited(); }

// Returns a copy made under the lock, as the reader may be adding text at the same moment. It
// still works after stop, which leaves the kept text in place.
std::string RtlTcpServer::output() const {
    std::lock_guard lock(impl_->output_lock);
    return impl_->kept;
}

unsigned long RtlTcpServer::pid() const { return impl_->pid; }

// Asks in two steps and waits at most about 4 seconds: input closed at once, SIGTERM after 250 ms,
// with a look every 50 ms at whether the program has ended. The reader is joined on both ways out,
// so no thread is left using child.
void RtlTcpServer::stop() {
    Impl& d = *impl_;
    // Stopped before, as happens when the destructor follows an explicit call; child is already
    // gone.
    if (!d.child) {
        if (d.reader.joinable()) d.reader.join();
        return;
    }
    const auto start = Clock::now();
    d.child->close_stdin();
    // rtl_tcp builds that do not watch their input close the dongle on SIGTERM.
    bool asked = false;
    bool ended = false;
    while (!(ended = d.child->exited()) && Clock::now() - start < std::chrono::seconds(4)) {
        if (!asked && Clock::now() - start >= std::chrono::milliseconds(250)) {
            ::kill(static_cast<pid_t>(d.child->id()), SIGTERM);
            // The signal is sent once, not at each 50 ms turn.
            asked = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended) {
        // The join comes before the reset because the reader still calls child; it also makes sure
        // that the last output has been kept.
        if (d.reader.joinable()) d.reader.join();
        d.child.reset();
    } else {
        say("rtl_tcp has not closed the dongle within 4 seconds; it is left to finish on its own rather than ended, "
            "which could leave the dongle unusable");
        // Set before the join. Otherwise the reader would go on for as long as the program runs,
        // and the join would wait with it.
        d.abandoned = true;
        if (d.reader.joinable()) d.reader.join();
        // Neither ended nor waited for: parked, its pipes open, and reaped once it ends.
        park_server(std::move(d.child));
    }
    // With 0 here, listener_belongs_to answers false without looking anything up.
    d.pid = 0;
}

bool rtl_tcp_in_use(const std::string& output) {
    return contains(output, "usb_claim_interface error -6") || contains(output, "claimed by second instance") ||
           contains(output, "usb_open error -3");
}

// Goes from the particular to the general and returns the first match. The plain "usb_open error"
// test must stay below those with a number, since it matches their lines too and would hide the
// more exact advice.
std::string rtl_tcp_problem(const std::string& output) {
    if (rtl_tcp_in_use(output))
        return "The RTL-SDR is in use by another program. Close other SDR programs, then start again.";
    if (contains(output, "fix the device permissions"))
        return "Morlith may not open the RTL-SDR (USB permissions). Unplug it, plug it back in and start again.";
    if (contains(output, "usb_open error -12") || contains(output, "usb_open error -5"))
        return "The system has no driver Morlith can use on the RTL-SDR. Unplug it, plug it back in and start "
               "again; if it still fails, press Send diagnostics on the Logs tab.";
    if (contains(output, "Detaching kernel driver failed"))
        return "The RTL-SDR is held by the TV-tuner driver (dvb_usb_rtl28xxu), which could not be detached. Unplug "
               "it, plug it back in and start again.";
    if (contains(output, "No supported devices found") || contains(output, "No matching devices found"))
        return "The RTL-SDR is no longer plugged in. Plug it in and press Refresh receivers.";
    if (contains(output, "Failed to open rtlsdr device") || contains(output, "usb_open error"))
        return "The RTL-SDR could not be opened. Unplug it, plug it back in and start again.";
    if (contains(output, "rtl_tcp bind error")) return "rtl_tcp could not open its loopback port.";
    return "";
}

// Looks at the given path, then beside the program, then along the search path. A given path that
// is not a regular file throws rather than falling back, so a mistyped option does not quietly run
// another rtl_tcp.
std::string find_rtl_tcp(const std::string& option) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!option.empty()) {
        if (!fs::is_regular_file(option, ec))
            throw std::runtime_error("The RTL-SDR helper program " + option + " is not there (--rtl-tcp-program)");
        return fs::absolute(option).string();
    }
    auto folder = platform::program_directory();
    if (!folder.empty() && fs::is_regular_file(folder / "rtl_tcp", ec)) return (folder / "rtl_tcp").string();
    fs::path found;
    // A file system error during the search counts as not found, so the user gets the advice below
    // instead.
    try {
        found = platform::find_program("rtl_tcp");
    } catch (const fs::filesystem_error&) {
    }
    if (found.empty())
        throw std::runtime_error(
            "rtl_tcp, which runs RTL-SDR dongles, is missing from the Morlith folder and the search path. Install "
            "the rtl-sdr package.");
    return found.string();
}

unsigned short free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("Cannot open a loopback socket for rtl_tcp");
    // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
    // into the same structure. The socket is closed before returning, so the port is free but not
    // reserved, and start_local_server_once checks afterwards who listens on it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("Cannot find a free loopback port for rtl_tcp");
    return ntohs(address.sin_port);
}

namespace rtl_tcp_detail {

// Works in two steps: collects the inodes of the sockets listening on the port, then looks for one
// of them among the open files of the process. A process whose folder cannot be read gives false,
// so a doubtful listener is refused.
bool listener_belongs_to(unsigned long pid, unsigned short port) {
    if (pid == 0) return false;
    // Listening sockets on that port, by inode, from the kernel's socket tables.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            auto colon = local.rfind(':');
            // State 0A is a listening socket in the kernel's table. An inode of 0 names no socket
            // that a process could hold open.
            if (state != "0A" || colon == std::string::npos || inode == "0") continue;
            // The local field is address and port in hexadecimal: "0100007F:04D2" gives 04D2,
            // which is port 1234.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A socket's link reads "socket:[12345]": 14 characters, of which 8 come before the number
        // and 1 after, so 5 are taken. A link that cannot be read gives an empty text and is
        // passed over.
        if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// Reads the lines that follow a "Found ... device(s):" heading until one does not have the form of
// a list entry. For "  1:  A, B, C, SN: 77" the index is 1, the vendor "A", the product "B, C" and
// the serial "77".
std::vector<ListedDongle> listed_dongles(const std::string& output) {
    std::vector<ListedDongle> listed;
    std::istringstream in(output);
    std::string line;
    bool in_list = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Found ", 0) == 0 && contains(line, " device(s):")) {
            in_list = true;
            // A later heading starts afresh, so the result is the last list printed.
            listed.clear();
            continue;
        }
        if (!in_list) continue;
        auto colon = line.find(':');
        auto first = line.find_first_not_of(' ');
        // Searched from the end, so a product name that itself contains this text does not cut the
        // serial short.
        auto sn = line.rfind(", SN: ");
        // An index too long for an int is not one of rtl_tcp's lines either.
        if (colon == std::string::npos || first == std::string::npos || first >= colon || sn == std::string::npos ||
            line.find_first_not_of("0123456789", first) != colon || colon - first > 9) {
            in_list = false;
            continue;
        }
        ListedDongle d;
        // Cannot throw: the test above leaves one to nine digits, at most 999,999,999.
        d.index = std::stoi(line.substr(first, colon - first));
        std::string names = line.substr(colon + 1, sn - colon - 1);
        names.erase(0, names.find_first_not_of(' '));
        auto comma = names.find(", ");
        // Without a comma the whole text is the vendor and the product stays empty.
        d.vendor = comma == std::string::npos ? names : names.substr(0, comma);
        d.product = comma == std::string::npos ? "" : names.substr(comma + 2);
        d.serial = line.substr(sn + 6);
        listed.push_back(d);
    }
    return listed;
}

}  // namespace rtl_tcp_detail

namespace {

struct Chosen {
    rtl_usb::Dongle dongle;
    std::size_t listed = 0;  // dongles we listed
};

// A fact we do not know rules nothing out. If serial, product and manufacturer are all empty, each
// entry matches, so confirm_dongle then asks for more.
bool same_dongle(const rtl_tcp_detail::ListedDongle& l, const rtl_usb::Dongle& d) {
    return (d.serial.empty() || l.serial == d.serial) && (d.product.empty() || l.product == d.product) &&
           (d.manufacturer.empty() || l.vendor == d.manufacturer);
}

// What rtl_tcp said about the dongle it opened: confirmed, or a refusal, with another
// index to try when rtl_tcp lists the dongle under one.
struct Confirmation {
    bool confirmed = false;
    int other_index = -1;
    std::string refusal;
};

// Passes only if rtl_tcp's entry at the index we asked for fits the chosen dongle. Otherwise it
// refuses, and offers another index when the serial leads to exactly one entry.
Confirmation confirm_dongle(RtlTcpServer& server, const Chosen& chosen, int index) {
    // rtl_tcp names its device before it listens; the reader may lag a little behind.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::string output = server.output();
    // Waits for up to 2 seconds. If the words do not come, the output is judged as it stands.
    while (!contains(output, "Using device") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output = server.output();
    }
    const auto& d = chosen.dongle;
    const std::string head = "RTL-SDR " + d.id + ": ";
    auto listed = rtl_tcp_detail::listed_dongles(output);
    if (listed.empty())
        return {false, -1, head + "rtl_tcp did not say which dongle it opened, so it is not used."};
    // With nothing to compare but the index, the index is trusted only when rtl_tcp lists as many
    // dongles as we did; a different count could mean different numbering.
    const bool identified = !d.serial.empty() || !d.product.empty() || !d.manufacturer.empty();
    for (const auto& l : listed)
        if (l.index == index && same_dongle(l, d) && (identified || listed.size() == chosen.listed))
            return {true, -1, ""};
    int other = -1, matches = 0;
    if (!d.serial.empty())
        for (const auto& l : listed)
            if (same_dongle(l, d)) {
                // Two dongles with the same serial bring matches to 2, and then no other index is
                // offered, as either could be the wrong one.
                other = l.index;
                ++matches;
            }
    return {false, matches == 1 && other != index ? other : -1,
            head + "rtl_tcp counts the dongles differently and would open another one. Unplug the other RTL-SDR "
                   "dongles or press Refresh receivers, then start again."};
}

}  // namespace

// Returns with socket connected and the dongle confirmed, or throws. On a throw the server object
// is destroyed on the way out, which stops the program. DongleInUse is kept apart from other
// failures so that a caller can catch it by type.
std::unique_ptr<RtlTcpServer> start_local_server_once(const RtlTcpConfig& config, rtl_tcp_net::Socket& socket,
                                                      int rate, std::string& description) {
    std::string ignored;
    auto dongles = rtl_usb::list(config.rtl_library, ignored);
    const rtl_usb::Dongle* found = nullptr;
    for (const auto& d : dongles)
        if (d.id == config.serial || (!d.serial.empty() && d.serial == config.serial)) {
            found = &d;
            break;
        }
    if (!found)
        throw std::runtime_error("The RTL-SDR " + config.serial +
                                 " is not plugged in. Plug it in and press Refresh receivers.");
    Chosen chosen{*found, dongles.size()};
    const rtl_usb::Dongle& d = chosen.dongle;
    // Trouble that the USB listing already shows is reported before any program is started.
    if (std::string note = rtl_usb::problem_note(d); !note.empty()) {
        if (d.busy) throw DongleInUse(note);
        throw std::runtime_error(note);
    }
    description = rtl_usb::model(d);
    const std::string program = find_rtl_tcp(config.rtl_tcp_program);

    // Our own numbering comes first; rtl_tcp's is used only if confirm_dongle finds the dongle
    // under another number.
    int index = d.index;
    for (int attempt = 0;; ++attempt) {
        const unsigned short port = free_loopback_port();
        say(description + " " + d.id + " (USB " + (d.location.empty() ? "?" : d.location) + "): starting " + program +
            " -a 127.0.0.1 -p " + std::to_string(port) + " -d " + std::to_string(index) + " -s " +
            std::to_string(rate));
        auto server = std::make_unique<RtlTcpServer>(
            program, std::vector<std::string>{"-a", "127.0.0.1", "-p", std::to_string(port), "-d",
                                              std::to_string(index), "-s", std::to_string(rate)});

        const auto answer_deadline = Clock::now() + std::chrono::seconds(20);
        bool connected = false;
        for (;;) {
            // Each connection gets 3 seconds, but never past the 20 allowed for the whole start:
            // one begun after 18.5 seconds has 1.5.
            auto attempt_deadline = std::min(Clock::now() + std::chrono::seconds(3), answer_deadline);
            bool ok = false;
            try {
                ok = rtl_tcp_net::try_connect(socket, "127.0.0.1", port, attempt_deadline);
            } catch (const std::runtime_error&) {
                ok = false;
            }
            // Another program may have taken the port first: stream only from our own child.
            if (ok && !rtl_tcp_detail::listener_belongs_to(server->pid(), port)) {
                socket.reset();
                ok = false;
            }
            if (ok) {
                connected = true;
                break;
            }
            // Checked after each failed connection, so a server that has already ended is not
            // waited for any longer.
            if (!server->running() || Clock::now() >= answer_deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        if (connected) {
            Confirmation c = confirm_dongle(*server, chosen, index);
            if (c.confirmed) return server;
            socket.reset();
            server->stop();
            // Only the first attempt may be repeated under another number, so two listings that
            // keep disagreeing cannot restart the server for ever.
            if (c.other_index >= 0 && attempt == 0) {
                say("RTL-SDR " + d.id + ": rtl_tcp numbers it " + std::to_string(c.other_index) + ", not " +
                    std::to_string(index) + "; starting it again with that number");
                index = c.other_index;
                continue;
            }
            throw std::runtime_error(c.refusal);
        }

        // Asked before stop, after which running is false in any case; it decides between the two
        // general messages below.
        const bool still_running = server->running();
        server->stop();
        // Read after stop, which has joined the reader, so the program's last words are included.
        const std::string output = server->output();
        std::string problem = rtl_tcp_problem(output);
        if (problem.empty())
            problem = still_running ? "rtl_tcp did not answer within 20 seconds."
                                    : "rtl_tcp stopped before it was ready; the log has its messages.";
        const std::string message = "RTL-SDR " + d.id + ": " + problem;
        if (rtl_tcp_in_use(output)) throw DongleInUse(message);
        throw std::runtime_error(message);
    }
}
