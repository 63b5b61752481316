/*
 * Formats WSPR decodes as HTTP form posts and sends them one at a time from a background thread.
 * submit() filters, formats and deduplicates a spot on the caller's thread and queues the form;
 * Impl::run() takes forms in arrival order and calls the send function with the lock released. The
 * queue, the recent keys and the counters are shared under the inherited mutex, and the wake
 * condition tells the thread of new work or a stop. The destructor calls finish(), which counts
 * whatever is still queued as dropped.
 */
#include "engine/report/wspr_reporter.hpp"

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/core/ascii.hpp"
#include "engine/core/signal.hpp"
#include "engine/report/curl_run.hpp"
#include "engine/report/reception.hpp"
#include "engine/report/sender_thread.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "platform/version.hpp"

namespace {

// Seconds from the start of the WSPR period. submit() refuses older spots, run() does not send a
// form that passed this age while queued, and the duplicate keys are forgotten after it.
constexpr long long spot_lifetime = 600;
constexpr std::size_t queue_limit = 1024;
constexpr auto upload_pause = std::chrono::milliseconds(200);

std::string utc_text(long long seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char buffer[64];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so that
    // case throws too. With "%H%M", 5400 gives "0130".
    if (!::gmtime_r(&t, &parts) || std::strftime(buffer, sizeof buffer, format, &parts) == 0)
        throw std::runtime_error("Invalid UTC timestamp");
    return buffer;
}

using platform::fixed;

std::string percent_encode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned, since a negative char would index outside hex below. A
    // space, 0x20, becomes "%20".
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

long long wall_seconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

std::string wsprnet_url() {
    const char* set = std::getenv("MORLITH_WSPRNET_URL");
    if (!set || !*set) return wsprnet_url_default;
    // Only a plain http(s) URL: it goes to curl, which must never read it as an option.
    std::string url = set;
    bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    // Bytes of 128 and up fail either way: as signed chars they are negative, as unsigned ones
    // above 126.
    bool plain = std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 127; });
    if (!scheme || !plain) throw std::runtime_error("MORLITH_WSPRNET_URL must be an http:// or https:// URL");
    return url;
}

std::string wspr_form(const std::string& call, const std::string& grid, const WsprSpot& spot) {
    const Decode& d = spot.decode;
    // WSPR periods start on even UTC minutes, so the start must divide by 120: 1200 passes, 1260
    // leaves 60 and is refused. The limits on start also keep its conversion to long long below
    // exact.
    bool ok = valid_callsign(d.sender) && (d.grid.empty() || valid_grid(d.grid)) && d.dbm >= 0 && d.dbm <= 60 &&
              d.snr >= -50 && d.snr <= 50 && std::isfinite(spot.start) && spot.start >= 0 &&
              spot.start <= 4294967295.0 && std::fmod(spot.start, 120.0) == 0 && std::isfinite(spot.dial) &&
              spot.dial >= 1000 && spot.dial <= 2000000000.0 && d.audio_hz >= 1350 && d.audio_hz <= 1650 &&
              std::isfinite(d.dt) && std::fabs(d.dt) <= 10 && d.drift >= -10 && d.drift <= 10;
    if (!ok) throw std::runtime_error("Invalid WSPRnet spot");
    // Frequencies are posted in MHz: a dial of 14095600 Hz with audio at 1500 Hz gives 14.0956 for
    // rqrg and 14.0971 for tqrg.
    long long start = static_cast<long long>(spot.start);
    // std::map keeps the keys in ascending byte order.
    const std::map<std::string, std::string> pairs = {
        {"function", "wspr"},
        {"mode", "2"},
        {"version", std::string("Morlith ") + platform::version},
        {"rcall", call},
        {"rgrid", grid},
        {"rqrg", fixed(spot.dial / 1000000.0, 6)},
        {"date", utc_text(start, "%y%m%d")},
        {"time", utc_text(start, "%H%M")},
        {"sig", std::to_string(d.snr)},
        {"dt", fixed(d.dt, 1)},
        {"drift", std::to_string(d.drift)},
        {"tqrg", fixed((d.audio_hz + spot.dial) / 1000000.0, 6)},
        {"tcall", d.sender},
        {"tgrid", d.grid},
        {"dbm", std::to_string(d.dbm)},
    };
    std::string form;
    for (const auto& [key, value] : pairs) {
        if (!form.empty()) form += '&';
        form += key + "=" + percent_encode(value);
    }
    return form;
}

bool wspr_http_send(const std::string& url, const std::string& form, const std::atomic<bool>& stop) {
    // With --fail curl exits non-zero on an HTTP error status, yet the answer must still confirm
    // the spot. A form from wspr_form() starts with "date=", so --data does not meet a leading
    // '@', which it would take for a file name.
    CurlResult result = run_curl({"--silent", "--show-error", "--fail", "--connect-timeout", "5", "--max-time", "10",
                                  "--data", form, "--url", url},
                                 12.0, stop, 4096);
    return result.finished && result.status == 0 && result.output.find("spot(s) added") != std::string::npos;
}

// The first four fields are set before the thread starts and not changed later, so both threads
// read them without the lock. The others need it.
struct WsprReporter::Impl : SenderThread {
    std::string call;
    std::string grid;
    Send send;
    Now now;
    std::deque<std::pair<double, std::string>> queue;
    // Period start by "sender:MHz:start" key. Entries outlive the sending, so a spot submitted
    // again after its upload still counts as a duplicate.
    std::map<std::string, double> recent;
    std::uint64_t accepted = 0, sent = 0, failed = 0, duplicates = 0, dropped = 0;

    void run();
};

void WsprReporter::Impl::run() {
    platform::name_this_thread("wsprnet");
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stop.load() || !queue.empty(); });
        if (stop) return;
        auto [start, form] = std::move(queue.front());
        queue.pop_front();
        // The upload can take seconds; submit() and statistics() must not wait for it.
        lock.unlock();

        bool ok = false;
        // A form that expired in the queue leaves ok false, so it is counted and announced like a
        // failed post.
        if (now() - start <= spot_lifetime) {
            try {
                ok = send(form, stop);
            } catch (...) {
                ok = false;
            }
        }
        lock.lock();
        if (ok)
            ++sent;
        else
            ++failed;
        if (!ok && !stop) {
            lock.unlock();
            std::cerr << wsprnet_failure_line << '\n' << std::flush;
            lock.lock();
        }

        // At least 200 ms between uploads on both clocks; new spots do not shorten it.
        auto steady_from = std::chrono::steady_clock::now();
        auto wall_from = std::chrono::system_clock::now();
        for (;;) {
            auto steady_left = upload_pause - (std::chrono::steady_clock::now() - steady_from);
            auto wall_left = upload_pause - (std::chrono::system_clock::now() - wall_from);
            auto left = std::max<std::chrono::nanoseconds>(steady_left, wall_left);
            if (stop || left <= std::chrono::nanoseconds::zero()) break;
            wake.wait_for(lock, std::min<std::chrono::nanoseconds>(left, upload_pause));
        }
    }
}

WsprReporter::WsprReporter(std::string call, std::string grid, Send send, Now now) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.call = ascii_upper(std::move(call));
    s.grid = ascii_upper(std::move(grid));
    if (!valid_callsign(s.call) || !valid_grid(s.grid)) throw std::runtime_error("Invalid WSPRnet station identity");
    // The address is read here, in the constructor, so a bad MORLITH_WSPRNET_URL throws to the
    // creator and not inside the thread.
    s.send = send ? std::move(send) : Send([url = wsprnet_url()](const std::string& form, const std::atomic<bool>& stop) {
        return wspr_http_send(url, form, stop);
    });
    s.now = now ? std::move(now) : Now(wall_seconds);
    enabled = true;
    s.thread = std::thread([impl = impl_.get()] { impl->run(); });
}

WsprReporter::~WsprReporter() { finish(); }

void WsprReporter::submit(WsprSpot spot) {
    if (!enabled) return;
    Impl& s = *impl_;
    long long now = s.now();
    // Written as a negation so that a NaN start is refused along with one in the future.
    if (!(spot.start <= static_cast<double>(now)) || now - spot.start > spot_lifetime) return;
    if (spot.decode.sender == s.call) return;
    std::string form;
    try {
        // Done before taking the lock. An invalid spot is dropped here without touching a counter.
        form = wspr_form(s.call, s.grid, spot);
    } catch (const std::exception&) {
        return;
    }
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
    std::erase_if(s.recent, [&](const auto& entry) { return entry.second < static_cast<double>(now - spot_lifetime); });
    // The dial is cut to whole MHz, 14095600 to 14, so a sender counts once per MHz and period
    // even if the dial differs slightly.
    std::string key = spot.decode.sender + ":" + std::to_string(static_cast<long long>(spot.dial / 1000000.0)) + ":" +
                      std::to_string(static_cast<long long>(spot.start));
    if (s.recent.contains(key)) {
        ++s.duplicates;
    } else if (s.queue.size() >= queue_limit) {
        // Its key is not remembered, so the same spot can still be accepted once the queue has
        // room.
        ++s.dropped;
    } else {
        s.recent.emplace(key, spot.start);
        s.queue.emplace_back(spot.start, std::move(form));
        ++s.accepted;
        s.wake.notify_one();
    }
}

void WsprReporter::finish() {
    Impl& s = *impl_;
    s.SenderThread::finish([&s] {
        s.dropped += s.queue.size();  // what was not sent by now never will be
        s.queue.clear();
    });
}

std::string WsprReporter::statistics() const {
    const Impl& s = *impl_;
    // One lock covers all the values. A form being sent at this moment is in accepted but not yet
    // in sent or failed.
    std::lock_guard lock(s.mutex);
    return counters_line("WSPRnet", {{"queued", s.queue.size()},
                                     {"accepted", s.accepted},
                                     {"sent", s.sent},
                                     {"failed", s.failed},
                                     {"duplicates", s.duplicates},
                                     {"dropped", s.dropped}});
}
