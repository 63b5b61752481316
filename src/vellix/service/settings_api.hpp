#pragma once
// The local settings API: HTTP/1.1 with JSON over the settings socket, one request per
// connection, for the settings program and the desktop spotter's Sharing tab.
#include <string>

#include "vellix/service/front.hpp"

namespace vellix {

// Thread body: serves the socket for the life of the process.
void serve_settings(std::string socket_path);
// The answer to one request.
Answer settings_reply(const Request& request);
// GET /api/state: the settings (secrets masked) and the status.
boost::json::object state_document();

inline constexpr int settings_threads = 16;  // requests served at once; more are closed unanswered

}  // namespace vellix
