#pragma once
// The WSPRnet reporter: uploads live WSPR decodes, one HTTP form post per spot through
// the system curl, from its own thread "wsprnet". Best effort: a spot that cannot be
// posted is counted and announced, never retried.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/decode_record.hpp"

struct WsprSpot {
    double start = 0;  // UTC period start, seconds
    double dial = 0;   // Hz
    Decode decode;
};

// The spot-post address: MORLITH_WSPRNET_URL when set, else WSPRnet's /post/ over plain HTTP.
inline constexpr const char* wsprnet_url_default = "http://wsprnet.org/post/";
std::string wsprnet_url();
// The line written for each spot that was not posted.
inline constexpr const char* wsprnet_failure_line =
    "WSPRnet upload failed or expired; reception continues (no automatic retry of uncertain uploads)";

class WsprReporter {
public:
    // Submissions are taken only while true; the owner may switch it at any time.
    std::atomic<bool> enabled{false};

    // Posts one form; true when the upload was confirmed. `stop` cuts a post short.
    using Send = std::function<bool(const std::string& form, const std::atomic<bool>& stop)>;
    // Wall clock in UTC seconds; the default reads the system clock.
    using Now = std::function<long long()>;

    // The call and grid are upper-cased, then must be a valid call and locator, else
    // "Invalid WSPRnet station identity". An empty send posts to wsprnet_url().
    WsprReporter(std::string call, std::string grid, Send send = {}, Now now = {});
    ~WsprReporter();
    WsprReporter(const WsprReporter&) = delete;
    WsprReporter& operator=(const WsprReporter&) = delete;

    // Filters and queues one spot; never throws for a bad spot.
    void submit(WsprSpot spot);
    // Stops the thread; what is still queued counts as dropped. Safe to repeat.
    void finish();
    // "WSPRnet: queued=..., accepted=..., sent=..., failed=..., duplicates=..., dropped=..."
    std::string statistics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The form of one spot (keys in byte order, values percent-encoded); throws
// "Invalid WSPRnet spot".
std::string wspr_form(const std::string& call, const std::string& grid, const WsprSpot& spot);

// Posts the form with curl; true only when curl ran to its end with status 0 and
// answered "spot(s) added".
bool wspr_http_send(const std::string& url, const std::string& form, const std::atomic<bool>& stop);
