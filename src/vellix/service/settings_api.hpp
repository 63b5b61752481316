#pragma once
// The local settings API: HTTP/1.1 with JSON over the settings socket, one request per
// connection, for the settings program and the desktop spotter's Sharing tab.
#include <stop_token>
#include <string>

#include "vellix/service/front.hpp"

namespace vellix {

// Thread body: serves the socket with its workers until `stop`, then joins them.
void serve_settings(Service& service, const std::string& socket_path, std::stop_token stop);
// The answer to one request.
Answer settings_reply(Service& service, const Request& request);
// GET /api/state: the settings (secrets masked) and the status.
boost::json::object state_document(Service& service);

inline constexpr int settings_threads = 16;  // workers: requests served at once; more are closed unanswered

}  // namespace vellix
