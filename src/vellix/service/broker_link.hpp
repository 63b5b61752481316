#pragma once
// The service's end of the broker link: the broker socket's thread, the reader of one
// broker connection, the writes every other part makes, the broker's station report,
// the recent spots and the numbered questions the settings API asks the broker.
#include <boost/json.hpp>

#include <mutex>
#include <string>

namespace vellix {

// Thread body: accepts the broker on its socket for the life of the process.
void serve_broker(std::string socket_path);
// Queues one text frame for the current broker; false when there is none or the link
// was given up. Never waits for the broker.
bool to_broker(const boost::json::object& message);
void send_config();
// The broker's last "station" report (empty while none).
boost::json::object station_now();
bool broker_connected();
// Asks the broker (q put in last) and waits for its answer's list; throws
// "the receiver broker is not running" or "the receiver broker did not answer".
boost::json::array ask_broker(boost::json::object message, int seconds);
// Kept spots in key order.
boost::json::array spots_now();

// The handling of one frame from the broker (also for tests without a socket).
void broker_frame(std::uint8_t type, const std::string& payload, bool from_owner);

}  // namespace vellix
