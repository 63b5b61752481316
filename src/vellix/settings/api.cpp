/*
 * Sends one request over a Unix stream socket and blocks its caller until the whole answer is read
 * or the exchange fails. request builds the text and send_all writes it; read_answer then takes
 * the status line, the headers and the body from a Reader, which keeps bytes that arrived ahead of
 * need. A failure at any step becomes a default ApiReply, so a half-read answer is not handed out.
 * Requests share nothing but the socket path; each opens its own connection and closes it on
 * return.
 */
#include "vellix/settings/api.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vellix/settings/desktop.hpp"

namespace vellix::pages {
namespace {

// Bounds a single line as well as the status line and headers together, their CRLFs included.
constexpr std::size_t header_limit = 8192;
constexpr std::size_t body_limit = 8u << 20;

// The default is looked up at the first call and then kept. If the lookup throws, the path is
// empty and request gives status 0.
std::string& path() {
    static std::string value = [] {
        try {
            return desktop::settings_socket();
        } catch (...) {
            return std::string();
        }
    }();
    return value;
}

// Closes the descriptor on each way out of request, exceptions included.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered reader of the answer; false at end of stream, time-out or error.
struct Reader {
    int fd;
    std::string buffer;
    // Tells an orderly end of stream from a time-out or error, since more() returns false for
    // both; a body without a length depends on it.
    bool closed = false;
    bool more() {
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) closed = true;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }
    // One line ending in CRLF (the CRLF dropped) within `limit` bytes.
    bool line(std::string& out, std::size_t limit) {
        for (;;) {
            std::size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                if (end > limit) return false;
                out = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            // Gives up on a line with no end in sight, so the buffer cannot grow without bound.
            if (buffer.size() > limit || !more()) return false;
        }
    }
    // Appends to `out` instead of replacing it, which lets the chunk loop gather the body piece by
    // piece.
    bool exactly(std::size_t count, std::string& out) {
        while (buffer.size() < count)
            if (!more()) return false;
        out.append(buffer, 0, count);
        buffer.erase(0, count);
        return true;
    }
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    std::size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

bool read_answer(int fd, ApiReply& reply) {
    Reader in{fd, {}};
    std::string status_line;
    if (!in.line(status_line, header_limit)) return false;
    if (status_line.compare(0, 5, "HTTP/") != 0) return false;
    std::size_t space = status_line.find(' ');
    // Three characters must follow the space: "HTTP/1.1 200" has it at 8 and is 12 long, so it
    // just passes.
    if (space == std::string::npos || status_line.size() < space + 4) return false;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return false;
        status = status * 10 + (status_line[i] - '0');
    }
    std::size_t header_size = status_line.size() + 2;
    long long length = -1;
    bool chunked = false;
    for (;;) {
        std::string field;
        if (!in.line(field, header_limit)) return false;
        header_size += field.size() + 2;
        if (header_size > header_limit) return false;
        if (field.empty()) break;
        std::size_t colon = field.find(':');
        if (colon == std::string::npos) return false;
        std::string name = lower(trim(field.substr(0, colon))), value = trim(field.substr(colon + 1));
        if (name == "content-length") {
            // Digits alone, so no sign gets through, and at most 12 of them, so std::stoll cannot
            // overflow.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12)
                return false;
            length = std::stoll(value);
        } else if (name == "transfer-encoding") {
            chunked = lower(value).find("chunked") != std::string::npos;
        }
    }
    std::string body;
    // The order decides how the body ends: these statuses have none whatever the headers say,
    // chunked wins over a Content-Length, and with neither the body runs until the peer closes.
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
    } else if (chunked) {
        for (;;) {
            std::string size_line;
            if (!in.line(size_line, 64)) return false;
            std::size_t size = 0;
            std::size_t i = 0;
            for (; i < size_line.size() && std::isxdigit(static_cast<unsigned char>(size_line[i])); ++i) {
                size = size * 16 + static_cast<std::size_t>(std::stoi(size_line.substr(i, 1), nullptr, 16));
                // Tested after each hex digit, so the size cannot wrap: "1a" gives 1, then 26,
                // while a long run of digits stops at the limit.
                if (size > body_limit) return false;
            }
            if (i == 0) return false;
            // The zero chunk ends the body. What follows it stays unread, as the connection is not
            // used again.
            if (size == 0) break;
            if (body.size() + size > body_limit) return false;
            std::string crlf;
            if (!in.exactly(size, body) || !in.exactly(2, crlf) || crlf != "\r\n") return false;
        }
    } else if (length >= 0) {
        if (static_cast<unsigned long long>(length) > body_limit) return false;
        if (!in.exactly(static_cast<std::size_t>(length), body)) return false;
    } else {
        // Just an orderly close completes this body; a time-out leaves `closed` false and fails
        // the answer instead of passing on a cut-off text.
        while (!in.closed) {
            if (in.buffer.size() > body_limit) return false;
            if (!in.more() && !in.closed) return false;
        }
        body = std::move(in.buffer);
        if (body.size() > body_limit) return false;
    }
    reply.status = status;
    reply.body = std::move(body);
    return true;
}

const char* word(Method method) {
    return method == Method::get ? "GET" : method == Method::put ? "PUT" : "POST";
}

}  // namespace

void use_socket(const std::string& p) { path() = p; }
std::string socket_path() { return path(); }

ApiReply request(Method method, const std::string& target, const std::string& body, int seconds) {
    try {
        const std::string where = path();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must be shorter than the array: the zeroed address then keeps a NUL after the
        // copied bytes.
        if (where.empty() || where.size() >= sizeof address.sun_path) return {};
        std::memcpy(address.sun_path, where.data(), where.size());
        Socket s;
        s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return {};
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
        desktop::socket_timeouts(s.fd, seconds);
        std::string text = std::string(word(method)) + " " + target +
                           " HTTP/1.1\r\nHost: vellix\r\nX-Vellix: 1\r\nContent-Type: application/json\r\n";
        // A PUT or POST with an empty body still states a length of 0.
        if (!body.empty() || method != Method::get) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (!send_all(s.fd, text)) return {};
        ApiReply reply;
        if (!read_answer(s.fd, reply)) return {};
        return reply;
    } catch (...) {
        return {};
    }
}

ApiReply ask(const std::string& method, const std::string& target, const std::string& body, int seconds) {
    return request(method == "GET" ? Method::get : method == "PUT" ? Method::put : Method::post, target, body, seconds);
}

}  // namespace vellix::pages
