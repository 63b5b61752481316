/*
 * Follows log files, takes secrets and network addresses out of their lines and posts them in
 * numbered batches through curl. One worker thread, run(), reads and sends, while other threads
 * change its state through methods that lock mutex_. A line goes from read_files(),
 * take_snapshot() or line() through queue_line(), which scrubs and shortens it, into queue_, then
 * through send_batch() and post(). mutex_ is released during disk, snapshot and network work, and
 * generation_ shows afterwards whether a new session has begun. Stopping is gradual: stopping_
 * lets the worker send what is queued before end_session() clears on_.
 */
#include "vellix/settings/diagnostic_stream.hpp"

#include <arpa/inet.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>

#include "platform/folders.hpp"
#include "platform/program.hpp"
#include "vellix/settings/secret_scrub.hpp"

namespace diag_mode {
namespace fs = std::filesystem;

namespace {

// Bytes taken from one file in one pass; a longer backlog waits for the next passes, so a big log
// does not hold up the others.
constexpr std::uint64_t read_cap = 262144;
// In bytes. queue_line() cuts lines here, and read_files() stops waiting for the newline of a
// longer one.
constexpr std::size_t line_cap = 4000;
constexpr std::size_t label_cap = 64;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string fold(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Cut to n bytes without ending inside a UTF-8 character, then the ellipsis.
std::string cut(std::string text, std::size_t n) {
    if (text.size() <= n) return text;
    // Bytes of the form 10xxxxxx continue a character and those from 0xC0 up begin one, so the
    // last multibyte character goes as a whole. With the ellipsis the result has at most n + 3
    // bytes.
    text.resize(n);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text + "\xE2\x80\xA6";
}

// Added when an entry is queued and subtracted when it leaves, so it must give the same figure
// both times; entries are not changed in between.
std::uint64_t entry_size(const Stream::Entry& e) { return e.src.size() + e.line.size() + 48; }

bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool ipv6(const std::string& text) {
    // A valid address has at least two colons, as in "::", so most text is turned down before
    // inet_pton().
    if (std::count(text.begin(), text.end(), ':') < 2) return false;
    in6_addr a;
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Replaces runs of hex digits, colons and dots that inet_pton() accepts. "12:30:45" is such a run,
// but it has too few groups and no "::", so times stay readable.
std::string scrub_ipv6(const std::string& text, const std::string& replacement) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // An address may begin only where no word, number or address is already under way, or the
        // tail of a longer one could match.
        bool boundary = i == 0 || !(word_char(text[i - 1]) || text[i - 1] == '.' || text[i - 1] == ':');
        if (!boundary || !(hex_char(c) || c == ':')) {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && (hex_char(text[j]) || text[j] == ':' || text[j] == '.')) ++j;
        std::string run = text.substr(i, j - i);
        std::size_t end = j;
        // A sentence's full stop or a trailing colon is no part of the address.
        while (!run.empty() && !ipv6(run) && (run.back() == '.' || run.back() == ':')) {
            run.pop_back();
            --end;
        }
        // A letter straight after the run, as in "a::bxyz", marks it as part of a word. For
        // "fe80::1." the address is replaced and the full stop, cut off above, is copied back.
        if (ipv6(run) && (j >= text.size() || !word_char(text[j]) || end < j)) {
            out += replacement;
            out.append(text, end, j - end);
        } else {
            out.append(text, i, j - i);
        }
        i = j;
    }
    return out;
}

std::string scrub_ipv4(const std::string& text, const std::string& replacement) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool boundary = i == 0 || !(word_char(text[i - 1]) || text[i - 1] == '.');
        if (boundary && digit(text[i])) {
            std::size_t j = i;
            int parts = 0;
            bool good = true;
            while (parts < 4) {
                std::size_t k = j;
                while (k < text.size() && digit(text[k]) && k - j < 4) ++k;
                // Up to four digits are scanned, so that a fourth shows as too long. The length
                // tests come first, so std::stoi() gets one to three digits and cannot throw.
                if (k == j || k - j > 3 || std::stoi(text.substr(j, k - j)) > 255) {
                    good = false;
                    break;
                }
                ++parts;
                j = k;
                if (parts < 4) {
                    if (j >= text.size() || text[j] != '.') {
                        good = false;
                        break;
                    }
                    ++j;
                }
            }
            bool ends = j >= text.size() ||
                        (!word_char(text[j]) && !(text[j] == '.' && j + 1 < text.size() && digit(text[j + 1])));
            if (good && ends) {
                out += replacement;
                i = j;
                continue;
            }
            // Not an address: copy the run of digits and dots as it is.
            std::size_t k = i;
            while (k < text.size() && (digit(text[k]) || text[k] == '.')) ++k;
            out.append(text, i, k - i);
            i = k;
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Null for a missing key, so callers can test presence and type in one expression.
const boost::json::value* member(const boost::json::object& o, const char* name) {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->value();
}

}  // namespace

std::string new_id(std::size_t n) {
    std::random_device device;
    std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         device();
    std::mt19937_64 generator(seed);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    while (out.size() < n) {
        // One 64-bit value gives sixteen hex digits, so an ID of 32 takes two rounds.
        std::uint64_t v = generator() ^ (static_cast<std::uint64_t>(device()) << 16);
        for (int k = 0; k < 16 && out.size() < n; ++k, v >>= 4) out += digits[v & 15];
    }
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string utc_stamp(double seconds) {
    long long s = static_cast<long long>(std::trunc(seconds));
    long long days = s / 86400;
    // Division rounds towards zero, so a time before 1970 needs one day less: -1 gives day -1 and
    // second 86399, which is 23:59:59.
    if (s % 86400 < 0) --days;
    long long day_seconds = s - days * 86400;
    // Days since 1970 to the proleptic Gregorian calendar.
    long long z = days + 719468;
    // Years count from 1 March, which puts the leap day last, in eras of 146097 days or 400 years.
    // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: 1 January, with 1969
    // raised to 1970 below.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char b[96];
    std::snprintf(b, sizeof b, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, day_seconds / 3600,
                  day_seconds / 60 % 60, day_seconds % 60);
    return b;
}

// Judges by the file's name alone, ignoring case and folder, and makes watch() refuse a match:
// "old-FT8.log" is excluded because it contains "ft8".
bool excluded_file(const fs::path& path) {
    std::string name = fold(path.filename().string());
    if (starts(name, "all.txt") || starts(name, "gui.log")) return true;
    for (const char* part : {"spot", "decod", "signal-event", "listener", "traffic", "reception", "wspr", "js8", "ft8",
                             "ft4", "callsign"})
        if (has(name, part)) return true;
    for (const char* end : {".wav", ".iq", ".raw", ".sqlite"}) {
        std::size_t n = std::char_traits<char>::length(end);
        if (name.size() >= n && name.compare(name.size() - n, n, end) == 0) return true;
    }
    return false;
}

bool excluded_line(const std::string& text) {
    // "FT8 14.074 MHz: 12 spots" is held back, but the same line with "failed" in it passes this
    // test, so that problems still show.
    if ((starts(text, "FT8 ") || starts(text, "FT4 ") || starts(text, "JS8") || starts(text, "WSPR ")) &&
        has(text, " MHz:") && !has(text, "failed"))
        return true;
    if (starts(text, "SIG ")) return true;
    if (has(text, "callsigns=")) return true;
    static const std::regex listener("listener [0-9]+ joined from ");
    return std::regex_search(text, listener);
}

std::string scrub_addresses(std::string text, const std::string& replacement) {
    return scrub_ipv4(scrub_ipv6(text, replacement), replacement);
}

PostResult read_answer(const std::string& status, const std::string& body) {
    PostResult r;
    boost::json::object answer;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(body, ec);
    // A body that is not a JSON object leaves answer empty; its fields then read as missing and
    // the status decides.
    if (!ec && parsed.is_object()) answer = parsed.as_object();
    auto flag = [&](const char* name) {
        const auto* v = member(answer, name);
        return v && v->is_bool() && v->as_bool();
    };
    auto text = [&](const char* name) -> std::string {
        const auto* v = member(answer, name);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    if (status == "200" && flag("ok")) {
        r.ok = true;
        std::string token = text("token");
        // A token of another form is ignored, and send_batch() then keeps the one it has.
        if (token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos) r.token = token;
        return r;
    }
    r.error = text("error");
    if (r.error.empty()) r.error = "the log receiver answered " + status;
    if (const auto* v = member(answer, "retry"); v && v->is_number()) r.retry = v->to_number<double>();
    // Sending the same batch again would bring the same refusal, so send_batch() gives it up.
    if (status == "400" || status == "413" || status == "415") r.retryable = false;
    // A positive delay from the receiver is kept; otherwise a missing address is tried again after
    // five minutes.
    if (status == "404" && !(r.retry > 0)) r.retry = 300;
    if (status == "403" && flag("new_install")) {
        r.new_install = true;
        r.retry = 1;
    }
    return r;
}

// A token belongs to an installation ID, so a new ID starts without one. The thread is started
// last, because run() may use the options at once.
Stream::Stream(Options options) : options_(std::move(options)) {
    if (options_.install_id.empty()) {
        options_.install_id = new_id(32);
        options_.token.clear();
    }
    token_ = options_.token;
    worker_ = std::thread([this] { run(); });
}

Stream::~Stream() {
    {
        Lock lock(mutex_);
        if (on_ && !stopping_) {
            stopping_ = true;
            reason_ = "launcher closed";
            // Zero makes the last post due now, even in the middle of a backoff.
            next_post_ = 0;
            retry_at_ = 0;
        }
        closing_ = true;
        wake_.notify_all();
        // The wait releases mutex_, so the worker can send its last batch; end_session() clears
        // on_ and ends the wait early.
        wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(3), [&] { return !on_; });
        quit_ = true;
        // post() hands this flag to run_captured(), so a transfer still under way need not delay
        // the join.
        cancel_.store(true);
        wake_.notify_all();
    }
    // Joined outside the lock, because run() needs mutex_ to leave its loop.
    worker_.join();
}

// On a running session this renews the secrets, replacements and end time and changes nothing
// else. Otherwise, even while an old session is still stopping, it begins a new one with an empty
// queue and counters at zero.
void Stream::start(double until, std::vector<std::string> secrets, Replacements replacements,
                   std::function<std::string()> snapshot) {
    Lock lock(mutex_);
    secrets_ = std::move(secrets);
    replacements_ = std::move(replacements);
    until_ = until;
    if (on_ && !stopping_) return;
    snapshot_due_ = on_ = true;
    stopping_ = false;
    reason_.clear();
    session_ = new_id(16);
    queue_.clear();
    seq_ = sent_ = dropped_ = dropped_unreported_ = queued_bytes_ = 0;
    last_error_.clear();
    ended_.clear();
    next_post_ = next_read_ = retry_at_ = backoff_ = 0;
    snapshot_ = std::move(snapshot);
    for (auto& [path, f] : followed_) {
        // With its position forgotten, a file is read again from its last limit bytes, so the new
        // session has the recent past.
        f.known = false;
        f.partial.clear();
    }
    // Work begun without the lock for an earlier session sees that the number has changed and
    // drops its result.
    ++generation_;
    wake_.notify_all();
}

// Only asks for the end: on() is false from here, while run() still sends what is queued.
void Stream::stop() {
    Lock lock(mutex_);
    if (!on_ || stopping_) return;
    stopping_ = true;
    reason_ = "switched off";
    next_post_ = retry_at_ = 0;
    wake_.notify_all();
}

bool Stream::on() const {
    Lock lock(mutex_);
    return on_ && !stopping_;
}

Status Stream::status() const {
    Lock lock(mutex_);
    Status s;
    s.on = on_ && !stopping_;
    // The end time reads 0 as soon as stopping begins, but the counters and the reason stay until
    // the next start().
    s.until = s.on ? until_ : 0;
    s.sent = sent_;
    s.dropped = dropped_;
    s.queued = queue_.size();
    s.error = last_error_;
    s.ended = ended_;
    return s;
}

std::string Stream::install_id() const {
    Lock lock(mutex_);
    return options_.install_id;
}

std::string Stream::token() const {
    Lock lock(mutex_);
    return token_;
}

// Applies from the next batch that is built; one already being posted keeps the old values.
void Stream::update_identity(const std::string& callsign, const std::string& grid, const std::string& station) {
    Lock lock(mutex_);
    options_.callsign = callsign;
    options_.grid = grid;
    options_.station = station;
}

void Stream::update_secrets(std::vector<std::string> secrets) {
    Lock lock(mutex_);
    secrets_ = std::move(secrets);
}

bool Stream::watch(const fs::path& path, const std::string& label, std::uint64_t limit) {
    if (excluded_file(path)) return false;
    Lock lock(mutex_);
    // A path already followed keeps its reading position and gets the new label and limit.
    Followed& f = followed_[path];
    f.label = label;
    f.limit = limit;
    return true;
}

bool Stream::watch_journal(const std::vector<std::string>&, const std::string&, std::uint64_t,
                           std::function<bool(const std::string&)>) {
    return false;
}

void Stream::line(const std::string& source, const std::string& text) {
    if (excluded_line(text)) return;
    Lock lock(mutex_);
    // Lines that come while the mode is off or stopping are ignored and not counted as dropped.
    if (!on_ || stopping_) return;
    queue_line(source, text, now());
}

// Unix seconds, the scale of until_, next_read_, next_post_ and retry_at_. A clock in the options
// takes the place of the system's.
double Stream::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The caller holds mutex_ and has already applied excluded_line() where it is wanted.
void Stream::queue_line(const std::string& source, const std::string& text, double time) {
    if (!on_) return;
    Entry e;
    e.number = next_number_++;
    e.t = utc_stamp(time);
    e.src = cut(source, label_cap);
    // Scrubbing sees the whole text and the cut comes last; the other way round, a secret lying
    // across the limit would be split and no longer match.
    std::string scrubbed = vellix::diag::redact(text, secrets_, "[redacted]");
    for (const auto& [value, replacement] : replacements_)
        if (!value.empty()) scrubbed = vellix::diag::redact(std::move(scrubbed), {value}, replacement);
    // Listeners' and routers' addresses never leave the machine, whatever wrote them.
    e.line = cut(scrub_addresses(std::move(scrubbed)), line_cap);
    queued_bytes_ += entry_size(e);
    queue_.push_back(std::move(e));
    // The oldest entries go first, and the newest stays even if it alone is over the limit.
    // Entries below in_flight_end_ are in a batch being posted and may yet arrive, so they are
    // counted apart until send_batch() knows the outcome.
    while (queued_bytes_ > options_.queue_bytes && queue_.size() > 1) {
        queued_bytes_ -= std::min(queued_bytes_, entry_size(queue_.front()));
        if (queue_.front().number < in_flight_end_) {
            ++in_flight_pushed_out_;
        } else {
            ++dropped_;
            ++dropped_unreported_;
        }
        queue_.pop_front();
    }
    // Wakes the worker, so that a full batch does not wait for next_post_.
    if (queued_bytes_ >= options_.batch_bytes) wake_.notify_all();
}

// The caller holds mutex_. Whatever is still queued is given up, and the wake-up reaches a
// destructor waiting for on_ to clear.
void Stream::end_session() {
    on_ = stopping_ = false;
    ended_ = reason_;
    queue_.clear();
    queued_bytes_ = 0;
    wake_.notify_all();
}

// Seconds to sleep, between 0.05 and 1, so that a time already reached does not make the worker
// spin. At 100, with next_read_ at 105, the cap is 1; a queued line with next_post_ at 100.2 makes
// it 0.2.
double Stream::wait_length(double now, bool stopping_pass) const {
    double cap = 0.05;
    bool from_read = false;
    if (next_read_ - now > 0.05) {
        cap = std::min(next_read_ - now, 1.0);
        from_read = true;
    }
    // The end time shortens the sleep too, so the session ends on time. cap stays at 0.05 or more,
    // which std::clamp() needs as its upper bound.
    if (!stopping_pass && from_read) cap = until_ - now > 0.05 ? std::min(cap, until_ - now) : 0.05;
    if (stopping_pass) return std::clamp(std::max(retry_at_, 0.0) - now, 0.05, cap);
    if (queue_.empty()) return cap;
    return std::clamp(std::max(next_post_, retry_at_) - now, 0.05, cap);
}

// Takes one step a turn and then looks at the state afresh, because the steps release mutex_ and
// other threads may have changed it.
void Stream::run() {
    Lock lock(mutex_);
    while (!quit_) {
        double now = this->now();
        if (closing_ && !on_) break;
        if (!on_) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        if (!stopping_ && now >= until_) {
            stopping_ = true;
            reason_ = "time is up";
            next_post_ = retry_at_ = 0;
        }
        auto wait = [&](bool stopping_pass) {
            wake_.wait_for(lock, std::chrono::duration<double>(wait_length(now, stopping_pass)));
        };
        // A stopping session reads no more files. It takes a snapshot still due, then sends batch
        // after batch until the queue is empty or a post fails.
        if (stopping_) {
            if (snapshot_due_) take_snapshot(lock, now);
            else if (now >= retry_at_) send_batch(lock, true);
            else wait(true);
            continue;
        }
        if (snapshot_due_) {
            take_snapshot(lock, now);
        } else if (now >= next_read_) {
            // Set before reading, so the period runs from the start of the pass.
            next_read_ = now + options_.poll_period;
            read_files(lock, now);
        } else if (now < retry_at_ || queue_.empty()) {
            // After a failed post retry_at_ holds back even a full batch, while files are still
            // read on time.
            wait(false);
        } else if (now >= next_post_ || queued_bytes_ >= options_.batch_bytes) {
            send_batch(lock, false);
        } else {
            wait(false);
        }
    }
}

void Stream::take_snapshot(Lock& lock, double now) {
    snapshot_due_ = false;
    if (!snapshot_) return;
    auto snapshot = snapshot_;
    std::uint64_t generation = generation_;
    // The callback runs unlocked, because it may be slow, and a call from it into this stream
    // would wait for mutex_ for ever.
    lock.unlock();
    std::string text;
    try {
        text = snapshot();
    } catch (const std::exception& e) {
        text = std::string("(the snapshot failed: ") + e.what() + ")";
    }
    lock.lock();
    if (generation != generation_) return;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t nl = text.find('\n', from);
        std::string piece = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        if (!piece.empty()) queue_line("snapshot", piece, now);
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
}

void Stream::read_files(Lock& lock, double now) {
    // Reading works on a copy, so mutex_ is free during disk access; the new positions are merged
    // back at the end.
    auto files = followed_;
    std::uint64_t generation = generation_;
    lock.unlock();
    std::vector<std::pair<std::string, std::string>> pending;
    for (auto& [path, f] : files) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            // If the file appears again it counts as new and is read from its last limit bytes.
            f.known = false;
            f.partial.clear();
            continue;
        }
        std::uint64_t size = fs::file_size(path, ec);
        if (ec) continue;
        // Progress is made on next and stored in f once the read is done, so a file that cannot be
        // opened is tried again from the same place.
        Followed next = f;
        bool skip = false;
        if (next.known) {
            // A file shorter than the position was truncated or replaced, so it is read from the
            // start.
            if (size < next.position) {
                next.position = 0;
                next.partial.clear();
            }
        } else {
            next.known = true;
            next.partial.clear();
            next.position = 0;
            if (size > next.limit) {
                // With a limit of 65536 and a size of 100000, reading starts at 34464.
                next.position = size - next.limit;
                skip = true;  // reading starts inside a line
            }
        }
        if (size == next.position) {
            f = next;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        in.seekg(static_cast<std::streamoff>(next.position));
        std::string data(std::min(size - next.position, read_cap), '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        // Advances by the bytes really read, which can be fewer than were asked for.
        next.position += data.size();
        std::string text = next.partial + data;
        next.partial.clear();
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (skip) {
                skip = false;
                continue;
            }
            std::string piece = text.substr(start, nl - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            piece.erase(std::remove(piece.begin(), piece.end(), '\0'), piece.end());
            if (!piece.empty() && !excluded_line(piece)) pending.emplace_back(next.label, std::move(piece));
        }
        // Text after the last newline is put before the next pass's data, so a line still being
        // written is not sent in halves.
        next.partial = skip ? std::string() : text.substr(start);
        // An overlong line is sent without its end, which bounds the memory kept for a file.
        if (next.partial.size() > line_cap) {
            if (!excluded_line(next.partial)) pending.emplace_back(next.label, next.partial);
            next.partial.clear();
        }
        f = next;
    }
    lock.lock();
    // A stopped session's results can be dropped, because the next start() resets the positions
    // anyway.
    if (generation != generation_ || !on_ || stopping_) return;
    for (const auto& [path, f] : files) {
        auto it = followed_.find(path);
        if (it == followed_.end()) continue;
        // Label and limit are not copied back, because watch() may have changed them during the
        // read.
        it->second.known = f.known;
        it->second.position = f.position;
        it->second.partial = f.partial;
    }
    for (const auto& [label, text] : pending) queue_line(label, text, now);
}

// Posts the front of the queue as a JSON header line followed by one record a line. With nothing
// queued in a stopping session, the header goes alone and reports the end.
void Stream::send_batch(Lock& lock, bool final_requested) {
    std::string records;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (const auto& e : queue_) {
        std::string record = "{\"t\":" + json_string(e.t) + ",\"src\":" + json_string(e.src) +
                             ",\"line\":" + json_string(e.line) + "}\n";
        // The first record is taken whatever its size, or an entry larger than batch_bytes would
        // block the queue.
        if (count > 0 && bytes + record.size() > options_.batch_bytes) break;
        bytes += record.size();
        records += record;
        ++count;
    }
    // Only the batch that empties the queue is final; earlier ones of a stopping session carry
    // false and no reason.
    bool final = final_requested && count == queue_.size();
    std::string batch = "{\"install\":" + json_string(options_.install_id) + ",\"session\":" + json_string(session_) +
                        ",\"seq\":" + std::to_string(seq_) + ",\"version\":" + json_string(options_.version) +
                        ",\"platform\":" + json_string(options_.platform) +
                        ",\"dropped\":" + std::to_string(dropped_unreported_) +
                        ",\"final\":" + (final ? "true" : "false") +
                        ",\"reason\":" + json_string(final ? reason_ : std::string()) +
                        ",\"token\":" + json_string(token_) + ",\"callsign\":" + json_string(options_.callsign) +
                        ",\"grid\":" + json_string(options_.grid) + ",\"station\":" + json_string(options_.station) +
                        "}\n" + records;
    // Entries go by number, because the queue can lose its front and grow during the post. With 10
    // to 14 queued and 10 to 12 sent, in_flight_end_ is 13; if 10 is pushed out meanwhile,
    // remove_batch() takes 11 and 12 and leaves 13.
    std::uint64_t first = queue_.empty() ? next_number_ : queue_.front().number;
    std::uint64_t reported = dropped_unreported_;
    std::uint64_t generation = generation_;
    in_flight_end_ = first + count;
    in_flight_pushed_out_ = 0;
    lock.unlock();
    PostResult result = post(batch);
    lock.lock();
    in_flight_end_ = 0;
    if (generation != generation_) return;
    if (!result.ok) {
        // The batch did not arrive, so entries pushed out of it during the post are lost after
        // all.
        dropped_ += in_flight_pushed_out_;
        dropped_unreported_ += in_flight_pushed_out_;
    }
    double now = this->now();
    auto remove_batch = [&] {
        std::uint64_t removed = 0;
        while (!queue_.empty() && queue_.front().number < first + count) {
            queued_bytes_ -= std::min(queued_bytes_, entry_size(queue_.front()));
            queue_.pop_front();
            ++removed;
        }
        return removed;
    };
    if (result.ok) {
        if (!result.token.empty()) token_ = result.token;
        sent_ += remove_batch();
        // Moves on when a batch is accepted or given up; a retry goes out under the same number.
        ++seq_;
        last_error_.clear();
        backoff_ = 0;
        // Subtracts what this batch reported instead of clearing the count, since more lines may
        // have been dropped during the post.
        dropped_unreported_ -= std::min(reported, dropped_unreported_);
        next_post_ = now + options_.period;
    } else {
        last_error_ = result.error.empty() ? "not delivered" : result.error;
        if (!result.retryable) {
            dropped_ += remove_batch();
            ++seq_;
        }
        if (result.new_install) {
            // If the session goes on, what is still queued is sent under the new ID, with batches
            // numbered from 0 again.
            options_.install_id = new_id(32);
            token_.clear();
            session_ = new_id(16);
            seq_ = 0;
        }
        // With a period of 10 seconds, failures in a row wait 10, 20, 40, 80, 160 and then 300. A
        // delay from the receiver comes first, but backoff_ still grows.
        backoff_ = backoff_ > 0 ? std::min(2 * backoff_, 300.0) : std::max(1.0, options_.period);
        retry_at_ = now + (result.retry > 0 ? result.retry : backoff_);
    }
    // While stopping, one failure ends the session, so an unreachable receiver does not keep it
    // open.
    if (stopping_ && (queue_.empty() || !result.ok)) end_session();
}

// Runs without mutex_, so it takes the batch as finished text and reads only options that
// update_identity() leaves alone.
PostResult Stream::post(const std::string& batch) {
    if (options_.send) return options_.send(batch);
    PostResult r;
    if (options_.endpoint.empty()) {
        r.ok = true;
        r.retryable = false;
        return r;
    }
    // Logs leave the machine only over TLS, whatever address the build was given.
    if (fold(options_.endpoint.substr(0, 8)) != "https://") {
        r.error = "the log receiver's address does not begin with https://";
        return r;
    }
    platform::create_private_folder(options_.work_folder);
    fs::path file = options_.work_folder / "batch.ndjson";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << batch;
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(file, ec);
            r.error = "could not write " + file.string();
            return r;
        }
    }
    // The batch file holds the logs only while curl sends them.
    struct Remove {
        fs::path file;
        ~Remove() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } remove{file};
    fs::path curl;
    try {
        curl = platform::find_program("curl");
    } catch (const std::exception&) {
    }
    if (curl.empty()) {
        r.error = "curl was not found";
        return r;
    }
    platform::Child::Options run;
    // curl starts in this folder, so "@batch.ndjson" names the file just written.
    run.directory = options_.work_folder;
    // Error text joins the output, where the "curl: " message is looked for below.
    run.merge_errors = true;
    platform::CapturedRun done;
    try {
        // curl's own limit of 30 seconds lies below the 40 given here, so a slow receiver normally
        // shows as a curl error. HTTP errors leave curl's exit code at 0, so those answers reach
        // read_answer().
        done = platform::run_captured({curl.string(), "--silent", "--show-error", "--proto", "=https", "--max-time",
                                       "30", "--header", "Content-Type: application/x-ndjson", "--write-out",
                                       "\n%{http_code}", "--data-binary", "@batch.ndjson", options_.endpoint},
                                      run, 40, &cancel_, 65536);
    } catch (const std::exception& e) {
        r.error = std::string("curl could not run: ") + e.what();
        return r;
    }
    if (done.timed_out || done.stopped) {
        r.error = "no answer within 40 seconds";
        return r;
    }
    std::string output = done.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.pop_back();
    // --write-out puts the HTTP code on a line of its own after the body, so the last newline
    // divides the two. Without a newline the whole output is the status and the body is empty.
    std::string status = output, body;
    if (std::size_t nl = output.rfind('\n'); nl != std::string::npos) {
        status = output.substr(nl + 1);
        body = output.substr(0, nl);
    }
    if (done.exit_code != 0) {
        std::size_t at = done.output.find("curl: ");
        if (at != std::string::npos) {
            r.error = done.output.substr(at, done.output.find('\n', at) - at);
        } else {
            r.error = "curl ended with code " + std::to_string(done.exit_code);
        }
        return r;
    }
    return read_answer(status, body);
}

}  // namespace diag_mode
