// The broker program and its side of the link: start-up, stop, the link thread with its
// back-off and grace period, and the two senders every other part writes through.
#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>

#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"
#include "platform/service.hpp"
#include "platform/thread.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/link.hpp"
#include "vellix/common/text.hpp"
#include "vellix/common/version.hpp"

namespace vellix::broker {

namespace {

// Six base-36 digits, lowest first: 37 gives "110000". They become part of every channel id, which
// keeps this run's channels and sockets apart from those of an earlier run.
std::string new_lifetime() {
    std::uint32_t n = std::random_device{}() ^ static_cast<std::uint32_t>(::getpid());
    std::string out;
    for (int i = 0; i < 6; ++i, n /= 36) out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    return out;
}

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The one frame writer over the link, under the broker's link lock.
void send_frame(int fd, const std::optional<std::string>& bytes) {
    // Without a link the message is dropped, not kept for later; introduce reports the station
    // afresh on the next link.
    if (fd < 0) return;
    // A message that yielded no frame gives up the whole link instead of being skipped.
    if (!bytes) {
        give_up_link(fd);
        return;
    }
    write_frame(fd, *bytes);
}

}  // namespace

// Only the helpers are made here. The loops wait for start, because run fills in the paths and the
// link's address after construction.
Broker::Broker()
    : lifetime(new_lifetime()),
      opus(Opus::bind(platform::os::opus_library())),
      listener_pool_(new_listener_pool()),
      rows_(new_row_scheduler(*this)),
      capture_(new_capture_threads(*this)) {}

// Does nothing more if run has already stopped the broker.
Broker::~Broker() { stop(); }

// Sleeps until the time is up or a stop is requested. Nothing notifies the local condition and its
// predicate stays false, so no other event ends the wait. Returns false once a stop is requested,
// which lets loops use it as their condition.
bool Broker::nap(const std::stop_token& stop, double seconds) {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock hold(m);
    never.wait_for(hold, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
}

void Broker::send_text(const json::object& message) {
    // Framed before the lock is taken, so that other senders wait only for the write. The lock
    // keeps frames from different threads from mixing on the socket.
    auto bytes = text_frame(message);
    std::lock_guard lock(link_lock_);
    send_frame(link_fd_, bytes);
}

void Broker::send_binary(std::uint8_t kind, int listener, std::string_view data) {
    // The frame carries 16 bits of the listener number; handle admits only 1 to 65535, so none is
    // altered.
    auto bytes = data_frame(kind, static_cast<unsigned>(listener) & 0xffff, data);
    std::lock_guard lock(link_lock_);
    send_frame(link_fd_, bytes);
}

// Takes bytes that are framed already, possibly several frames, and writes them under one hold of
// the lock.
void Broker::send_frames(std::string_view frames) {
    if (frames.empty()) return;
    std::lock_guard lock(link_lock_);
    if (link_fd_ >= 0) write_frame(link_fd_, frames);
}

// Tells only how things stood at the call; the link can go before the caller acts on it.
bool Broker::linked() {
    std::lock_guard lock(link_lock_);
    return link_fd_ >= 0;
}

void Broker::set_link(int socket) {
    // Once set_link(-1) returns, no sender is still writing to the old socket, which is why it is
    // called before the socket is closed.
    std::lock_guard lock(link_lock_);
    link_fd_ = socket;
}

std::string Broker::legacy_settings_file() {
    return (std::filesystem::path(paths.roaming_data) / platform::web_sdr_folder_name / "vellix.json").string();
}

// Opens each new link: the greeting, the old settings if their file is still there, then the
// station's state. The import repeats on every link until an "imported" message has the file
// renamed.
void Broker::introduce() {
    send_text({{"t", "hello"}, {"version", version}});
    const std::string legacy = legacy_settings_file();
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(legacy, error))) {
        try {
            // A file that cannot be read or parsed is passed over, and the station report still
            // goes out.
            json::value settings = json::parse(read_file(legacy));
            send_text({{"t", "import"}, {"settings", settings}});
        } catch (const std::exception&) {
        }
    }
    notify_station();
}

// Reads and dispatches until the link fails.
void Broker::read_link(int socket) {
    FrameReader reader;
    std::uint8_t type = 0;
    std::string payload;
    // Waiting in poll for input, not in the read: a read that waits is also woken each time
    // the service takes some of the audio the broker sends over the same socket.
    auto input = [&] {
        pollfd wait{socket, POLLIN, 0};
        // A frame already buffered must skip the poll, which would otherwise wait for new bytes
        // while a whole message lies ready. An interrupted poll is repeated; other failures are
        // left for the read to find.
        while (!reader.holds_frame() && ::poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        return true;
    };
    while (input() && reader.read(socket, type, payload)) {
        // Frames of other types are read and dropped, as is text that is not a JSON object;
        // neither ends the link.
        if (type != frame_text) continue;
        json::value value;
        try {
            value = json::parse(payload);
        } catch (const std::exception&) {
            continue;
        }
        if (!value.is_object()) continue;
        handle(value.as_object());
    }
}

// Acts as if the service had sent an empty list: the length differs from any running set, so
// apply_receivers stops every engine.
void Broker::give_up_receivers() {
    {
        std::lock_guard lock(config_lock);
        configured = json::array();
    }
    apply_receivers();
    say("the Vellix service is stopped: the receivers it shared are stopped too");
}

// Connects, serves the link until it fails, and tries again. Listeners leave as soon as a link is
// lost, but the engines run on for a grace period, so that a short restart of the service does not
// cost their start-up.
void Broker::stay_linked(std::stop_token stop) {
    // A stop wakes a read of the link at once.
    std::stop_callback wake(stop, [this] {
        std::lock_guard lock(link_lock_);
        // Shut down rather than closed: the loop below still owns the descriptor and closes it
        // after its read returns.
        if (link_fd_ >= 0) ::shutdown(link_fd_, SHUT_RDWR);
    });
    auto link_pause = [&](double seconds) {
        if (link_sleep) link_sleep(seconds);
        else nap(stop, seconds);
    };
    // lost_at is empty until a link has been lost, so a broker that never had one gives nothing
    // up. refused_since marks the start of an unbroken run of permission errors.
    std::optional<double> lost_at, refused_since;
    while (!stop.stop_requested()) {
        int socket = platform::os::connect_local(link_path);
        if (socket < 0) {
            // Saved at once, before another call can change errno.
            const int error = errno;
            const double t = monotonic();
            if (error == EACCES || error == EPERM) {
                if (!refused_since) refused_since = t;
                if (t - *refused_since >= link_refused_seconds) {
                    say("the Vellix service's socket " + link_path +
                        " is not open to this account (the station has another owner): this broker stops");
                    // Asks the program to end instead of calling stop here, since stop joins this
                    // very thread.
                    if (end_program) end_program();
                    return;
                }
            } else {
                refused_since.reset();
            }
            // The receivers run on for a service that is back within moments.
            if (lost_at && t - *lost_at >= 3) {
                // For a link lost at 100.0, a failed attempt at 102.9 leaves the engines alone and
                // one at 103.0 stops them. Clearing lost_at makes this happen once per loss.
                give_up_receivers();
                lost_at.reset();
            }
            link_pause(link_retry_seconds);
            continue;
        }
        refused_since.reset();
        platform::os::set_timeouts(socket, 3, 0);
        set_link(socket);
        // A stop may have come after the loop's test but before set_link, when the callback found
        // no socket to shut down. Without this second look, the read would wait with nothing to
        // wake it.
        if (stop.stop_requested()) {
            set_link(-1);
            platform::os::close_socket(socket);
            break;
        }
        say("connected to the Vellix service");
        resend_decodes = true;
        introduce();
        read_link(socket);
        // Taken from the senders before the close, as the system may reuse the descriptor's number
        // for another file.
        set_link(-1);
        platform::os::close_socket(socket);
        // On a stop the listeners are left to stop(), which must list them before they leave in
        // order to wait for them.
        if (stop.stop_requested()) break;
        say("the Vellix service went away");
        leave_all();
        lost_at = monotonic();
        link_pause(link_retry_seconds);
    }
}

void Broker::start() {
    using Loop = void (Broker::*)(std::stop_token);
    const std::pair<const char*, Loop> loops[] = {{"supervise", &Broker::supervise},
                                                  {"discovery", &Broker::discover},
                                                  {"link", &Broker::stay_linked},
                                                  {"decodes", &Broker::share_decodes}};
    for (const auto& [name, loop] : loops)
        threads_.emplace_back([this, name = name, loop = loop](std::stop_token stop) {
            platform::name_this_thread(name);
            (this->*loop)(stop);
        });
}

void Broker::stop() {
    // Run by both the signal handling in run and the destructor; the second call returns here.
    if (stopped_) return;
    stopped_ = true;
    // The link and the loops end first, so that nothing new comes to the listeners.
    for (auto& thread : threads_) thread.request_stop();
    // Destroying the threads joins them. All were asked to stop beforehand, so they wind down side
    // by side.
    threads_.clear();
    // Taken before leave_all, which empties the map; these pointers are what the wait below
    // watches.
    const auto leaving = all_listeners();
    leave_all();
    // The listeners' channels go from the engines: each listener's last task has run, or the
    // time is up (an engine that does not answer holds none of them longer).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto all_ended = [&leaving] {
        return std::all_of(leaving.begin(), leaving.end(), [](const ListenerPtr& l) {
            std::lock_guard hold(l->queue_lock);
            return l->ended;
        });
    };
    while (!all_ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // Only now, so that the engines were still there to take the listeners' REMOVE requests.
        std::lock_guard lock(spawned_lock);
        stop_spawned();
    }
    questions_.finish();
    stop_rows();
    // Follows the wait above because the pool abandons queued tasks when it stops, channel
    // removals included.
    stop_listener_pool();
    stop_capture_threads();
}

// Returns 2 for a wrong command line, 1 if the folders cannot be found, and 0 otherwise, also when
// another broker of this user already runs.
int run(int argc, char** argv) {
    std::string engine, link;
    // Steps by two because each option that lets the loop go on takes a value.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--engine" || option == "--link") {
            if (i + 1 >= argc) {
                std::cerr << option << " needs a value\n";
                return 2;
            }
            (option == "--engine" ? engine : link) = argv[i + 1];
            continue;
        }
        if (option == "--version") {
            std::printf("Vellix broker %s\n", version);
            return 0;
        }
        static const char usage[] = "usage: vellix-broker [--engine PATH] [--link SOCKET]\n";
        if (option == "--help") {
            std::printf("%s"
                        "Shares this account's receivers with the Vellix service: runs engines for them and\n"
                        "turns their audio and spectrum into each listener's stream.\n"
                        "  --engine PATH      the engine program (default morlithw of this copy)\n"
                        "  --link SOCKET      the service's broker socket (default its well-known place)\n"
                        "  --help             print this text\n"
                        "  --version          print the version\n",
                        usage);
            return 0;
        }
        std::cerr << "Unknown option: " << option << "\n" << usage;
        return 2;
    }
    // The folders come after the command line, so --help and --version need none.
    Broker broker;
    auto& paths = broker.paths;
    auto& link_path = broker.link_path;
    try {
        paths = platform::os::broker_places();
        link_path = platform::os::service_places().broker_socket;
    } catch (const std::exception& e) {
        std::cerr << "vellix-broker: " << e.what() << "\n";
        return 1;
    }
    if (!engine.empty()) paths.engine = engine;
    if (!link.empty()) link_path = link;
    platform::os::prepare(platform::broker_log_name);
    // The mode is set even on folders that existed before, so that only this account can enter
    // them.
    for (const std::string& folder : {paths.base, paths.control, paths.audio}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        ::chmod(folder.c_str(), 0700);
    }
    // Claimed before the old sockets are removed below; otherwise a second broker would delete
    // those of the one still running.
    if (!platform::os::claim_single_instance(paths.base + "/broker.lock")) {
        say(std::string("Vellix broker ") + version + ": another broker of this user is running");
        return 0;
    }
    say(std::string("Vellix broker ") + version);
    // Audio sockets an earlier broker of this user left; none of this one's has a name yet.
    {
        std::error_code error;
        for (std::filesystem::directory_iterator it(paths.audio, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // A separate error, so that one file that cannot be removed does not end the loop,
            // which stops on the other.
            std::error_code kept;
            if (name.rfind("qv", 0) == 0 && it->path().extension() == ".sock") std::filesystem::remove(it->path(), kept);
        }
    }
    platform::os::install_stop_signals();
    ::signal(SIGPIPE, SIG_IGN);
    // Set before start, since the link thread may call it as soon as it runs. The signal brings
    // the stop about on the path below, outside the link thread.
    broker.end_program = [] { ::kill(::getpid(), SIGTERM); };
    broker.start();
    platform::os::wait_for_stop([&] {
        say("stopping");
        broker.stop();
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    });
    return 0;
}

}  // namespace vellix::broker
