#pragma once
// Process-wide state of the service that several of its parts share: its paths, its
// one I/O context and the clock the listener limits run on.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <string>

#include "platform/places.hpp"

namespace vellix {

// Settings file, www folder, owner file, broker socket, settings socket.
extern os::ServicePlaces paths;
// The one I/O context: every HTTP, WebSocket and relay operation runs on its thread.
extern boost::asio::io_context ioc;
// The public port now open; 0 until start-up opened it.
extern std::atomic<int> listening_port;

// Seconds of the monotonic clock. Tests may replace the source to move time on.
double steady_now();
void set_clock(std::function<double()> source);

// Serves a local listening socket for ever: each connection of a trusted peer is handed
// to `take`; others are closed at once; a failed accept is tried again 200 ms later.
void accept_trusted(int listening, const std::function<void(int)>& take);

// "Vellix <version> · Morlith <version>"
std::string software_text();

}  // namespace vellix
