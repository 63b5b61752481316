#pragma once
// The diagnostics log stream: while diagnostic mode is on, one worker thread tails the
// chosen log files, leaves out lines that could hold radio data or people's data, scrubs
// secrets and network addresses from every line, and posts the lines in batches of
// newline-delimited JSON to the maker's log receiver with curl. No toolkit; the settings
// program and the desktop program both use it and poll its status.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace diag_mode {

struct PostResult {
    bool ok = false;
    bool retryable = true;
    double retry = 0;  // seconds the receiver asked to wait; 0 = its own back-off
    std::string error;
    std::string token;
    bool new_install = false;
};

struct Options {
    std::string endpoint;    // empty: nothing leaves the machine, every batch counts as delivered
    std::string install_id;  // empty: a new one, and the token is forgotten
    std::string token;
    std::string version;
    std::string platform;
    std::string callsign;
    std::string grid;
    std::string station;
    std::filesystem::path work_folder;  // holds batch.ndjson while curl posts it
    double period = 10.0;
    std::uint64_t batch_bytes = 262144;
    std::uint64_t queue_bytes = 4194304;
    double poll_period = 5.0;
    std::function<PostResult(const std::string&)> send;  // replaces the upload when set
    std::function<double()> clock;                        // wall clock in seconds; empty: the system's
    std::string journal_program = "/usr/bin/journalctl";
};

struct Status {
    bool on = false;
    double until = 0;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t queued = 0;
    std::string error;
    std::string ended;
};

using Replacements = std::vector<std::pair<std::string, std::string>>;

// n lower-case hexadecimal digits from a freshly seeded generator.
std::string new_id(std::size_t n);
// The text as a JSON string literal; bytes of 0x80 and above pass unchanged.
std::string json_string(const std::string& text);
// "YYYY-MM-DDThh:mm:ssZ" of a time in seconds since 1970, truncated toward zero.
std::string utc_stamp(double seconds);
// Files never streamed: the decode log, GUI log, spot/decode/listener files, recordings.
bool excluded_file(const std::filesystem::path& path);
// Lines never streamed: decode summaries, signal events, call sign lists, listener addresses.
bool excluded_line(const std::string& text);
// Every IPv4 and IPv6 address in the text replaced by the replacement.
std::string scrub_addresses(std::string text, const std::string& replacement = "[redacted]");
// The receiver's answer (status code and body) as a result; the body is read as JSON.
PostResult read_answer(const std::string& status, const std::string& body);

class Stream {
public:
    struct Entry {
        std::uint64_t number = 0;
        std::string t;
        std::string src;
        std::string line;
    };
    struct Followed {
        std::string label;
        std::uint64_t limit = 0;
        std::uint64_t position = 0;
        bool known = false;
        std::string partial;
    };

    explicit Stream(Options options);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Begins a session until the given time, or, while one runs, only takes the new end
    // time, secrets and replacements.
    void start(double until, std::vector<std::string> secrets, Replacements replacements,
               std::function<std::string()> snapshot);
    // Ends the session: the final batch follows with the reason "switched off".
    void stop();
    bool on() const;
    Status status() const;
    std::string install_id() const;
    std::string token() const;
    void update_identity(const std::string& callsign, const std::string& grid, const std::string& station);
    void update_secrets(std::vector<std::string> secrets);
    // Follows a log file from near its end (limit bytes); false for files never streamed.
    bool watch(const std::filesystem::path& path, const std::string& label, std::uint64_t limit);
    // System journals are not read by this build: always false.
    bool watch_journal(const std::vector<std::string>& units, const std::string& label, std::uint64_t limit,
                       std::function<bool(const std::string&)> filter);
    // Queues one line the program produced itself, while a session runs.
    void line(const std::string& source, const std::string& text);
    double now() const;
    // Posts one batch (send, or curl to the endpoint); changes no stream state.
    PostResult post(const std::string& batch);

private:
    using Lock = std::unique_lock<std::mutex>;
    void run();
    double wait_length(double now, bool stopping_pass) const;
    void take_snapshot(Lock& lock, double now);
    void read_files(Lock& lock, double now);
    void send_batch(Lock& lock, bool final_requested);
    void queue_line(const std::string& source, const std::string& text, double time);
    void end_session();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread worker_;
    bool quit_ = false;
    bool closing_ = false;
    bool on_ = false;
    bool stopping_ = false;
    bool snapshot_due_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t next_number_ = 0;
    std::atomic<bool> cancel_{false};
    double until_ = 0;
    double next_post_ = 0;
    double next_read_ = 0;
    double retry_at_ = 0;
    double backoff_ = 0;
    std::string session_;
    std::string reason_;
    std::string token_;
    std::uint64_t seq_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_unreported_ = 0;
    // Lines of the batch being posted that overflow pushed out meanwhile: lost only if the post fails.
    std::uint64_t in_flight_end_ = 0, in_flight_pushed_out_ = 0;
    std::uint64_t queued_bytes_ = 0;
    std::deque<Entry> queue_;
    std::vector<std::string> secrets_;
    Replacements replacements_;
    std::function<std::string()> snapshot_;
    std::map<std::filesystem::path, Followed> followed_;
    std::string last_error_;
    std::string ended_;
};

}  // namespace diag_mode
