#pragma once
// A connection just accepted on the public port, whose protocol is not known yet.
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace vellix {

class Service;
struct Slot;

// Tells TLS from plain HTTP by the first bytes and hands the connection on: plain at once,
// TLS after its handshake on the handshake thread.
void start_arrival(Service& service, boost::asio::ip::tcp::socket socket, std::string address,
                   std::shared_ptr<Slot> slot);

}  // namespace vellix
