// The control socket over real local sockets: framing, limits, set-up refusals, the
// account check and the client's own limits.
#include "engine/live/control_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/live/control_client.hpp"
#include "engine/live/control_server_commands.hpp"
#include "platform/local_socket.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A raw client that sends `data`, half-closes unless told not to, and reads to the end.
std::string raw_exchange(const std::string& path, const std::string& data, bool half_close = true) {
    // A failed connect returns a text that no expected reply equals, so the comparison in the test
    // fails and shows the cause.
    int fd = platform::os::connect_local(path);
    if (fd < 0) return "<no connection>";
    if (!data.empty()) platform::os::send_all(fd, data);
    // Half-closing marks the end of the request, since the protocol has no length field or
    // terminator. Without it the server can't tell that the request is complete.
    if (half_close) platform::os::shutdown_sending(fd);
    std::string reply;
    char buffer[4096];
    std::size_t got = 0;
    // The loop ends when the server closes, on a receive error or after 5 s without data. A server
    // that keeps the connection open therefore delays a test but can't hang it.
    while (platform::os::wait_readable(fd, 5000) == 1 && platform::os::receive_some(fd, buffer, sizeof buffer, got) &&
           got > 0)
        reply.append(buffer, got);
    platform::os::close_socket(fd);
    return reply;
}

// Uses lstat so that a link is judged itself and not its target. The mask drops the file type and
// keeps the permission bits; a missing path gives 0, which matches neither mode expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ControlServer::Command echo() {
    return [](const std::string& request) { return "OK " + request; };
}

}  // namespace

TEST(ControlServer, AnswersOneRequestPerConnectionAndFramesErrors) {
    TempDir dir;
    // Nothing here creates "run", so the server's constructor has to make the folder as well as
    // the socket.
    const std::string path = (dir.path() / "run" / "control.sock").string();
    // Empty ControlTargets means no radio, audio or analysis handler, so each valid command ends
    // in its own refusal. The server turns the thrown message into a reply that starts with "ERROR
    // ".
    ControlServer server(path, [](const std::string& request) {
        return control_command(ControlTargets{}, request);
    });
    EXPECT_EQ(mode_of(dir.path() / "run"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);

    // The empty request is a connection half-closed with no bytes sent. "STATUS\n" shows that a
    // trailing newline isn't stripped: it makes the word unknown, while plain "STATUS" gets as far
    // as the missing audio. The 5000-byte request is over the 4096 limit and gets the timeout
    // reply, not the length error.
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"", "ERROR Invalid request length"},
        {"STATUS\n", "ERROR Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ..."},
        {"RADIO METER", "ERROR Hardware control unavailable for IQ replay"},
        {"RADIO RETUNE CHECK 14074000", "ERROR Hardware control unavailable for IQ replay"},
        {"STATUS", std::string("ERROR ") + no_live_audio},
        {"ANALYZE STATUS", "ERROR Analysis channels are not available in this engine"},
        {std::string(5000, 'x'), "ERROR request timeout"},
    };
    // The failure message shows only the first 20 characters, which keeps the 5000-byte case
    // readable.
    for (const auto& c : cases) EXPECT_EQ(raw_exchange(path, c.request), c.reply) << c.request.substr(0, 20);

    // A client that never half-closes is answered after the 200 ms read window.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(path, "STATUS", false), "ERROR request timeout");
    // The 3 s bound lies below the 5 s wait in raw_exchange, so a server that stayed silent would
    // fail here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ControlServer, DispatchOrderForTheLegacyAudioMode) {
    ControlTargets targets;
    targets.radio_only = true;
    // RADIO is dispatched before radio_only is looked at: with no radio handler it reports missing
    // hardware, while STATUS is refused because of the mode.
    EXPECT_EQ(error_of([&] { control_command(targets, "RADIO METER"); }),
              "Hardware control unavailable for IQ replay");
    EXPECT_EQ(error_of([&] { control_command(targets, "STATUS"); }), "This audio mode supports RADIO commands only");
    targets.radio = [](const std::string& request) { return "OK " + request; };
    // The radio handler gets the whole request, with the word RADIO still in front.
    EXPECT_EQ(control_command(targets, "RADIO METER"), "OK RADIO METER");
    EXPECT_EQ(error_of([&] { control_command(targets, "SPECTRUM OFF"); }),
              "This audio mode supports RADIO commands only");
    targets.radio_only = false;
    targets.audio = [](const std::string& request) { return "audio " + request; };
    targets.analyze = [](const std::string& text) { return "analyze " + text; };
    // The analysis handler gets only the text after "ANALYZE ", so it sees "STATUS". The audio
    // handler gets its request unchanged, newline included, and has to parse it itself.
    EXPECT_EQ(control_command(targets, "ANALYZE STATUS"), "analyze STATUS");
    EXPECT_EQ(control_command(targets, "STATUS\n"), "audio STATUS\n");
}

TEST(ControlServer, LargestRequestPassesAndRepliesComeWhole) {
    TempDir dir;
    const std::string path = (dir.path() / "control.sock").string();
    ControlServer server(path, [](const std::string& request) {
        // "SIZE n" returns exactly n bytes to probe the reply limit. Other requests return the
        // length that the command received, so a truncated request would show up as a smaller
        // number.
        if (request.rfind("SIZE ", 0) == 0) return std::string(std::stoul(request.substr(5)), 'r');
        return "OK " + std::to_string(request.size());
    });
    EXPECT_EQ(audio_request(path, std::string(4096, 'q'), 5000), "OK 4096");
    // Sent through raw_exchange because audio_request refuses 4097 bytes before it connects, and
    // the server's own limit would go untested.
    EXPECT_EQ(raw_exchange(path, std::string(4097, 'q')), "ERROR request timeout");
    EXPECT_EQ(audio_request(path, "SIZE 16384", 5000).size(), 16384u);
    // This limit is the client's: 16384 bytes are accepted, and one more makes audio_request throw
    // instead of returning a cut reply.
    EXPECT_EQ(error_of([&] { audio_request(path, "SIZE 16385", 5000); }), "Audio reply is too long");
}

TEST(ControlServer, PathLimitsAndTeardownLeaveOnlyTheLockFile) {
    TempDir dir;
    std::string base = (dir.path() / "s").string() + "/";
    // Pads the path to exactly 107 characters, the longest that fits Linux's 108-byte sun_path
    // with its terminating null. A 20-character base gets 87 letters. The base must not be longer
    // than 107, as the unsigned subtraction would wrap.
    std::string at107 = base + std::string(107 - base.size(), 'p');
    std::string at108 = at107 + "p";
    EXPECT_EQ(error_of([&] { ControlServer(at108, echo()); }), "Audio control path is too long");
    {
        // The inner scope destroys the server before the checks below look at what is left on
        // disk.
        ControlServer server(at107, echo());
        EXPECT_EQ(audio_request(at107, "PING", 5000), "OK PING");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(at107)));
    EXPECT_TRUE(fs::exists(at107 + ".lock"));
    // An empty path isn't an error: the object is built but does not serve.
    ControlServer none("", echo());
    EXPECT_FALSE(none.serving());
}

TEST(ControlServer, SecondServerIsRefusedAndAKilledServersSocketIsReused) {
    TempDir dir;
    const std::string path = (dir.path() / "control.sock").string();
    {
        ControlServer first(path, echo());
        EXPECT_EQ(error_of([&] { ControlServer second(path, echo()); }),
                  "Audio control socket is already owned by a receiver");
        // The refused attempt must not have removed or replaced the socket of the first server.
        EXPECT_EQ(audio_request(path, "STILL", 5000), "OK STILL");
    }
    // Another process serves the path and is killed: its socket file stays behind.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ControlServer server(path, echo());
        // The child never leaves this loop, so the server's destructor can't run and SIGKILL
        // leaves the socket file in place.
        for (;;) ::pause();
    }
    // The child may not be listening yet, so the request is repeated. An exception only means "not
    // yet" and must not escape the lambda.
    ASSERT_TRUE(eventually([&] {
        try {
            return audio_request(path, "UP", 1000) == "OK UP";
        } catch (const std::exception&) {
            return false;
        }
    }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has returned, so the owner is certainly gone. Without a leftover socket file here,
    // the next server would prove nothing about reuse.
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));
    ControlServer again(path, echo());
    EXPECT_EQ(audio_request(path, "AGAIN", 5000), "OK AGAIN");
}

TEST(ControlServer, LiveSocketWithoutLockAndAnyOtherFileAreLeftAlone) {
    TempDir dir;
    // A server of another kind answers at the path: it is not deleted.
    const std::string live = (dir.path() / "live.sock").string();
    // This listener doesn't go through ControlServer and so holds none of its locks. The refusal
    // has to come from finding the socket in use, hence a different message from the one for a
    // second ControlServer.
    int listener = platform::os::audio_server(live);
    EXPECT_EQ(error_of([&] { ControlServer server(live, echo()); }),
              "Existing audio control socket is active or inaccessible");
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(live)));
    platform::os::close_socket(listener);

    // A plain file (or a link) at the path is never deleted by the stale probe.
    const std::string plain = (dir.path() / "plain.sock").string();
    // The content serves as a marker: if the file were deleted and made again, "keep" would be
    // gone.
    write_file(plain, "keep");
    EXPECT_EQ(error_of([&] { ControlServer server(plain, echo()); }),
              "Cannot bind audio control socket (another receiver may own it)");
    EXPECT_EQ(read_file(plain), "keep");
    const std::string link = (dir.path() / "link.sock").string();
    fs::create_symlink(plain, link);
    EXPECT_EQ(error_of([&] { ControlServer server(link, echo()); }),
              "Cannot bind audio control socket (another receiver may own it)");
    EXPECT_EQ(read_file(plain), "keep");
    // symlink_status looks at the link itself. Both the link and its target have to survive the
    // refused start.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

TEST(ControlServer, HousekeepingRunsWhileIdle) {
    TempDir dir;
    // Declared before the server so that it outlives it, because the housekeeping callback holds a
    // reference to it.
    std::atomic<int> passes{0};
    ControlServer server((dir.path() / "c.sock").string(), echo(), [&] { passes += 1; });
    // No client ever connects, so three passes show that the callback repeats without any traffic
    // to drive it.
    EXPECT_TRUE(eventually([&] { return passes.load() >= 3; }));
}

TEST(ControlClient, RefusesBadArgumentsBeforeConnecting) {
    TempDir dir;
    // Nobody listens at this path. A case that passes the argument checks therefore ends in
    // "unavailable", which tells it apart from one refused earlier.
    const std::string nobody_here = (dir.path() / "none.sock").string();
    // The cases sit on the edges: a timeout of 30000 gets as far as connecting and 30001 does not.
    // The last path needs its explicit length of 4, since a plain literal would end at the leading
    // null byte. Such a name belongs to Linux's abstract sockets, and it is reported like an
    // absent receiver.
    struct Case {
        std::string path;
        std::string request;
        int timeout;
        std::string error;
    } cases[] = {
        {nobody_here, "STATUS", 0, "Invalid audio control timeout"},
        {nobody_here, "STATUS", 30001, "Invalid audio control timeout"},
        {nobody_here, "", 5000, "Invalid audio request length"},
        {nobody_here, std::string(4097, 'x'), 5000, "Invalid audio request length"},
        {std::string(108, 'p'), "STATUS", 5000, "Audio control path is too long"},
        {"", "STATUS", 5000, "Audio control path is too long"},
        {nobody_here, "STATUS", 30000, "Audio receiver control is unavailable"},
        {std::string("\0abc", 4), "STATUS", 5000, "Audio receiver control is unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { audio_request(c.path, c.request, c.timeout); }), c.error) << c.error;
}

TEST(ControlClient, SaysWhenItCannotMakeItsSocket) {
    // No descriptor left for the client's socket: not the same as a receiver that is absent.
    TempDir dir;
    // dup returns the lowest free descriptor number, which is the one the client's socket would
    // get next.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If 0 to 2 are open, lowest_free is 3
    // and a limit of 3 leaves no number for a new socket. Only the soft limit is lowered, so the
    // process may raise it again.
    tight.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The message is kept and checked only after the limit is restored, so that the code after it
    // can open files again.
    const std::string error = error_of([&] { audio_request((dir.path() / "none.sock").string(), "STATUS", 5000); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(error, "Cannot open audio control client");
}

TEST(ControlClient, JoinsAPiecewiseReplyAndTimesOutOnASilentServer) {
    TempDir dir;
    const std::string path = (dir.path() / "raw.sock").string();
    int listener = platform::os::audio_server(path);
    std::atomic<bool> gave_up{false};
    std::thread server([&] {
        // One round for each of the three requests below, served strictly in turn: a reply in
        // pieces, silence, then a close without a reply.
        for (int round = 0; round < 3; ++round) {
            int fd = platform::os::accept_socket(listener);
            if (fd < 0) return;
            char buffer[64];
            std::size_t got = 0;
            // Reads until the client ends its sending side, so the reply starts only after the
            // whole request has arrived.
            while (platform::os::receive_some(fd, buffer, sizeof buffer, got) && got > 0) {
            }
            if (round == 0) {
                for (const char* piece : {"OK ", "in ", "pieces"}) {
                    platform::os::send_all(fd, piece);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            } else if (round == 1) {
                eventually([&] { return gave_up.load(); }, std::chrono::seconds(30));  // past the client's limit
            }
            platform::os::close_socket(fd);
        }
    });
    EXPECT_EQ(audio_request(path, "HELLO", 5000), "OK in pieces");
    EXPECT_EQ(error_of([&] { audio_request(path, "HELLO", 100); }), "Audio request timed out");
    // Has to be set before the third request: the server thread is still holding the second
    // connection and accepts the next one only after this.
    gave_up = true;
    EXPECT_EQ(error_of([&] { audio_request(path, "HELLO", 5000); }), "Audio control disconnected");
    server.join();
    platform::os::close_socket(listener);
}

// A receiver that answers "request timeout" never ran the request: it is asked once more,
// and only once.
TEST(ControlClient, AsksOnceMoreWhenTheReceiverDidNotGetTheRequestInTime) {
    TempDir dir;
    const std::string path = (dir.path() / "raw.sock").string();
    int listener = platform::os::audio_server(path);
    // Written by the server thread and read only after join, so it needs no lock.
    std::vector<std::string> seen;
    std::thread server([&] {
        // Each request below uses up two answers. The first succeeds on its second try, and the
        // second fails twice; a third try would find nobody accepting.
        const char* answers[] = {"ERROR request timeout", "OK done", "ERROR request timeout", "ERROR request timeout"};
        for (const char* answer : answers) {
            int fd = platform::os::accept_socket(listener);
            if (fd < 0) return;
            std::string request;
            char buffer[64];
            std::size_t got = 0;
            while (platform::os::receive_some(fd, buffer, sizeof buffer, got) && got > 0) request.append(buffer, got);
            seen.push_back(request);
            platform::os::send_all(fd, answer);
            platform::os::close_socket(fd);
        }
    });
    EXPECT_EQ(audio_request(path, "ADD id=a", 5000), "OK done");
    // The second timeout reply is returned as text and not thrown, unlike the client's own errors.
    EXPECT_EQ(audio_request(path, "ADD id=b", 5000), "ERROR request timeout");
    server.join();
    platform::os::close_socket(listener);
    EXPECT_EQ(seen, (std::vector<std::string>{"ADD id=a", "ADD id=a", "ADD id=b", "ADD id=b"}));
}

// Needs root: the clients run as another account through setpriv.
TEST(ControlServer, ClientOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other accounts";
    if (platform::find_program("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    TempDir dir;
    // Gives the temporary folder mode 0711, so other accounts can pass through it and the first
    // refusal has to come from the server's own "run" folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const std::string path = (dir.path() / "run" / "control.sock").string();
    std::atomic<int> served{0};
    ControlServer server(path, [&](const std::string& request) {
        served += 1;
        return "OK " + request;
    });
    auto client = [&](std::vector<std::string> privileges) {
        // The extra privileges have to come before the program name, as setpriv takes what follows
        // its options as the command to run.
        std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        argv.insert(argv.end(), privileges.begin(), privileges.end());
        for (std::string a : {bin("morlith"), std::string("--audio-control"), path, std::string("--audio-command"),
                              std::string("STATUS")})
            argv.push_back(a);
        platform::ChildOptions options;
        options.merge_errors = true;
        return platform::run_captured(argv, options, 20, nullptr, 1 << 16);
    };
    // The folder alone keeps another account out.
    auto plain = client({});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_NE(plain.output.find("Audio receiver control is unavailable"), std::string::npos) << plain.output;
    // An account that may pass the folder and the socket's mode meets the peer check.
    auto past_folder = client({"--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
    // dac_override skips file permission checks, and the ambient set carries it through exec to
    // the program. The connection then succeeds, and the server refuses by the peer's account.
    EXPECT_EQ(past_folder.output, "ERROR Only the receiver's own account may use its control socket\n");
    EXPECT_EQ(past_folder.exit_code, 1);
    // Neither client's request may have reached the command, whatever the reply said.
    EXPECT_EQ(served.load(), 0);
}

// Clients that connect and never speak fill a listener's backlog; an honest request then
// ends at its time limit instead of waiting in connect.
TEST(ControlServer, AFullBacklogEndsARequestAtItsTimeLimit) {
    TempDir dir;
    const std::string path = (dir / "stalled.sock").string();
    platform::os::ListenStep step;
    int listener = platform::os::listen_private(path, 1, step);
    ASSERT_GE(listener, 0);
    std::vector<int> stalled;
    // Nothing accepts on this listener, so the connections pile up until one fails. The count of
    // 64 is only an upper bound.
    for (int i = 0; i < 64; ++i) {
        int fd = platform::os::connect_local_nonblocking(path);
        if (fd < 0) break;
        stalled.push_back(fd);
    }
    // The request runs in a child process because one stuck in connect can be killed there. _exit
    // also skips the destructors, so the child doesn't delete the parent's temporary folder.
    pid_t child = ::fork();
    if (child == 0) {
        std::string said = error_of([&] { audio_request(path, "STATUS", 300); });
        ::_exit(said == "Audio request timed out" ? 0 : 1);
    }
    int status = -1;
    // WNOHANG makes this a poll, so the parent keeps its own 30 s limit even if the child hangs.
    bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the request waited in connect";
    // A child that had to be killed fails this check as well, since it ended by a signal and not
    // by an exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : stalled) ::close(fd);
    ::close(listener);
}
