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
// to `take`; others are closed at once and told in the log as `RefusalLog` says; a failed
// accept is tried again 200 ms later.
void accept_trusted(int listening, const std::function<void(int)>& take);

// Refused local connections in the log: the first at once, those that follow within a
// minute counted and told in one line with their number when the minute is over, so an
// outsider who keeps knocking fills no log. Times in seconds of any steady clock.
class RefusalLog {
public:
    static constexpr double every = 60;
    // The line to log for this refusal now, or empty when it is only counted.
    std::string refused(const std::string& who, double now);
    // The count line once its minute is over, or empty.
    std::string due(double now);
    // Seconds until `due` has a line; negative when nothing is counted.
    double wait(double now) const;

private:
    double told_ = -1;
    long count_ = 0;
    std::string last_who_;
};

// The process's descriptors: its (soft) limit, how many are open now, and raising the soft
// limit to the hard one, as the service does at start.
int descriptor_limit();
int descriptors_open();
void raise_descriptor_limit();

// "Vellix <version> · Morlith <version>"
std::string software_text();

}  // namespace vellix
