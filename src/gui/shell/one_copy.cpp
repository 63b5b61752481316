#include "gui/shell/one_copy.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "gui/planner/profile.hpp"
#include "platform/folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"

namespace fs = std::filesystem;

namespace {

// "gui-<hash of the configuration folder>": one name per home, short whatever its depth.
std::string home_name() {
    std::string config;
    try {
        config = platform::spotter_config_folder().lexically_normal().string();
    } catch (const std::exception&) {
        return "";
    }
    return launcher::hashed_name("gui-", config);
}

}  // namespace

std::string OneCopy::socket_path() {
    const std::string name = home_name();
    const fs::path runtime = name.empty() ? fs::path() : platform::private_runtime_folder();
    return runtime.empty() ? "" : (runtime / (name + ".sock")).string();
}

OneCopy::OneCopy() : socket_path_(socket_path()) {
    if (socket_path_.empty()) return;
    lock_path_ = socket_path_.substr(0, socket_path_.size() - 5) + ".lock";
    lock_ = vellix::os::claim_lock_file(lock_path_);
    // A lock that cannot be taken although the file opens is another copy's.
    if (lock_ < 0) taken_elsewhere_ = ::access(lock_path_.c_str(), R_OK | W_OK) == 0;
}

OneCopy::~OneCopy() {
    if (watch_) g_source_remove(watch_);
    if (listening_ >= 0) {
        ::close(listening_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_ >= 0) ::close(lock_);
}

std::string OneCopy::ask_first() const {
    const std::string open = "Morlith is already open for this account";
    int connection = vellix::os::connect_local_within(socket_path_, 1000);
    if (connection < 0)
        return open +
               " (its window is still starting, or not answering). Use that window, "
               "or close it first.";
    try {
        if (vellix::os::receiver_answer(connection, 5) == "OK\n")
            return open +
                   ": its window is brought forward. Use that window; one window keeps "
                   "the settings.";
    } catch (const std::exception&) {
    }
    return open + ", but its window did not answer. Use that window, or close it first.";
}

void OneCopy::serve(std::function<void()> present) {
    if (lock_ < 0) return;
    present_ = std::move(present);
    // The lock is ours: a socket left at the path is a copy's that has ended.
    ::unlink(socket_path_.c_str());
    vellix::os::ListenStep failed;
    listening_ = vellix::os::listen_private(socket_path_, 4, failed);
    if (listening_ < 0) return;
    g_unix_set_fd_nonblocking(listening_, TRUE, nullptr);
    // A connection is the whole request: nothing is read, so no later copy holds this loop.
    watch_ = g_unix_fd_add(
        listening_, G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* copy = static_cast<OneCopy*>(data);
            int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) return G_SOURCE_CONTINUE;
            if (vellix::os::own_account_peer(connection)) {
                if (copy->present_) copy->present_();
                vellix::os::send_no_signal(connection, "OK\n", 3);
            }
            ::close(connection);
            return G_SOURCE_CONTINUE;
        },
        this);
}
