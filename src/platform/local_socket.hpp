#pragma once
// Local stream sockets (AF_UNIX, addressed by file path) between the web SDR programs:
// listening sockets, the check of the account behind a connection, connecting, and one
// request/answer exchange with an engine's control socket. Every socket made here is
// closed on exec, so programs started later do not hold it open.
#include <cstddef>
#include <string>

namespace platform::os {

// A listening socket for the service's own sockets (backlog 8). The socket's folder is
// made before binding and closed to everyone but this account and, when a station
// owner is set, the owner's group; a folder whose mode cannot be set (or that belongs
// to another account or is a shared sticky folder) stops the server. An old socket at
// the path is replaced; any other kind of file there is left alone, and listening fails.
// Throws "socket path too long: P", "cannot open a socket for P (...)",
// "cannot listen on P (...)" or "cannot secure the socket folder F: ...".
int local_server(const std::string& path);
// A listening socket (backlog 1) in a folder closed to everyone but this account.
int audio_server(const std::string& path);
// The accepted connection, or a negative value.
int accept_socket(int listening);
// True when the connection may be served: the peer runs as root, as the station owner
// or as this process's account. Otherwise (also when the peer's account cannot be
// read) writes "refused a local connection from <account>" on standard error.
bool trusted_peer(int socket);
// The same check without a word: empty when the connection may be served, else who was
// refused (an account name, or "an account that cannot be read").
std::string untrusted_peer(int socket);
// Send and receive time-outs in seconds; a value <= 0 leaves that direction unchanged.
void set_timeouts(int socket, double send_seconds, double receive_seconds);
// A connected socket, or -1 (errno ENAMETOOLONG for a path outside 1 to 107 bytes).
int connect_local(const std::string& path);
// The same, never waiting: the socket is non-blocking before it connects, so a
// listener whose backlog is full fails at once (EAGAIN) instead of holding the caller.
// The socket stays non-blocking.
int connect_local_nonblocking(const std::string& path);
// send() that never raises SIGPIPE on a peer that has gone: returns what send returns.
long send_no_signal(int socket, const void* data, unsigned long size);
// Sends the request, half-closes, and returns the whole answer. Throws "socket path too
// long: P", "socket", "no receiver at P", "send", "the receiver did not answer" or
// "the receiver's answer is too long" (over 262144 bytes).
std::string ask_receiver(const std::string& path, const std::string& request, double seconds);
// The two halves of ask_receiver, for a caller that has several requests in flight:
// the first connects, sends and half-closes, returning the connection (same errors as
// above); the second reads the whole answer and closes the connection in every case.
int send_receiver_request(const std::string& path, const std::string& request);
std::string receiver_answer(int connection, double seconds);
void shutdown_socket(int socket);

// The pieces of a server that only this account may reach (an engine's control socket).
// Creates the socket's folder and closes it to everyone but this account (0700); throws
// "cannot secure the socket folder F: ..." as local_server does.
void secure_private_folder(const std::string& path);
// Holds an exclusive lock on `file` (created 0600, links not followed) for as long as
// the returned descriptor stays open; -1 when it cannot be opened or another process
// holds it.
int claim_lock_file(const std::string& file);
// What sat at a socket path before a server binds there.
enum class OldSocket {
    none,        // nothing
    removed,     // a socket nobody listens on, now deleted
    live,        // a server answers, or the socket cannot be reached: left alone
    not_socket,  // some other kind of file: left alone
    no_probe,    // no socket could be made for the probe
};
OldSocket clear_old_socket(const std::string& path);
// A listening socket at `path` that only this account may connect to (0600).
enum class ListenStep { create, bind, listen };
// The descriptor, or -1 with `failed` naming the step that failed (errno kept).
int listen_private(const std::string& path, int backlog, ListenStep& failed);
// The account id of the peer (as own_account gives it); empty when it cannot be read.
std::string peer_account(int socket);
// A connected (blocking) socket, trying for at most `ms` while the listener's backlog is
// full; -1 with errno when it fails or the time is up.
int connect_local_within(const std::string& path, int ms);
// True when the peer runs as this process's own account; otherwise (also when the
// account cannot be read) writes "refused a local connection from <account>" on
// standard error.
bool own_account_peer(int socket);
// Waits up to `ms` for the socket to become readable (0 also when it is closed or
// fails): 1 readable, 0 not in time, -1 the wait failed.
int wait_readable(int socket, int ms);
// Sends all of `data` without raising SIGPIPE; false at the first failed send.
bool send_all(int socket, const std::string& data);
// One read of at most `size` bytes; false when it fails. `got` 0 is the end of the stream.
bool receive_some(int socket, char* buffer, std::size_t size, std::size_t& got);
// Ends this side's sending; the peer reads the end of the stream.
bool shutdown_sending(int socket);
void close_socket(int socket);

}  // namespace platform::os
