// Local stream sockets: path limits, answers and their limits, old socket files, the
// socket folder's mode, and the peer check with clients of other accounts.
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/child.hpp"
#include "platform/owner.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace platform::os;

namespace {

// Serves one connection per call of serve(): reads the request to its end, then writes
// the answer (or, when the peer check fails, closes at once).
class Engine {
public:
    explicit Engine(const std::string& path, bool check = false) : fd_(local_server(path)), check_(check) {}
    ~Engine() {
        if (thread_.joinable()) thread_.join();
        close_socket(fd_);
    }
    void serve(std::string answer) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([this, answer = std::move(answer)] {
            int c = accept_socket(fd_);
            if (c < 0) return;
            if (check_ && !trusted_peer(c)) {
                close_socket(c);
                return;
            }
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(c, buffer, sizeof buffer, 0)) > 0) request_.append(buffer, static_cast<std::size_t>(n));
            std::size_t done = 0;
            while (done < answer.size()) {
                ssize_t w = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
            close_socket(c);
        });
    }
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_;
    bool check_;
    std::thread thread_;
    std::string request_;
};

std::string path_of_length(const fs::path& folder, std::size_t length) {
    std::string path = (folder / "").string();
    return path + std::string(length - path.size() - 5, 's') + ".sock";
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(LocalSocket, PathOf107BytesWorksAndLongerOrEmptyPathsFail) {
    TempDir dir;
    std::string path = path_of_length(dir.path(), 107);
    ASSERT_EQ(path.size(), 107u);
    Engine engine(path);
    engine.serve("OK 107");
    EXPECT_EQ(ask_receiver(path, "STATUS", 5), "OK 107");
    EXPECT_EQ(engine.request(), "STATUS");

    std::string longer = path_of_length(dir.path(), 108);
    EXPECT_EQ(error_of([&] { ask_receiver(longer, "x", 5); }), "socket path too long: " + longer);
    EXPECT_EQ(error_of([&] { local_server(longer); }), "socket path too long: " + longer);
    EXPECT_EQ(error_of([&] { audio_server(""); }), "socket path too long: ");
    errno = 0;
    EXPECT_EQ(connect_local(longer), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(connect_local(""), -1);
}

TEST(LocalSocket, AnswerAtTheSizeLimitPassesAndOneByteMoreFails) {
    TempDir dir;
    std::string path = (dir / "run" / "engine.sock").string();  // the folder is made
    Engine engine(path);
    engine.serve(std::string(262144, 'a'));
    EXPECT_EQ(ask_receiver(path, "BIG", 10).size(), 262144u);
    engine.serve(std::string(262145, 'a'));
    EXPECT_EQ(error_of([&] { ask_receiver(path, "BIG", 10); }), "the receiver's answer is too long");
    engine.serve("");  // closes without a word: an empty answer, no error
    EXPECT_EQ(ask_receiver(path, "QUIET", 5), "");
}

TEST(LocalSocket, MissingReceiverAndExpiredTimeOutAreTheirOwnErrors) {
    TempDir dir;
    std::string path = (dir / "engine.sock").string();
    EXPECT_EQ(error_of([&] { ask_receiver(path, "x", 5); }), "no receiver at " + path);
    int server = audio_server(path);
    // Accepted by the backlog but never answered; a time-out under 1 ms reads nothing.
    EXPECT_EQ(error_of([&] { ask_receiver(path, "x", 0.0005); }), "the receiver did not answer");
    EXPECT_EQ(error_of([&] { ask_receiver(path, "x", 0.2); }), "the receiver did not answer");
    close_socket(server);
}

TEST(LocalSocket, OldSocketIsReplacedButAnyOtherFileIsLeftAlone) {
    TempDir dir;
    std::string path = (dir / "s.sock").string();
    close_socket(audio_server(path));  // leaves its socket file behind
    ASSERT_TRUE(fs::is_socket(path));
    Engine engine(path);
    engine.serve("fresh");
    EXPECT_EQ(ask_receiver(path, "x", 5), "fresh");

    std::string file = (dir / "settings.json").string();
    write_file(file, "keep me");
    EXPECT_EQ(error_of([&] { local_server(file); }),
              "cannot listen on " + file + " (socket error 98: Address already in use)");
    EXPECT_EQ(read_file(file), "keep me");
}

TEST(LocalSocket, SocketFolderIsClosedBeforeBindingAndASharedFolderIsRefused) {
    TempDir dir;
    set_owner(std::to_string(::geteuid()), "");  // the owner is this account: nothing is shared
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    int a = local_server((dir / "open" / "a.sock").string());
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    int b = audio_server((dir / "audio" / "b.sock").string());
    EXPECT_EQ(mode_of(dir / "audio"), 0700u);
    close_socket(a);
    close_socket(b);
    // A sticky shared folder such as /tmp is never changed: the server does not start.
    if ((mode_of("/tmp") & S_ISVTX) == 0) return;
    std::string shared = "/tmp/vellix-test-" + std::to_string(::getpid()) + ".sock";
    EXPECT_EQ(error_of([&] { local_server(shared); }), "cannot secure the socket folder /tmp: it is a shared folder");
    EXPECT_FALSE(fs::exists(shared));
}

TEST(LocalSocket, PeerWhoseAccountCannotBeReadIsRefused) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(trusted_peer(pipe_fds[0]));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "refused a local connection from an account that cannot be read\n");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(LocalSocket, OwnAccountIsServed) {
    TempDir dir;
    set_owner("", "");
    std::string path = (dir / "settings.sock").string();
    Engine engine(path, true);
    engine.serve("OK");
    EXPECT_EQ(ask_receiver(path, "GET", 5), "OK");
}

// Needs root: the clients run as other accounts through setpriv.
TEST(LocalSocket, ClientOfAnotherAccountIsRefusedAndTheOwnersClientIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other accounts";
    if (platform::find_program("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // The station owner is "daemon"; the socket's folder opens to its group, so a client
    // of another account in that group reaches the socket and meets the peer check.
    ASSERT_EQ(set_owner("daemon", ""), "daemon (1)");
    std::string path = (dir / "run" / "settings.sock").string();
    Engine engine(path, true);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, 1u);
    EXPECT_EQ(mode_of(path), 0660u);

    auto client = [&](const char* user) {
        auto run = platform::run_captured({"setpriv", std::string("--reuid=") + user, "--regid=1", "--clear-groups",
                                           bin("platform-service-probe"), "ask", path, "HELLO"},
                                          {}, 20, nullptr, 1 << 16);
        return run.output;
    };
    engine.serve("OK served");
    testing::internal::CaptureStderr();
    // Closed at once, unanswered: the client sees an empty answer or a broken exchange,
    // depending on how far its request had got.
    std::string refused = client("nobody");
    EXPECT_TRUE(refused == "answer=\n" || refused == "error=send\n" || refused == "error=the receiver did not answer\n")
        << refused;
    engine.request();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "refused a local connection from nobody\n");

    engine.serve("OK served");
    EXPECT_EQ(client("daemon"), "answer=OK served\n");
    EXPECT_EQ(engine.request(), "HELLO");
    set_owner("", "");
}

// A control socket's folder the engine did not make keeps its mode: one others can write
// in is refused with a sentence, a closed one is used as it is.
TEST(LocalSocket, PrivateSocketNeverChangesAFolderItDidNotMake) {
    TempDir dir;
    fs::create_directories(dir / "team");
    ::chmod((dir / "team").c_str(), 02775);
    EXPECT_EQ(error_of([&] { secure_private_folder((dir / "team" / "ctl.sock").string()); }),
              "cannot secure the socket folder " + (dir / "team").string() + ": others can write in it");
    EXPECT_EQ(mode_of(dir / "team") & 07777, 02775u);
    fs::create_directories(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0755);
    secure_private_folder((dir / "mine" / "ctl.sock").string());
    EXPECT_EQ(mode_of(dir / "mine") & 07777, 0755u);
    secure_private_folder((dir / "new" / "ctl.sock").string());
    EXPECT_EQ(mode_of(dir / "new") & 07777, 0700u);
}
