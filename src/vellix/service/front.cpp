#include "vellix/service/front.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

#include "platform/owner.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/arrival.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}


}  // namespace

bool ProbeBudget::allowed(const std::string& group, double now) {
    std::lock_guard hold(lock_);
    auto second = static_cast<std::int64_t>(now);
    if (second != second_) {
        second_ = second;
        counts_.clear();
    }
    return ++counts_[group] <= per_second;
}

std::string address_group(const std::string& address) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec || a.is_v4()) return address;
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::vector<unsigned char> address_bytes(const std::string& address) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec) return {};
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

std::string address_text(const tcp::endpoint& remote) {
    auto a = remote.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::shared_ptr<Acceptor> open_public(asio::io_context& ioc, std::uint16_t port) {
    auto acceptor = std::make_shared<Acceptor>(ioc);
    acceptor->open(tcp::v6());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->set_option(asio::ip::v6_only(false));
    acceptor->bind(tcp::endpoint(tcp::v6(), port));
    acceptor->listen(asio::socket_base::max_listen_connections);
    // Connections are taken until none waits (accept_public): the listener never blocks.
    acceptor->non_blocking(true);
    return acceptor;
}

std::string listen_failure(const boost::system::error_code& error) {
    if (error == asio::error::address_in_use) return "another program is using it";
    if (error == asio::error::access_denied) return "this account may not use it";
    if (error == asio::error::no_descriptors) return "the service has no file descriptor left";
    if (error == asio::error::address_family_not_supported) return "this computer has no IPv6";
    return "the system refused (" + error.message() + ")";
}

// The page's files are small. The system's buffer for a connection is held to this (the
// system doubles it), so that a client that asks again and again without taking what it
// was sent costs little memory and little work before it is seen to take nothing.
constexpr int answer_buffer_bytes = 64 * 1024;

namespace {

tcp::endpoint endpoint_of(const sockaddr_storage& from, socklen_t length) {
    tcp::endpoint remote;
    if ((from.ss_family == AF_INET || from.ss_family == AF_INET6) && length <= remote.capacity()) {
        std::memcpy(remote.data(), &from, length);
        remote.resize(length);
    }
    return remote;
}

// A newcomer's connection, with its slot, begun on the network loop.
void begin(Service& service, int descriptor, const tcp::endpoint& remote, const std::string& address,
           std::shared_ptr<Slot> slot) {
    beast::error_code ec;
    tcp::socket socket(service.ioc);
    socket.assign(remote.protocol(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        return;
    }
    socket.set_option(asio::socket_base::send_buffer_size(answer_buffer_bytes), ec);
    start_arrival(service, std::move(socket), address, std::move(slot));
}

// Newcomers for whom the network loop is to make room in a full pool, at most this many at a
// time: each holds a descriptor beside those the pool counts. The doorway takes no more
// connections meanwhile (they wait in the system's queue, in their order).
constexpr int most_making_room = 8;

void go_on_taking(Service& service) {
    if (auto waiting = std::exchange(service.waiting_acceptor, nullptr); waiting && waiting->is_open())
        accept_public(service, waiting);
}

// Whether the doorway is to stop taking connections until the network loop has made room for
// those it was handed; if so it waits, with `acceptor` kept for when it goes on.
bool doorway_full(Service& service, const std::shared_ptr<Acceptor>& acceptor) {
    if (service.making_room.load() < most_making_room) return false;
    service.waiting_acceptor = acceptor;
    service.doorway_waits = true;
    // The loop may have gone below the most before the flag was set: then no one else goes on.
    if (service.making_room.load() < most_making_room && service.doorway_waits.exchange(false)) {
        service.waiting_acceptor = nullptr;
        return false;
    }
    return true;
}

// One accepted descriptor, on the doorway thread: a group past its budget of new connections,
// or a newcomer with no place, is closed before anything is read and before the network loop
// watches its socket.
void arrived(Service& service, int descriptor, const tcp::endpoint& remote) {
    std::string address = address_text(remote);
    std::string group = address_group(address);
    if (!service.budget.connection(group, service.clock.now())) {
        ::close(descriptor);
        return;
    }
    SlotTable& slots = service.slots;
    if (auto slot = slots.take(group, false, descriptor)) {
        asio::post(service.ioc, [&service, descriptor, remote, address = std::move(address), slot = std::move(slot)] {
            begin(service, descriptor, remote, address, slot);
        });
        return;
    }
    // A full pool makes room by its least advanced holder, on the network loop where the
    // holders run; the newcomer takes that place (the dropped one gives its slot back as it goes).
    if (!slots.full() || slots.in_use(group) >= slots.per_group()) {
        ::close(descriptor);
        return;
    }
    ++service.making_room;
    asio::post(service.ioc, [&service, descriptor, remote, address = std::move(address), group = std::move(group)] {
        // Past the most, the doorway stopped taking connections: it goes on once below it.
        if (service.making_room-- == most_making_room && service.doorway_waits.exchange(false))
            asio::post(service.doorway, [&service] { go_on_taking(service); });
        SlotTable& table = service.slots;
        auto slot = table.make_room(group) ? table.take(group, true, descriptor) : nullptr;
        if (!slot) {
            ::close(descriptor);
            return;
        }
        begin(service, descriptor, remote, address, std::move(slot));
    });
}

// Connections taken at most this many at a time before the doorway's other work runs again.
constexpr int accepted_per_turn = 64;

}  // namespace

// Waiting connections are taken a few dozen a turn straight from the listening socket, on the
// doorway thread, so a flood of them is refused at the cost of accept and close alone and the
// network loop never waits behind the refusals.
void accept_public(Service& service, std::shared_ptr<Acceptor> acceptor) {
    acceptor->async_wait(Acceptor::wait_read, [&service, acceptor](beast::error_code ec) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
        int failed = 0;
        for (int taken = 0; !ec && !failed && taken < accepted_per_turn; ++taken) {
            if (doorway_full(service, acceptor)) return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            int descriptor = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&from), &length,
                                       SOCK_CLOEXEC);
            if (descriptor >= 0)
                arrived(service, descriptor, endpoint_of(from, length));
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            else if (errno != ECONNABORTED && errno != EINTR && errno != EPROTO)
                failed = errno;
        }
        if (!ec && !failed) {
            accept_public(service, acceptor);
            return;
        }
        // Out of descriptors or memory: the listener waits a little before it tries again.
        auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(200));
        timer->async_wait([&service, acceptor, timer](beast::error_code) {
            if (acceptor->is_open()) accept_public(service, acceptor);
        });
    });
}

void listen_public(Service& service, int port) {
    int old = service.listening_port.load();
    if (port == old) return;
    std::shared_ptr<Acceptor> fresh;
    try {
        fresh = open_public(service.doorway, static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& e) {
        say("cannot listen on port " + std::to_string(port) + ": " + listen_failure(e.code()) + "; still on port " +
            std::to_string(old));
        return;
    }
    service.listening_port.store(port);
    asio::post(service.doorway, [&service, fresh] {
        auto previous = std::exchange(service.public_acceptor, fresh);
        accept_public(service, fresh);
        if (previous) {
            beast::error_code ignored;
            previous->close(ignored);
        }
    });
    say("listening page now on port " + std::to_string(port) + " (was " + std::to_string(old) + ")");
    reach_settings_changed(service);
    service.checkins.soon();
}

Answer reply(const Request& request, http::status status, std::string body, const std::string& type) {
    Answer a{status, request.version()};
    a.set(http::field::server, "Vellix");
    a.set(http::field::content_type, type);
    a.set(http::field::cache_control, "no-cache");
    a.set("X-Content-Type-Options", "nosniff");
    a.set("Referrer-Policy", "no-referrer");
    a.set("X-Frame-Options", "SAMEORIGIN");
    a.body() = std::move(body);
    a.prepare_payload();
    a.keep_alive(request.keep_alive());
    return a;
}

Answer json_reply(const Request& request, const json::value& value, http::status status) {
    return reply(request, status, json::serialize(value), "application/json");
}

std::string content_type(const std::string& path) {
    static const std::map<std::string, std::string> table{
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"},         {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"}};
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    auto it = table.find(name.substr(dot));
    return it == table.end() ? "application/octet-stream" : it->second;
}

bool same_origin(const Request& request) {
    std::string origin(request[http::field::origin]);
    if (origin.empty()) return true;
    auto scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string host(request[http::field::host]);
    if (host.empty()) return false;
    return iequals(origin.substr(scheme + 3), host);
}

std::string probe_nonce(const std::string& target) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        auto amp = query.find('&', at);
        std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (piece.rfind("nonce=", 0) == 0) return piece.substr(6, 64);
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return "";
}

std::string content_policy(const Request& request) {
    std::string policy = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
    // The page's WebSocket goes back to the host the page came from, by ws: or wss:.
    std::string host(request[http::field::host]);
    bool plain_host = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (plain_host) policy += "; connect-src 'self' ws://" + host + " wss://" + host;
    return policy;
}

Answer public_reply(Service& service, const Request& request, const std::string& group) {
    auto not_found = [&] { return reply(request, http::status::not_found, "Not found\n", "text/plain"); };
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return reply(request, http::status::method_not_allowed, "", "text/plain");
    std::string target(request.target());
    if (target.rfind("/vellix/probe", 0) == 0) {
        if (!service.probes.allowed(group, service.clock.now()))
            return reply(request, http::status::too_many_requests, "Too many requests\n", "text/plain");
        auto settings = service.settings.now();
        return json_reply(request, json::object{{"id", settings->directory.id},
                                                {"signature", sign(settings->directory.secret, "probe:" + probe_nonce(target))}});
    }
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos || path.find("/.") != std::string::npos ||
        path.find('\\') != std::string::npos || path[0] != '/' || !platform::os::plain_file_name(path))
        return not_found();
    try {
        std::error_code ec;
        const std::string& www = service.paths.www;
        if (!std::filesystem::is_regular_file(www + path, ec)) return not_found();
        Answer a = reply(request, http::status::ok, read_file(www + path), content_type(path));
        if (content_type(path).rfind("text/html", 0) == 0) a.set("Content-Security-Policy", content_policy(request));
        return a;
    } catch (const std::exception&) {
        return not_found();
    }
}

}  // namespace vellix
