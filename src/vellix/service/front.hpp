#pragma once
// The public port: one listening socket for HTTP, HTTPS and WebSocket listeners, the
// connection counts per address group, the HTTP answers every part of the service
// gives, the listener page's files and the reachability probe.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "vellix/service/slot_table.hpp"

namespace vellix {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

class Service;

// The probe answers each address group at most this many times a second, so it cannot be
// used to make the station sign without end, and one address's traffic never uses up the
// directory's own probes.
class ProbeBudget {
public:
    static constexpr int per_second = 20;
    bool allowed(const std::string& group, double now);

private:
    std::mutex lock_;
    std::int64_t second_ = -1;
    std::map<std::string, int> counts_;  // this second's, by address group
};

// An IPv4 address itself; an IPv6 address its /64 ("2001:db8:1:2::/64").
std::string address_group(const std::string& address);
// 4 or 16 bytes in network order; empty when the text is no address.
std::vector<unsigned char> address_bytes(const std::string& address);
// The text of a remote address: IPv4-mapped addresses as plain IPv4, "0.0.0.0" when unknown.
std::string address_text(const boost::asio::ip::tcp::endpoint& remote);

using Acceptor = boost::asio::ip::tcp::acceptor;
// Throws boost::system::system_error from the step that failed.
std::shared_ptr<Acceptor> open_public(boost::asio::io_context& ioc, std::uint16_t port);
// Why a port could not be opened, as the "cannot listen on port N: ..." line says it.
std::string listen_failure(const boost::system::error_code& error);
// On the doorway thread: takes the listener's connections, those admitted going on to the
// network loop.
void accept_public(Service& service, std::shared_ptr<Acceptor> acceptor);
// On the network loop: moves the public listener to the port.
void listen_public(Service& service, int port);

// Every answer of the service: status, the common headers, the body, keep-alive as asked.
Answer reply(const Request& request, http::status status, std::string body, const std::string& type);
Answer json_reply(const Request& request, const boost::json::value& value, http::status status = http::status::ok);
std::string content_type(const std::string& path);
bool same_origin(const Request& request);
// The probe's nonce: the first "nonce=" piece of the query, at most 64 characters.
std::string probe_nonce(const std::string& target);
// The probe (within the budget of the caller's address group) or a static file (read on
// the caller's thread); the page's files carry the page's content policy.
Answer public_reply(Service& service, const Request& request, const std::string& group);
// The listener page's Content-Security-Policy for the host it was asked from.
std::string content_policy(const Request& request);

}  // namespace vellix
