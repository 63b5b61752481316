#pragma once
// The online callsign feeds: calls spotted in the last hour on a DX cluster (telnet) and
// on PSK Reporter's MQTT feed. One engine of the machine (the holder of a lock file) runs
// the feeds and rewrites a shared file every 30 s; every other engine reads that file.
// Also the shared helpers of the callsign check: the file lock, the replace-by-move and
// the normalisation of a callsign taken from an outside source.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/dx_clusters.hpp"

namespace callsign {

// One line "Callsign check: ..." (the text given) on standard error, written whole.
void tell(const std::string& line);
// The calling thread runs below normal priority (background work of the gate).
void lower_thread_priority();
// Seconds of the steady clock.
double steady_seconds();

// Upper case, trailing ',' and '.' removed; empty unless a callsign shorter than 16.
std::string feed_call(const std::string& text);

// An exclusive lock on a lock file, between processes and between objects of one
// process alike (an open-file-description lock). Held until destruction.
class FileLock {
public:
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool try_lock();
    bool locked() const { return locked_; }
    // Why the file at the path can never be the lock ("it is not a regular file", ...: a
    // link, a FIFO or another account's file sits there); empty when it can.
    const std::string& refusal() const { return refusal_; }

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
    std::string refusal_;
};

// Moves `from` over `to`; false when it cannot.
bool replace_file(const std::string& from, const std::string& to);

using CallTimes = std::unordered_map<std::string, double>;

bool write_online_file(const std::string& path, const CallTimes& calls, double now);
std::optional<CallTimes> read_online_file(const std::string& path, double now);

// ---- feed pacing ----

struct FeedState {
    double next = 0;
    double backoff = 60;
};

std::map<std::string, FeedState> read_feed_states(const std::string& path);
bool write_feed_states(const std::string& path, const std::map<std::string, FeedState>& states);

class FeedSchedule {
public:
    FeedSchedule(std::string path, std::string name, std::function<double()> clock, double start);
    double earliest() const;
    void attempt();
    void healthy();
    void closed();

private:
    std::string path_, name_;
    std::function<double()> clock_;
    double start_;
};

// Resolves (on a thread of its own, at most 20 s) and connects without blocking; the
// socket stays non-blocking. Both give up when `stop` rises.
bool connect_to(int& socket, const std::string& host, int port, const std::atomic<bool>& stop);
bool send_all(int socket, const char* data, std::size_t length, const std::atomic<bool>& stop);

// ---- DX cluster ----

struct ClusterSpot {
    std::string spotter;
    std::string dx;
};

std::string cluster_login(const std::string& call);
std::optional<ClusterSpot> parse_cluster_line(const std::string& text);

// The protocol side of one telnet session: bytes in, text to send out, spots out.
class ClusterSession {
public:
    explicit ClusterSession(std::string login);
    std::string receive(const char* data, std::size_t length, double now);
    std::string idle(double now) { return next_step(now, false); }
    std::string next_step(double now, bool prompt);
    void line(const std::string& text);
    std::vector<ClusterSpot> take_spots();
    const std::string& software() const { return software_; }

private:
    std::string login_;
    std::string pending_;
    std::string software_;
    bool logged_in_ = false;
    bool commands_sent_ = false;
    double login_time_ = 0;
    int telnet_skip_ = 0;
    std::vector<ClusterSpot> spots_;
};

// ---- MQTT (3.1.1, the few packets the feed needs) ----

struct MqttPacket {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::string body;
};

class MqttReader {
public:
    void feed(const char* data, std::size_t length) { buffer_.append(data, length); }
    std::optional<MqttPacket> next();
    bool failed() const { return failed_; }

private:
    std::string buffer_;
    bool failed_ = false;
};

std::string mqtt_connect(const std::string& client_id, int keep_alive);
std::string mqtt_subscribe(int packet_id, const std::vector<std::string>& topics);
std::string mqtt_pingreq();
std::string mqtt_disconnect();
std::vector<std::string> pskreporter_topics();
std::optional<std::pair<std::string, std::string>> mqtt_publish(const MqttPacket& packet);
std::vector<std::string> pskreporter_calls(const std::string& payload);

// ---- the feeds ----

class OnlineCalls {
public:
    struct Config {
        std::string online_file;
        std::string lock_file;
        std::string receiver_call;
        bool run_feeds = true;
        std::function<double()> clock;
        std::vector<dxcluster::Node> clusters;
        std::string mqtt_host;
        int mqtt_port = 1883;
        double lock_retry_s = 30;
        double write_every_s = 30;
        double read_every_s = 15;
    };

    explicit OnlineCalls(Config config);
    ~OnlineCalls();
    OnlineCalls(const OnlineCalls&) = delete;
    OnlineCalls& operator=(const OnlineCalls&) = delete;

    void stop();
    bool wait(double seconds);
    bool seen(const std::string& call) const;
    void add(const std::string& call);
    std::size_t size() const;
    std::string status() const;
    std::string state_path() const;
    bool runs_feeds() const { return runs_feeds_.load(); }
    bool wait_for(const FeedSchedule& schedule);

private:
    void main_loop();
    void cluster();
    void mqtt();

    Config config_;
    double start_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> runs_feeds_{false};
    mutable std::mutex map_mutex_;
    CallTimes calls_;
    std::atomic<std::uint64_t> cluster_spots_{0}, mqtt_spots_{0}, connections_{0}, failures_{0};
    std::unique_ptr<FileLock> lock_;
    bool lock_refusal_told_ = false;
    std::thread main_;
    std::vector<std::thread> feeds_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
};

}  // namespace callsign
