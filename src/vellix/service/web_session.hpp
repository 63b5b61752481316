#pragma once
// A WebSocket listener's session on the public port, over plain TCP or TLS.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "vellix/service/front.hpp"
#include "vellix/service/streams.hpp"

namespace vellix {

class Service;
struct Slot;

// Takes the connection over from the HTTP request that asked for the upgrade; the slot
// goes with it. A plain stream has no TLS context.
void open_web_session(Service& service, boost::beast::tcp_stream&& stream, Request request, std::string address,
                      std::shared_ptr<Slot> slot, bool local_page);
void open_web_session(Service& service, TlsStream&& stream, Request request, std::string address,
                      std::shared_ptr<Slot> slot, bool local_page, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace vellix
