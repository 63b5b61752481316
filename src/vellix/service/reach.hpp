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
#include <stop_token>
#include <string>
#include <vector>

#include "vellix/portmap/portmap.hpp"

namespace vellix {

class Service;

// A status record (the directory registration and last check-in, the relay connection),
// replaced whole and read as a copy.
class Record {
public:
    explicit Record(boost::json::object first) : value_(std::move(first)) {}
    boost::json::object get() const;
    void set(boost::json::object value);

private:
    mutable std::mutex lock_;
    boost::json::object value_;
};

// The station's HTTPS certificate, replaced whole (context, name and times together), and
// the certificate work as shown to the settings program.
class HttpsState {
public:
    struct Certificate {
        std::shared_ptr<boost::asio::ssl::context> context;  // empty until a certificate is installed
        bool in_use = false;
        std::string name;        // the certificate's host name
        double not_before = 0;   // seconds since 1970, UTC
        double not_after = 0;
    };
    Certificate certificate() const;
    void install(std::shared_ptr<boost::asio::ssl::context> context, const std::string& name, double not_before,
                 double not_after);
    void set_work(boost::json::object work);
    // The work, with the name and expiry of a certificate in use and valid at `now`.
    boost::json::object status(double now) const;

private:
    mutable std::mutex lock_;
    Certificate certificate_;
    boost::json::object work_ = {{"state", "none"}};
};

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
    std::condition_variable_any wake;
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
// The reach record as the settings program reads it; taken by the caller under reach.lock.
boost::json::object reach_document(const ReachState& reach);

// The check-ins with the directory: the wish for one soon, the one at a time, and the
// wake-up of the certificate work when the directory's record changes.
class Checkins {
public:
    // A check-in soon (at most one per five seconds).
    void soon();
    // Waits up to `seconds` for a wish or the stop; clears the wish before a check-in.
    void wait(double seconds, std::stop_token stop);
    void clear();
    // Held for one whole check-in.
    std::mutex whole;
    // Notified when the directory's record changes.
    std::condition_variable_any record_changed;

private:
    std::mutex lock_;
    std::condition_variable_any wanted_now_;
    bool wanted_ = false;
};

// One check-in with the directory; catches its own failures.
void heartbeat_once(Service& service);
void set_directory_state(Service& service, boost::json::object state);
// VELLIX_DIRECT_EVERY in seconds, 0 when unset; the periods of trying to leave the relay
// (else 120 s) and of asking the directory for the direct test while on it (else 600 s).
double tests_every();
double direct_every();
double old_direct_every();
// Now, seconds since 1970 cut to whole seconds.
double wall_now();
// Tries to take the station off the relay; true when it left.
bool leave_relay(Service& service, bool map);
void reach_settings_changed(Service& service);
void relay_settings_changed(Service& service);
// Thread bodies; they return once `stop` is asked.
void heartbeats(Service& service, std::stop_token stop);
void https_certificates(Service& service, std::stop_token stop);
void relay_hosting(Service& service, std::stop_token stop);
void reachability(Service& service, std::stop_token stop);

// Lower-case hexadecimal HMAC-SHA256 of the message keyed with the key (64 characters).
std::string sign(const std::string& key, const std::string& message);
// A 4xx answer of the directory; the message is the sentence shown to the user.
struct Refused : std::runtime_error {
    Refused(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};
// POST of a JSON body to the directory (`trust`: an extra certificate authority's file, or
// empty); returns the answer's body or throws a sentence.
std::string post(const std::string& trust, const std::string& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers);
// The same, its answer read as JSON; an answer that is not says so in a sentence.
boost::json::value post_json(const std::string& trust, const std::string& url, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vellix
