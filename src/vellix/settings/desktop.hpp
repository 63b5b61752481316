#pragma once
// The settings pages' small layer over the system: where the service's settings socket
// lies, whether the service runs, the LAN address, starting the receiver broker and
// running the service program elevated to change the station owner or staying on the
// air. Holds no state; every call looks at the system afresh.
#include <functional>
#include <string>
#include <vector>

namespace vellix::desktop {

inline constexpr const char* owner_consent = "Your system asks for an administrator's password for this.";
inline constexpr const char* stay_on_air_title = "Keep sharing when nobody is signed in";
inline constexpr const char* stay_on_air_help =
    "Your receivers start with the computer and keep running when you sign out. Your system asks for an "
    "administrator's password for this change.";
inline constexpr const char* service_not_running =
    "Start it with “systemctl start vellix” (or in your system's services settings), or install Vellix again.";
inline constexpr const char* broker_not_running =
    "Off the air: your receiver broker is not running (it starts when you sign in)";

std::string settings_socket();
// Receive and send time-outs; the result of the second setsockopt.
int socket_timeouts(int socket, int seconds);

struct Interface {
    bool up = false;
    bool loopback = false;
    unsigned address = 0;  // IPv4, host order
};
// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of the first interface
// that is up and no loopback; empty when none.
std::string first_private(const std::vector<Interface>& interfaces);
std::string lan_address();

// The default socket: missing unless it accepts a connection. Another path: missing when
// no file of that name exists.
bool service_missing(const std::string& socket_path);
// Starts the broker program in a session of its own; false when it could not be started.
bool start_broker();
// The broker program start_broker runs: <program folder>/vellix-broker unless set (tests).
void set_broker_program(const std::string& path);

// Elevation runs "<command> <program folder>/vellix <verb> <value>"; the command is
// VELLIX_ELEVATE when set, else pkexec. The window's main loop goes on meanwhile; `done`
// gets the outcome on it later.
void become_owner(std::function<void(bool)> done);
// How long an elevated verb may run before it and everything it started are ended
// (120 s; tests shorten it).
void set_elevation_limit(int seconds);
bool stay_on_air();
// `done` gets whether the verb succeeded and the system now stays on the air as asked.
void set_stay_on_air(bool on, std::function<void(bool)> done);
std::string owner_name();
// The account id this program runs as, in decimal.
std::string own_account();

}  // namespace vellix::desktop
