#pragma once
// The public port: one listening socket for HTTP, HTTPS and WebSocket listeners, the
// connection counts per address group, the HTTP answers every part of the service
// gives, the listener page's files and the reachability probe.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellix {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

// A public connection's place in the connection counts; returned when the last holder lets go.
struct Slot {
    explicit Slot(std::string group_) : group(std::move(group_)) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    const std::string group;
};

inline constexpr int connections_total = 300;
inline constexpr int connections_per_group = 24;

// An IPv4 address itself; an IPv6 address its /64 ("2001:db8:1:2::/64").
std::string address_group(const std::string& address);
// 4 or 16 bytes in network order; empty when the text is no address.
std::vector<unsigned char> address_bytes(const std::string& address);
// The text of a remote address: IPv4-mapped addresses as plain IPv4, "0.0.0.0" when unknown.
std::string address_text(const boost::asio::ip::tcp::endpoint& remote);
// Connections now counted, in total and for one group (for tests and the state).
int slots_in_use(const std::string& group = "");
// The slot for a new connection, or none when a limit refuses it; `over_total` for a
// newcomer whose place a dropped connection is giving back.
std::shared_ptr<Slot> take_slot(const std::string& group, bool over_total = false);

using Acceptor = boost::asio::ip::tcp::acceptor;
// Throws boost::system::system_error from the step that failed.
std::shared_ptr<Acceptor> open_public(std::uint16_t port);
// Why a port could not be opened, as the "cannot listen on port N: ..." line says it.
std::string listen_failure(const boost::system::error_code& error);
void accept_public(std::shared_ptr<Acceptor> acceptor);
// On the network loop: moves the public listener to the port.
void listen_public(int port);
extern std::shared_ptr<Acceptor> public_acceptor;

// Every answer of the service: status, the common headers, the body, keep-alive as asked.
Answer reply(const Request& request, http::status status, std::string body, const std::string& type);
Answer json_reply(const Request& request, const boost::json::value& value, http::status status = http::status::ok);
std::string content_type(const std::string& path);
bool same_origin(const Request& request);
// The probe's nonce: the first "nonce=" piece of the query, at most 64 characters.
std::string probe_nonce(const std::string& target);
// The probe (within the budget of the caller's address group) or a static file (read on
// the caller's thread); the page's files carry the page's content policy.
Answer public_reply(const Request& request, const std::string& group);
// The listener page's Content-Security-Policy for the host it was asked from.
std::string content_policy(const Request& request);

}  // namespace vellix
