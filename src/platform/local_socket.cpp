/*
 * Wraps the Linux calls for stream sockets named by a file path. bound_server secures the folder,
 * removes an old socket, binds and listens; listen_private does only the last two, after its
 * caller has run secure_private_folder and clear_old_socket. An accepted connection is then judged
 * by the account the kernel reports for its peer. Connecting functions check the path length first
 * and return a descriptor that the caller must close, while receiver_answer closes the one it is
 * given. Errors come back as exceptions or as failure values with errno, which is why errno is
 * saved around close.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "platform/owner.hpp"
#include "platform/system.hpp"

namespace platform::os {
namespace fs = std::filesystem;

namespace {

// Linux gives sun_path 108 bytes; one is kept for the closing zero.
constexpr std::size_t longest_path = 107;
constexpr std::size_t longest_answer = 262144;

// A path that begins with a zero byte has length 0 here and is refused, since Linux would take it
// as an abstract name with no file behind it. 107 bytes pass, 108 do not.
bool fits(const std::string& path) {
    std::size_t length = std::strlen(path.c_str());  // up to the first zero byte
    return length >= 1 && length <= longest_path && path.size() <= longest_path;
}

// The zeroed structure supplies the closing zero. A longer path is cut to 107 bytes and would name
// another file, so callers use the address only once fits has passed.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

std::string socket_error(int code) {
    return " (socket error " + std::to_string(code) + ": " + std::strerror(code) + ")";
}

// The socket's folder: made, then closed to others before anything binds in it.
// A private socket's folder that already existed is never changed: one others can write
// in is refused. Returns the folder's group.
gid_t secure_folder(const std::string& path, bool share_with_owner) {
    fs::path folder = fs::path(path).parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    // The error code is not looked at: if the folder is missing, lstat below fails and gives the
    // reason.
    const bool made = fs::create_directories(folder, ec);
    auto refuse = [&](const std::string& why) {
        throw std::runtime_error("cannot secure the socket folder " + folder.string() + ": " + why);
    };
    struct stat st {};
    // lstat looks at the name itself, so a link in the folder's place fails the S_ISDIR test
    // instead of leading elsewhere.
    if (::lstat(folder.c_str(), &st) != 0) refuse(error_text(errno));
    if (!S_ISDIR(st.st_mode)) refuse("it is no folder");
    if (st.st_uid != ::geteuid()) refuse("it belongs to another account");
    // A process running as root owns /tmp (01777) and passes the owner test; without this line the
    // chmod below would close /tmp to everyone else.
    if (st.st_mode & S_ISVTX) refuse("it is a shared folder");
    // 022 is the write bit of group and others: an existing 0755 folder is accepted as it stands,
    // 0775 is refused.
    if (!share_with_owner && !made) {
        if (st.st_mode & 022) refuse("others can write in it");
        return st.st_gid;
    }
    mode_t mode = 0700;
    gid_t group = st.st_gid;
    std::string owner = owner_account();
    // The group may enter only when an owner is set, is not this account and its group is found;
    // otherwise the folder ends as 0700.
    if (share_with_owner && !owner.empty() && owner != own_account() && account_group(owner, group)) mode = 0750;
    // The group changes before the mode, so that 0750 is not granted to the former group. The uid
    // -1 leaves the folder's owner as it is.
    if (group != st.st_gid && ::chown(folder.c_str(), static_cast<uid_t>(-1), group) != 0) refuse(error_text(errno));
    if (::chmod(folder.c_str(), mode) != 0) refuse(error_text(errno));
    return group;
}

int bound_server(const std::string& path, int backlog, bool share_with_owner, gid_t* group = nullptr) {
    // Checked before the folder is touched, so a path refused here leaves nothing behind.
    if (path.empty() || path.size() > longest_path) throw std::runtime_error("socket path too long: " + path);
    gid_t folder_group = secure_folder(path, share_with_owner);
    if (group) *group = folder_group;
    // Only an old socket is removed; any other file at the path stays, and binding fails.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket for " + path + socket_error(errno));
    sockaddr_un address = address_of(path);
    int error = 0;
    // Catches what the size test above lets through: a path whose first byte is zero.
    if (!fits(path))
        error = ENAMETOOLONG;
    else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + path + socket_error(error));
    }
    return fd;
}

}  // namespace

// The socket already listens when its access rules are set; a failure there is only reported and
// the descriptor is still returned. Connecting needs write permission on the socket file, hence
// 0660.
int local_server(const std::string& path) {
    gid_t group = 0;
    int fd = bound_server(path, 8, true, &group);
    // The socket file carries the folder's group, so the owner reaches it through a shared folder.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 || ::chmod(path.c_str(), 0660) != 0)
        std::cerr << "cannot set the access rules of " << path << ": " << error_text(errno)
                  << "; the folder's rules apply\n";
    return fd;
}

// With sharing off, a folder that was already there keeps its mode and group, and one made here
// becomes 0700.
int audio_server(const std::string& path) { return bound_server(path, 1, false); }

// Close-on-exec is not inherited from the listener, so accept4 sets it in the same step, before
// another thread could start a program.
int accept_socket(int listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

// The kernel recorded these credentials when the connection was made; the peer does not send them.
// A pid of 0 counts as unreadable.
std::string peer_account(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.pid == 0)
        return {};
    return account_id(peer.uid);
}

namespace {

// The account behind the connection when `allowed` refuses it ("an account that cannot be
// read" when the system cannot tell); empty when it may be served.
std::string refusal_of(int socket, bool (*allowed)(const std::string& id)) {
    std::string id = peer_account(socket);
    // An unreadable account is refused before `allowed` can compare an empty id with anything.
    if (id.empty()) return "an account that cannot be read";
    if (allowed(id)) return {};
    return account_name(id);
}

bool service_account(const std::string& id) {
    std::string owner = owner_account();
    return is_administrator(id) || (!owner.empty() && owner == id) || id == own_account();
}

}  // namespace

std::string untrusted_peer(int socket) { return refusal_of(socket, service_account); }

bool trusted_peer(int socket) {
    std::string who = untrusted_peer(socket);
    if (who.empty()) return true;
    std::fprintf(stderr, "refused a local connection from %s\n", who.c_str());
    return false;
}

void set_timeouts(int socket, double send_seconds, double receive_seconds) {
    auto apply = [socket](int option, double seconds) {
        if (seconds <= 0) return;
        // 1.5 seconds become 1500 ms, then 1 s and 500000 µs; parts of a millisecond are dropped.
        auto ms = static_cast<long long>(seconds * 1000);
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
    };
    apply(SO_SNDTIMEO, send_seconds);
    apply(SO_RCVTIMEO, receive_seconds);
}

namespace {

// A connected socket made with `flags` added to its type, or -1 with errno kept.
int connect_with(const std::string& path, int flags) {
    if (!fits(path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    sockaddr_un address = address_of(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and callers such as clear_old_socket decide by it.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int connect_local(const std::string& path) { return connect_with(path, 0); }

int connect_local_nonblocking(const std::string& path) { return connect_with(path, SOCK_NONBLOCK); }

// With a peer that has gone, the call fails with EPIPE. Fewer than `size` bytes may be taken;
// send_all loops for that.
long send_no_signal(int socket, const void* data, unsigned long size) {
    return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
}

int send_receiver_request(const std::string& path, const std::string& request) {
    if (path.empty() || path.size() > longest_path) throw std::runtime_error("socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_un address = address_of(path);
    if (!fits(path) || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("no receiver at " + path);
    }
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A short send counts as a failure. Ending the sending half marks the end of the request,
    // while the answer can still arrive on the same descriptor.
    if (sent < 0 || static_cast<std::size_t>(sent) < request.size() || ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        throw std::runtime_error("send");
    }
    return fd;
}

std::string receiver_answer(int connection, double seconds) {
    // Closes the connection on every way out, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } socket{connection};
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole answer, so a receiver that sends a few bytes now and then
    // cannot stretch the wait.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::string answer;
    char buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{socket.fd, POLLIN, 0};
        if (left < 1 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) <= 0)
            throw std::runtime_error("the receiver did not answer");
        ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0) throw std::runtime_error("the receiver did not answer");
        if (n == 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(n));
        // Exactly 262144 bytes still pass. The test runs after each read, so the text exceeds the
        // limit by at most one buffer before it is dropped.
        if (answer.size() > longest_answer) throw std::runtime_error("the receiver's answer is too long");
    }
}

std::string ask_receiver(const std::string& path, const std::string& request, double seconds) {
    return receiver_answer(send_receiver_request(path, request), seconds);
}

// Ends both directions and wakes a thread blocked on the socket; the descriptor stays open until
// it is closed.
void shutdown_socket(int socket) { ::shutdown(socket, SHUT_RDWR); }

void secure_private_folder(const std::string& path) { secure_folder(path, false); }

int claim_lock_file(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // One byte far past any content; the lock belongs to this open file description.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x7FFFFFFFFFFFFFFELL;
    lock.l_len = 1;
    // F_OFD_SETLK returns at once when the lock is taken, also by another open of the file in this
    // same process. Closing the descriptor gives the lock up.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

OldSocket clear_old_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return OldSocket::none;
    if (!S_ISSOCK(st.st_mode)) return OldSocket::not_socket;
    // Connecting is the test for life: a server that is listening sees one connection that closes
    // at once.
    int probe = connect_local(path);
    if (probe >= 0) {
        ::close(probe);
        return OldSocket::live;
    }
    // These errors speak of this process or the system running short, not of the server, so the
    // socket file is left alone.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return OldSocket::no_probe;
    // Only a refused connection proves the socket dead; a denied one may belong to a live server.
    if (errno != ECONNREFUSED) return OldSocket::live;
    ::unlink(path.c_str());
    return OldSocket::removed;
}

// Call secure_private_folder and clear_old_socket first: a file still at the path makes bind fail.
int listen_private(const std::string& path, int backlog, ListenStep& failed) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = ListenStep::create;
        return -1;
    }
    auto fail = [fd, &failed](ListenStep step) {
        int error = errno;
        ::close(fd);
        errno = error;
        failed = step;
        return -1;
    };
    sockaddr_un address = address_of(path);
    if (!fits(path)) {
        errno = ENAMETOOLONG;
        return fail(ListenStep::bind);
    }
    // The folder is already closed to others, so setting the mode after binding leaves no gap.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(ListenStep::bind);
    // The mode is set before listen, as connections are refused until then. A failed chmod is also
    // reported as the listen step.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) return fail(ListenStep::listen);
    return fd;
}

bool own_account_peer(int socket) {
    // Stricter than trusted_peer: root and the station owner are refused too, unless this process
    // runs as that account.
    std::string who = refusal_of(socket, [](const std::string& id) { return id == own_account(); });
    if (who.empty()) return true;
    std::fprintf(stderr, "refused a local connection from %s\n", who.c_str());
    return false;
}

// Tries at least once, even with `ms` 0. With 25 ms and a full backlog the tries fall at about 0,
// 10, 20 and 30 ms, since the time is checked only after a failed one.
int connect_local_within(const std::string& path, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int fd = connect_with(path, SOCK_NONBLOCK);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // A full backlog (stalled clients before us) answers EAGAIN at once: try again shortly.
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A peer that hung up also counts as readable; the next receive then tells the end. A signal
// during the wait gives -1.
int wait_readable(int socket, int ms) {
    pollfd p{socket, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
}

// On false, part of the data may already have been sent. Empty data succeeds without a send.
bool send_all(int socket, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        long n = send_no_signal(socket, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void close_socket(int socket) { ::close(socket); }

// `got` is set only on success. A receive time-out set on the socket also ends in false.
bool receive_some(int socket, char* buffer, std::size_t size, std::size_t& got) {
    for (;;) {
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

bool shutdown_sending(int socket) { return ::shutdown(socket, SHUT_WR) == 0; }

}  // namespace platform::os
