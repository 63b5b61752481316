// The small HTTP/1.1 client for the router's web server: one request on one fresh
// connection under one deadline; the answer ends by its length, its last chunk or the close.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <regex>

#include "platform/version.hpp"
#include "vellix/portmap/portmap.hpp"

namespace vellix::portmap {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Text of nothing but blanks gives an empty string, which header() relies on to spot the end of
// the headers.
std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text must match: https, user names and bracketed IPv6 hosts are refused. Without a
// port or path, the Url keeps its own defaults.
std::optional<Url> parse_url(const std::string& text) {
    static const std::regex form(R"([Hh][Tt][Tt][Pp]://([A-Za-z0-9.-]+)(?::([0-9]{1,5}))?(/[^\s]*)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    Url u;
    u.host = m[1].str();
    if (m[2].matched) {
        // At most five digits reach this point, so stol can't overflow; 0 and 65536 to 99999 are
        // still refused here.
        long port = std::stol(m[2].str());
        if (port < 1 || port > 65535) return std::nullopt;
        u.port = m[2].str();
    }
    if (m[3].matched) u.path = m[3].str();
    return u;
}

// Makes a reference absolute against the address it was found at. With a base path of /a/desc.xml,
// "ctl" becomes /a/ctl and "/ctl" stays /ctl.
std::string resolve(const std::string& base, const std::string& reference) {
    if (lower(reference.substr(0, 7)) == "http://") return reference;
    auto b = parse_url(base);
    // A relative reference returned this way is later refused by parse_url(), so http() gives
    // nothing for it.
    if (!b) return reference;
    std::string prefix = "http://" + b->host + ":" + b->port;
    if (reference.empty()) return prefix + b->path;
    if (reference.front() == '/') return prefix + reference;
    return prefix + b->path.substr(0, b->path.rfind('/') + 1) + reference;
}

// Finds the first header of that name, ignoring case. The search starts after the first newline,
// which skips the status line, and stops at a blank line, so body text is never taken for a
// header. An absent header and an empty one both give an empty string.
std::string header(const std::string& message, const std::string& name) {
    std::string wanted = lower(name) + ":";
    std::size_t at = message.find('\n');
    while (at != std::string::npos) {
        std::size_t start = at + 1;
        at = message.find('\n', start);
        std::string line = message.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (trim(line).empty()) return "";
        if (lower(line.substr(0, wanted.size())) == wanted) return trim(line.substr(wanted.size()));
    }
    return "";
}

// Reads everything received so far. Nothing means malformed or not yet complete, and http() uses
// that to decide whether to go on reading. An error status such as 500 is still a reply, for the
// caller to judge.
std::optional<HttpReply> parse_http(const std::string& raw) {
    static const std::regex status_line(R"(HTTP/1\.[01] ([0-9]{3})[^\r\n]*)");
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = raw.substr(0, end), body = raw.substr(end + 4);
    std::smatch m;
    std::string first = head.substr(0, head.find("\r\n"));
    if (!std::regex_match(first, m, status_line)) return std::nullopt;
    HttpReply reply;
    reply.status = std::stoi(m[1].str());
    // Chunked coding is tested first, and a Content-Length beside it is ignored.
    if (lower(header(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            // For "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1, the data runs from 3 to 7
            // and the next size line starts at 10, where size 0 ends the body.
            auto eol = body.find("\r\n", at);
            if (eol == std::string::npos) return std::nullopt;
            std::size_t digits = 0, size = 0;
            while (at + digits < eol && std::isxdigit(static_cast<unsigned char>(body[at + digits]))) {
                // Checked before each multiplication, so a long run of digits is refused before
                // the size can wrap around.
                if (size > max_answer) return std::nullopt;
                size = size * 16 + static_cast<std::size_t>(std::stoi(body.substr(at + digits, 1), nullptr, 16));
                ++digits;
            }
            // Whatever follows the digits on the size line, such as a chunk extension, is skipped,
            // but at least one digit is required.
            if (digits == 0) return std::nullopt;
            if (size == 0) break;
            if (body.size() - (eol + 2) < size) return std::nullopt;
            out += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
            // Passing the end means the line break after the chunk's data hasn't fully arrived.
            if (at > body.size()) return std::nullopt;
        }
        reply.body = std::move(out);
        return reply;
    }
    std::string length = header(head, "Content-Length");
    if (!length.empty()) {
        // Twelve digits at most keep stoull within its range, and the digit test keeps out signs
        // and blanks.
        if (length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        auto n = static_cast<std::size_t>(std::stoull(length));
        if (body.size() < n) return std::nullopt;
        // Bytes beyond the announced length are cut off.
        body.resize(n);
    }
    reply.body = std::move(body);
    return reply;
}

// Connects, sends the request, then reads piece by piece, each handler starting the next step.
// Whichever step ends the exchange sets `done`, and the loop at the bottom drives them all on the
// calling thread. Failures to resolve, connect or send give nothing.
std::optional<HttpReply> http(const std::string& url, const std::string& method, const std::string& body,
                              const std::string& soap_action, std::string* local, double timeout) {
    auto u = parse_url(url);
    if (!u) return std::nullopt;
    asio::io_context io;
    boost::system::error_code e;
    tcp::resolver resolver(io);
    auto addresses = resolver.resolve(u->host, u->port, e);
    if (e || addresses.empty()) return std::nullopt;
    std::string request = method + " " + u->path + " HTTP/1.1\r\nHost: " + u->host + ":" + u->port +
                          "\r\nConnection: close\r\nUser-Agent: Vellix/" + platform::version + "\r\n";
    if (!soap_action.empty())
        request += "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + soap_action + "\"\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    tcp::socket socket(io);
    std::string response;
    std::array<char, 4096> piece;
    bool done = false;
    // An answer with neither a length nor chunks always parses once its headers are in, so parsing
    // alone can't show that it is whole; such an answer ends only at the close.
    auto complete = [&] {
        auto parsed = parse_http(response);
        if (!parsed) return false;
        auto head = response.substr(0, response.find("\r\n\r\n"));
        return !header(head, "Content-Length").empty() ||
               lower(header(head, "Transfer-Encoding")).find("chunked") != std::string::npos;
    };
    // Starts one read, and its handler calls it again. The handlers hold references to the locals,
    // which works because they run only inside this function's loop.
    std::function<void()> read = [&] {
        socket.async_read_some(asio::buffer(piece), [&](boost::system::error_code error, std::size_t n) {
            // The peer's close arrives here as an error too, so what was received is kept for the
            // final parse.
            if (error) return void(done = true);
            response.append(piece.data(), n);
            // A router that sends more than any description needs gets no hearing.
            if (response.size() > max_answer) {
                response.clear();
                return void(done = true);
            }
            if (complete()) return void(done = true);
            read();
        });
    };
    asio::async_connect(socket, addresses, [&](boost::system::error_code error, const tcp::endpoint&) {
        if (error) return void(done = true);
        // The socket's own address is known only once connected: it is the one this machine uses
        // towards that host.
        if (local) {
            boost::system::error_code le;
            auto here = socket.local_endpoint(le);
            if (!le) *local = here.address().to_string();
        }
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code werror, std::size_t) {
            if (werror) return void(done = true);
            read();
        });
    });
    // One fixed end time covers connecting, sending and all reads, so a slow trickle of bytes
    // can't extend the wait. Handlers run one at a time, with `done` checked after each.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    while (!done && !io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    socket.close(e);
    io.stop();
    if (response.empty()) return std::nullopt;
    // Parsed afresh because the loop may have ended by close or deadline: an answer short of its
    // announced length or last chunk gives nothing.
    return parse_http(response);
}

}  // namespace vellix::portmap
