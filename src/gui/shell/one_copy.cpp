#include "gui/shell/one_copy.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "gui/planner/profile.hpp"
#include "platform/folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"

namespace fs = std::filesystem;

namespace {

// The home's configuration folder by its real path, made when missing; empty when there is
// none.
fs::path home_folder() {
    try {
        const fs::path config = platform::spotter_config_folder();
        if (!platform::create_private_folder(config)) return {};
        std::error_code ec;
        fs::path real = fs::canonical(config, ec);
        return ec ? fs::path() : real;
    } catch (const std::exception&) {
        return {};
    }
}

std::string lock_text(int fd) {
    std::string text;
    char block[512];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n <= 0 || text.size() > 4096) break;
        text.append(block, static_cast<std::size_t>(n));
        at += n;
    }
    return text.substr(0, text.find('\n'));
}

bool write_lock_text(int fd, const std::string& text) {
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string OneCopy::socket_path() {
    const fs::path home = home_folder();
    if (home.empty()) return "";
    // "gui-<hash of the folder>": one name per home, short whatever its depth.
    const fs::path runtime = platform::private_runtime_folder();
    return runtime.empty()
               ? ""
               : (runtime / (launcher::hashed_name("gui-", home.string()) + ".sock")).string();
}

OneCopy::OneCopy() {
    const fs::path home = home_folder();
    if (home.empty()) return;
    lock_path_ = (home / platform::one_window_lock_name).string();
    lock_ = platform::os::claim_lock_file(lock_path_);
    const int why = errno;
    // A lock that cannot be taken although the file opens is another copy's; a folder that
    // takes no locks at all (a network share without them) keeps no copy from starting.
    if (lock_ < 0)
        taken_elsewhere_ =
            (why == EAGAIN || why == EACCES) && ::access(lock_path_.c_str(), R_OK | W_OK) == 0;
}

OneCopy::~OneCopy() {
    if (watch_) g_source_remove(watch_);
    if (listening_ >= 0) {
        ::close(listening_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_ >= 0) ::close(lock_);
}

OneCopy::Answer OneCopy::ask_first() const {
    const std::string open = "Morlith is already open for this account";
    Answer answer;
    answer.said = open +
                  " (its window is still starting, or not answering). Use that window, or close "
                  "it first.";
    // The first copy wrote where it listens into the lock file, whatever this start's
    // runtime folder is.
    int fd = ::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const std::string path = fd >= 0 ? lock_text(fd) : "";
    if (fd >= 0) ::close(fd);
    int connection = path.empty() ? -1 : platform::os::connect_local_within(path, 1000);
    if (connection < 0) return answer;
    std::string reply;
    try {
        reply = platform::os::receiver_answer(connection, 5);
    } catch (const std::exception&) {
    }
    if (reply.rfind("OK\n", 0) != 0) {
        answer.said = open + ", but its window did not answer. Use that window, or close it first.";
        return answer;
    }
    answer.brought_forward = true;
    answer.display = reply.substr(3, reply.find('\n', 3) - 3);
    answer.said = open +
                  ": its window is brought forward. Use that window; one window keeps the "
                  "settings.";
    return answer;
}

void OneCopy::serve(std::function<void()> present, const std::string& display) {
    if (lock_ < 0) return;
    present_ = std::move(present);
    display_ = display;
    socket_path_ = socket_path();
    if (socket_path_.empty()) return;
    // The lock is ours: a socket left at the path is a copy's that has ended.
    ::unlink(socket_path_.c_str());
    platform::os::ListenStep failed;
    listening_ = platform::os::listen_private(socket_path_, 4, failed);
    if (listening_ < 0) return;
    // Without the path written a later copy still ends; it only cannot bring this one forward.
    write_lock_text(lock_, socket_path_ + "\n");
    g_unix_set_fd_nonblocking(listening_, TRUE, nullptr);
    // A connection is the whole request: nothing is read, so no later copy holds this loop.
    watch_ = g_unix_fd_add(
        listening_, G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* copy = static_cast<OneCopy*>(data);
            int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) return G_SOURCE_CONTINUE;
            if (platform::os::own_account_peer(connection)) {
                if (copy->present_) copy->present_();
                const std::string reply = "OK\n" + copy->display_ + "\n";
                platform::os::send_no_signal(connection, reply.data(), reply.size());
            }
            ::close(connection);
            return G_SOURCE_CONTINUE;
        },
        this);
}
