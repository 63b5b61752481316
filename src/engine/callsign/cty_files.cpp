// The reference files of the callsign gate: loading cty.dat and MASTER.SCP, and their
// refresh through the system curl by the one engine that holds the files lock.
#include <filesystem>
#include <sstream>

#include "engine/callsign/callsign_check.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "engine/report/curl_run.hpp"
#include "platform/owned_file.hpp"
#include "platform/version.hpp"

namespace fs = std::filesystem;

namespace callsign {

namespace {

// One refresh job. The age of `reference` decides whether `target` is fetched, and `next` points
// at the check's own retry time, so a delay set here outlasts the pass.
struct Download {
    std::string name, target, reference, address;
    double* next;
    std::size_t largest;  // a few times the real file's size
};

// The downgrade guard: an https address may only be redirected to https.
std::string redirect_protocols(const std::string& address) {
    return address.rfind("https://", 0) == 0 ? "=https" : "=http,https";
}

// Downloads are bounded at a few times the real files' size (cty.dat about 100 KB,
// MASTER.SCP about 500 KB), so a wrong or hostile server cannot fill the disk.
constexpr std::size_t largest_cty_download = 2u << 20;
// Bounds both the download and the read in parse_scp, so a list that fits the one fits the other.
constexpr std::size_t max_scp_bytes = 4u << 20;

// Goes into curl's --write-out and is searched for afterwards. The leading newline keeps it apart
// from an error text without a line end.
constexpr const char* status_mark = "\nmorlith-http-status ";

}  // namespace

// An unreadable file and a stop both give an empty set, which load_scp takes as nothing to load.
std::unordered_set<std::string> parse_scp(const std::string& path, const std::atomic<bool>* stop) {
    std::unordered_set<std::string> calls;
    auto text = platform::read_owned_file(path, max_scp_bytes);
    if (!text) return calls;
    std::istringstream in(std::move(*text));
    std::size_t count = 0;
    for (std::string line; calls.size() <= 2000000 && std::getline(in, line);) {
        // Gives up the partial set, so that a list cut short by a stop cannot replace the one in
        // use.
        if (stop && ++count % 4096 == 0 && stop->load(std::memory_order_relaxed)) return {};
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty() || line[0] == '!' || line[0] == '#') continue;
        std::string call = feed_call(line);
        if (!call.empty()) calls.insert(std::move(call));
    }
    return calls;
}

// Reads and parses before taking the lock, so holders of `state_` are not kept waiting; on failure
// the table in use stays.
bool CallsignCheck::load_cty(const std::string& path) {
    std::string error;
    auto db = cty::Database::load(path, &error, 1, &stopping_);
    if (!db) return false;
    auto shared = std::make_shared<const cty::Database>(std::move(*db));
    std::error_code time_error;
    auto time = fs::last_write_time(path, time_error);
    std::lock_guard lock(state_);
    // After the swap `shared` holds the old table. It was declared before the lock, so it is let
    // go after the lock is released.
    table_.swap(shared);
    cty_source_ = path;
    // The time is kept for the configured file alone, not for an installed copy loaded in its
    // place.
    if (path == config_.cty_file && !time_error) cty_mtime_ = time;
    return true;
}

bool CallsignCheck::load_scp(const std::string& path) {
    auto calls = parse_scp(path, &stopping_);
    if (calls.empty()) return false;
    std::error_code time_error;
    auto time = fs::last_write_time(path, time_error);
    {
        std::lock_guard lock(state_);
        // The old set ends up in `calls` and is freed after this block has released the lock.
        scp_calls_.swap(calls);
        if (path == config_.scp_file && !time_error) scp_mtime_ = time;
    }
    return true;
}

void CallsignCheck::run_files() {
    lower_thread_priority();
    if (!wait(config_.first_download_wait)) return;
    do {
        refresh_files();
    } while (wait(21600));
}

// Takes the lock anew on each pass and holds it to the end, so two engines never download at once
// and another may do the next pass.
void CallsignCheck::refresh_files() {
    FileLock lock(config_.files_lock);
    if (!lock.try_lock()) {
        // An empty refusal just means another holder, which needs no message. A real refusal is
        // told once, not on each pass.
        if (!lock.refusal().empty() && !files_lock_refusal_told_) {
            files_lock_refusal_told_ = true;
            tell("Callsign check: cannot use the lock file " + config_.files_lock + ": " + lock.refusal() +
                 "; cty.dat and MASTER.SCP are not downloaded");
        }
        return;
    }
    const double now = config_.clock();
    std::error_code error;
    // Without a downloaded copy, the age of the first installed one counts, so a recent
    // installation does not fetch cty.dat at once.
    std::string cty_reference = config_.cty_file;
    if (!fs::exists(config_.cty_file, error))
        for (const auto& path : config_.installed_cty_files)
            if (fs::exists(path, error)) {
                cty_reference = path;
                break;
            }
    Download entries[2] = {
        {"cty.dat", config_.cty_file, cty_reference, config_.cty_url, &next_download_[0], largest_cty_download},
        {"MASTER.SCP", config_.scp_file, config_.scp_file, config_.scp_url, &next_download_[1], max_scp_bytes},
    };
    for (auto& d : entries) {
        if (stopping_.load()) break;
        if (*d.next > now) continue;
        auto reference_time = fs::last_write_time(d.reference, error);
        // A reference that cannot be read, such as a missing file, sets `error` and is fetched
        // without an age check.
        if (!error && fs::file_time_type::clock::now() - reference_time < std::chrono::seconds(2592000)) continue;
        const std::string temporary = d.target + ".download";
        // A leftover from an interrupted run could otherwise be taken for the new download.
        fs::remove(temporary, error);
        std::vector<std::string> args{"--silent", "--show-error", "--fail", "--location", "--proto", "=http,https",
                                      "--proto-redir", redirect_protocols(d.address), "--connect-timeout", "20",
                                      "--max-time", "300", "--max-filesize", std::to_string(d.largest),
                                      "--user-agent", std::string("Morlith/") + platform::version};
        // Asks for the file only if it is newer than the target. This looks at the target, not the
        // reference: an installed copy makes no condition.
        const bool conditional = fs::exists(d.target, error);
        if (conditional) {
            args.push_back("--time-cond");
            args.push_back(d.target);
        }
        args.insert(args.end(), {"--write-out", std::string(status_mark) + "%{http_code}\n", "--output", temporary,
                                 d.address});
        // --max-filesize stops only an answer that announces its length; the file bound stops the rest.
        CurlResult run = run_curl(args, 330, stopping_, 8192, d.largest);
        // A stop is no failed download: no message and no retry delay.
        if (stopping_.load()) {
            fs::remove(temporary, error);
            return;
        }
        // The status line is ours; what stays is curl's own text.
        int status = 0;
        // The last mark is the one curl wrote at the end. The search for the line end starts at
        // `at + 1` to pass the mark's own leading newline; for "\nmorlith-http-status 304\n" the
        // status is 304 and the whole text is erased.
        if (auto at = run.output.rfind(status_mark); at != std::string::npos) {
            status = std::atoi(run.output.c_str() + at + std::string(status_mark).size());
            std::size_t end = run.output.find('\n', at + 1);
            run.output.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        }
        while (!run.output.empty() && (run.output.back() == '\r' || run.output.back() == '\n')) run.output.pop_back();
        if (!run.finished || run.status != 0) {
            // The size must be taken before the file is removed. On an error file_size returns a
            // huge value, hence the test of `error` after it.
            const bool too_large = fs::file_size(temporary, error) >= d.largest && !error;
            fs::remove(temporary, error);
            *d.next = now + 86400;
            if (too_large) run.output = "larger than " + std::to_string(d.largest) + " bytes";
            tell("Callsign check: could not download " + d.name + " (" +
                 (run.output.empty() ? "curl exit " + std::to_string(run.status) : run.output) +
                 "); keeping the copy in use, will try again tomorrow");
            continue;
        }
        if (status == 304) {
            // Not modified: the copy counts as fresh for another 30 days.
            fs::remove(temporary, error);
            // Setting the time to now restarts the age that is checked at the top of the loop.
            if (conditional) fs::last_write_time(d.target, fs::file_time_type::clock::now(), error);
            continue;
        }
        std::string reason;
        bool usable = false;
        if (fs::exists(temporary, error) && fs::file_size(temporary, error) > 0 && !error) {
            if (d.name == "cty.dat") {
                // Asks for 300 entities where load_cty is content with 1, because this file is
                // about to replace a working copy.
                usable = cty::Database::load(temporary, &reason, 300, &stopping_).has_value();
            } else {
                auto calls = parse_scp(temporary, &stopping_);
                reason = std::to_string(calls.size()) + " calls";
                usable = calls.size() >= 10000;
            }
            // A stop cuts the check short: that says nothing about the file, which is
            // fetched again at the next start.
            if (stopping_.load()) {
                fs::remove(temporary, error);
                return;
            }
        } else {
            reason = "HTTP " + std::to_string(status) + " with an empty file";
        }
        // Moved first and loaded from its final path, because the loaders record the file time
        // just for the configured path.
        if (usable && replace_file(temporary, d.target)) {
            if (d.name == "cty.dat") load_cty(d.target);
            else load_scp(d.target);
            tell("Callsign check: updated " + d.name + " from " + d.address);
        } else {
            fs::remove(temporary, error);
            *d.next = now + 86400;
            tell("Callsign check: the downloaded " + d.name + " was not usable (" + reason + "); keeping the copy in use");
        }
    }
}

}  // namespace callsign
