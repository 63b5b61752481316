#pragma once
// The public port's HTTP connections: requests answered one after another while the client
// keeps the connection, until it closes or asks for a WebSocket.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string>

#include "vellix/service/streams.hpp"

namespace vellix {

class Service;
struct Slot;

// The bytes already read begin the first request; the slot goes with the connection.
void serve_http(Service& service, boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                std::string address, std::shared_ptr<Slot> slot);
// After the handshake: the connection's reading starts on the network loop.
void serve_https(Service& service, TlsStream&& stream, boost::beast::flat_buffer&& buffer, std::string address,
                 std::shared_ptr<Slot> slot, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace vellix
