#pragma once
// The callsign gate of one engine process: whether a callsign belongs to a country of the
// cty.dat table, and what says the station is real (KNOWN: heard twice in the digital
// modes within 60 days; SCP: in MASTER.SCP; ONLINE: spotted within the hour elsewhere).
// Background threads keep the reference files, the heard database and the online feeds
// fresh; hearings of the decoder pool feed the KNOWN evidence.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/dx_clusters.hpp"
#include "engine/core/modes.hpp"
#include "engine/core/signal.hpp"

namespace cty {
class Database;
}

namespace callsign {

class HeardDatabase;
class OnlineCalls;

// Where the reference files and PSK Reporter's MQTT broker are published.
inline constexpr const char* default_cty_url = "https://www.country-files.com/cty/cty.dat";
inline constexpr const char* default_scp_url = "https://www.supercheckpartial.com/MASTER.SCP";
inline constexpr const char* default_mqtt_host = "mqtt.pskreporter.info";

struct CheckConfig {
    std::string database_file;
    std::string cty_file;
    std::vector<std::string> installed_cty_files;
    std::string scp_file;
    std::string online_file;
    std::string online_lock;
    std::string files_lock;
    std::string seed_lock;
    std::string decode_log;
    std::string receiver_call;
    std::vector<dxcluster::Node> clusters;
    bool online = true;
    bool network = true;
    bool threads = true;
    std::function<double()> clock;
    // Settings of the outside services.
    std::string cty_url = default_cty_url;
    std::string scp_url = default_scp_url;
    std::string mqtt_host = default_mqtt_host;
    int mqtt_port = 1883;
    // Seconds from the start to the first look at the reference files.
    double first_download_wait = 30;
};

// Throws std::runtime_error on a bad cluster list.
CheckConfig default_config(const std::string& decode_log, const std::string& receiver_call, bool online,
                           const std::string& clusters);

// "FT8", "FT4", "JS8" (all JS8 speeds), "WSPR", else "unknown".
std::string mode_name(DigitalMode mode);

// The calls of a MASTER.SCP file (empty when it cannot be opened).
// Empty when `stop` is set while it reads.
std::unordered_set<std::string> parse_scp(const std::string& path, const std::atomic<bool>* stop = nullptr);

class CallsignCheck : public sig::CallGate {
public:
    struct Early {
        std::string call;
        double time = 0;
        std::string mode;
        std::string band;
    };

    explicit CallsignCheck(CheckConfig config);
    ~CallsignCheck() override;
    CallsignCheck(const CallsignCheck&) = delete;
    CallsignCheck& operator=(const CallsignCheck&) = delete;

    sig::CallVerdict check(const std::string& call) const override;
    bool country_ok(const std::string& call) const;
    void heard(const std::string& call, double period_start, DigitalMode mode, double dial_hz);
    std::string band_of(double dial_hz) const;
    std::string summary() const;
    void finish();
    bool wait(double seconds);
    std::shared_ptr<const cty::Database> table() const;
    std::size_t known_calls() const;

    // Reference files.
    bool load_cty(const std::string& path);
    bool load_scp(const std::string& path);
    void refresh_files();
    // Seeding from the decode log.
    std::uint64_t seed(const std::string& decode_log);
    // Maintenance.
    void maintain();
    void apply_online();
    void open_database(double now);
    void refresh_known(bool full, bool clear_recent);
    void flush_database(bool full);

    // The heard database in use (null until one is open); for the engine's own tools.
    HeardDatabase* database_in_use() const;
    bool online_running() const;

    std::atomic<bool> online_wanted;

private:
    bool known_locally(const std::string& call) const;
    void run();
    void run_files();
    void run_seed();
    std::unique_ptr<OnlineCalls> make_feeds() const;

    CheckConfig config_;
    mutable std::mutex state_;
    std::shared_ptr<const cty::Database> table_;
    std::string cty_source_;
    std::unordered_set<std::string> known_;
    std::unordered_set<std::string> scp_calls_;
    std::unordered_map<std::string, std::vector<long long>> recent_;
    std::vector<Early> early_;
    std::unique_ptr<HeardDatabase> database_;
    std::unique_ptr<OnlineCalls> online_feeds_;
    bool online_applied_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    std::thread maintenance_, files_, seeding_;
    bool seeding_started_ = false;
    double next_flush_ = 0, next_prune_ = 0, next_file_check_ = 0, known_read_at_ = 0, next_open_ = 0;
    int open_failures_ = 0;
    double next_download_[2] = {0, 0};
    bool files_lock_refusal_told_ = false;
    std::optional<std::filesystem::file_time_type> cty_mtime_, scp_mtime_;
    std::atomic<bool> seeded_now_{false};
    bool started_ = false;
    std::atomic<std::uint64_t> no_country_{0};
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> seeded_count_{0};
};

}  // namespace callsign

namespace callsign {

// The gate of an engine with a receiver: built from the engine's settings and installed
// as the process-wide gate. Empty, after saying why on standard error, when it cannot be.
std::shared_ptr<CallsignCheck> start_gate(const std::string& decode_log, const std::string& receiver_call,
                                          bool online, const std::string& clusters);
// At the end of the engine's run: removes the installed gate, finishes it and prints its
// summary. Nothing without a gate.
void end_gate(const std::shared_ptr<CallsignCheck>& check);

}  // namespace callsign
