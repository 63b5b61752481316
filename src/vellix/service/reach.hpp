#pragma once
// What the service core uses of the station's reachability work: the directory
// check-ins, the relay tunnel, the HTTPS certificate and the router port mapping.
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellix/portmap/portmap.hpp"

namespace vellix {

// Directory registration and the last check-in.
extern boost::json::object directory_state;
extern std::mutex directory_lock;
// The relay connection.
extern boost::json::object relay_state;
extern std::mutex relay_lock;

// The station's HTTPS certificate; `use_certificate` replaces context, name and times together.
struct HttpsState {
    std::mutex lock;
    std::shared_ptr<boost::asio::ssl::context> context;  // empty until a certificate is installed
    bool in_use = false;
    std::string name;        // the certificate's host name
    double not_before = 0;   // seconds since 1970, UTC
    double not_after = 0;
    boost::json::object work = {{"state", "none"}};  // the certificate work, as shown to the settings program
};
extern HttpsState https;
void use_certificate(std::shared_ptr<boost::asio::ssl::context> context, const std::string& name, double not_before,
                     double not_after);

struct RouterMapping {
    std::string state = "off", method, external_ip;
    std::int64_t external_port = 0;
    std::string error;
    double expires = 0;
};
struct FailedMapping {
    std::string state, error, external_ip;
    std::int64_t external_port = 0;
};
struct ReachState {
    std::mutex lock;
    std::condition_variable wake;
    std::uint32_t changes = 0;
    RouterMapping router;
    bool fallback = false;
    std::string why;
    std::int64_t port = 0;
    FailedMapping failed;
    double leave_at = 0;
    std::string leave_note;
    bool check_now = false;       // a direct attempt is asked for now
    bool direct_in_checkins = false;  // set when the station has left the relay
    bool probe = false;           // the next check-in asks the directory to probe
    double asked = 0;             // when the directory took the last probe request
    int misses = 0;
    bool reachable = false, unreachable = false;
    double fallback_since = 0, direct_asked = 0, left_relay_at = 0;
};
extern ReachState reach;
// The reach record as the settings program reads it; taken by the caller under reach.lock.
boost::json::object reach_document();

// Path of the extra certificate authority (--trust); empty for none.
extern std::string extra_trust;

void heartbeat_soon();
// Held for one whole check-in.
extern std::mutex checkin_lock;
// One check-in with the directory; catches its own failures.
void heartbeat_once();
void set_directory_state(boost::json::object state);
// VELLIX_DIRECT_EVERY in seconds, 0 when unset; the periods of trying to leave the relay
// (else 120 s) and of asking the directory for the direct test while on it (else 600 s).
double tests_every();
double direct_every();
double old_direct_every();
// Now, seconds since 1970 cut to whole seconds; a boolean setting (false when absent).
double wall_now();
bool flag(const boost::json::object& settings, const char* section, const char* key);
// The service's one port mapper and whether mapping is off for this run (--portmap off).
extern portmap::Mapper* port_mapper;
extern bool portmap_switched_off;
// Tries to take the station off the relay; true when it left.
bool leave_relay(bool map);
void reach_settings_changed();
void relay_settings_changed();
// Thread bodies; they never return.
void heartbeats();
void https_certificates();
void relay_hosting();
void reachability();

// Lower-case hexadecimal HMAC-SHA256 of the message keyed with the key (64 characters).
std::string sign(const std::string& key, const std::string& message);
// A 4xx answer of the directory; the message is the sentence shown to the user.
struct Refused : std::runtime_error {
    Refused(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};
// POST of a JSON body to the directory; returns the answer's body or throws a sentence.
std::string post(const std::string& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers);

// Ended sessions by the way they used (read by the check-ins).
extern std::atomic<int> paths_direct, paths_p2p, paths_tunnel;

}  // namespace vellix
