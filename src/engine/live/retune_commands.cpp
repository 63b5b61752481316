/*
 * Turns a retune plan into a line of text and back, and passes one job at a time from a requesting
 * thread to the thread that calls process. Parsing checks each word as it comes and throws on the
 * first bad one, so a caller gets a complete plan or none. The job, the reply and the state flags
 * change under one mutex, and the requester sleeps on the condition variable until there is a
 * reply, the pickup time runs out or the control stops.
 */
#include "engine/live/retune_commands.hpp"

#include <cmath>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "engine/core/capture_fit_error.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/core/numbers.hpp"
#include "engine/core/options.hpp"

namespace {

constexpr std::size_t most_channels = 96;
constexpr const char* stopping = "ERROR Receiver is stopping";

const std::pair<const char*, DigitalMode> mode_names[] = {
    {"FT8", DigitalMode::FT8},           {"FT4", DigitalMode::FT4},
    {"JS8", DigitalMode::JS8},           {"JS8-FAST", DigitalMode::JS8_FAST},
    {"JS8-TURBO", DigitalMode::JS8_TURBO}, {"JS8-SLOW", DigitalMode::JS8_SLOW},
    {"WSPR", DigitalMode::WSPR},
};

bool in_range(double hz) { return std::isfinite(hz) && hz >= 1000 && hz <= 2000000000; }

}  // namespace

std::string retune_command(const RetunePlan& plan, bool check) {
    std::string text = std::string("RADIO RETUNE ") + (check ? "CHECK " : "APPLY ") + exact_number_text(plan.center);
    for (const auto& channel : plan.channels)
        text += std::string(" ") + digital_mode_name(channel.mode) + ":" + exact_number_text(channel.dial);
    if (plan.has_known) {
        // The parser splits the text at whitespace, so a blank inside the list would cut it short
        // and turn the rest into a channel word.
        if (plan.known.find_first_of(" \r\n") != std::string::npos)
            throw std::runtime_error("Invalid known-band-modes for a retune");
        text += " KNOWN=" + plan.known;
    }
    return text;
}

RetunePlan parse_retune(const std::string& text, const Options& options) {
    std::istringstream in(text);
    // A stream starts with the global locale, which may expect other decimal or grouping signs in
    // the centre frequency.
    in.imbue(std::locale::classic());
    std::string radio, retune, action;
    RetunePlan plan;
    in >> radio >> retune >> action >> plan.center;
    if (!in || radio != "RADIO" || retune != "RETUNE" || (action != "CHECK" && action != "APPLY") ||
        !in_range(plan.center))
        throw std::runtime_error("Expected RADIO RETUNE CHECK/APPLY center [MODE:frequency ...]");

    const double half = usable_half_width * options.capture_width;
    std::set<std::pair<double, DigitalMode>> seen;
    std::string word;
    while (in >> word) {
        if (word.rfind("KNOWN=", 0) == 0) {
            if (plan.has_known) throw std::runtime_error("Duplicate KNOWN= in a retune");
            plan.known = word.substr(6);
            plan.has_known = true;
            sig::KnownSelection scratch;
            // Run only for the exception a bad list may raise; the selection is dropped and the
            // plan keeps the text.
            sig::known_band_modes(scratch, plan.known);
            continue;
        }
        auto colon = word.find(':');
        const std::pair<const char*, DigitalMode>* named = nullptr;
        // The whole part before the colon must equal a name: JS8-FAST:7078000 matches JS8-FAST and
        // not JS8.
        if (colon != std::string::npos)
            for (const auto& entry : mode_names)
                if (word.compare(0, colon, entry.first) == 0 && std::string(entry.first).size() == colon) named = &entry;
        if (!named) throw std::runtime_error("Invalid retune mode");
        const std::string number = word.substr(colon + 1);
        std::size_t used = 0;
        double hz = std::stod(number, &used);  // "stod" for no number at all
        if (used != number.size() || !in_range(hz)) throw std::runtime_error("Invalid retune frequency");
        const double width = channel_bandwidth(named->second, options.bandwidth);
        // The dial is the channel's lower edge, so only the upper test adds the width. With a
        // centre of 14100000, a half of 80000 and a width of 3000, a dial of 14177000 just fits
        // and 14177001 does not.
        if (hz < plan.center - half || hz + width > plan.center + half)
            throw std::runtime_error("Retune channel is outside the running SDR capture bandwidth");
        // The same dial under two modes counts as two channels; the 97th channel is refused before
        // it reaches the set.
        if (plan.channels.size() >= most_channels || !seen.insert({hz, named->second}).second)
            throw std::runtime_error("Duplicate or too many retune channels");
        plan.channels.push_back({hz, named->second});
    }
    return plan;
}

RetuneControl::RetuneControl(std::chrono::milliseconds pickup) : pickup_(pickup) {}

RetuneControl::~RetuneControl() { stop(); }

std::string RetuneControl::request(Job job) {
    std::unique_lock lock(mutex_);
    if (stopped_) return stopping;
    job_ = std::move(job);
    done_ = false;
    pending_.store(true);
    const auto deadline = std::chrono::steady_clock::now() + pickup_;
    for (;;) {
        if (done_) return reply_;
        // A job that has not started is withdrawn under the lock, so it cannot run after this
        // answer. One that has started is waited for, even after stop.
        if (stopped_ && !running_) {
            job_ = nullptr;
            pending_.store(false);
            return stopping;
        }
        if (running_) {
            woken_.wait(lock);  // the job has started: its reply comes
            continue;
        }
        // The wait holds the lock again when it returns, so the flags show whether the job was
        // taken just at the deadline.
        if (woken_.wait_until(lock, deadline) == std::cv_status::timeout && !running_ && !done_) {
            // The receive loop did not take the job: it never runs.
            job_ = nullptr;
            pending_.store(false);
            return "ERROR The receiver did not take the retune in time";
        }
    }
}

void RetuneControl::process() {
    if (!pending_.load()) return;
    Job job;
    {
        std::lock_guard lock(mutex_);
        // The requester may have given up between the load above and this lock, leaving no job.
        if (!job_ || stopped_) return;
        job = std::move(job_);
        job_ = nullptr;
        running_ = true;
    }
    std::string reply;
    try {
        // Runs without the lock, so stop is not held up by a long job. Exceptions become replies,
        // because a requester whose job never sets done_ would wait for ever.
        reply = job();
    } catch (const std::exception& error) {
        reply = std::string("ERROR ") + error.what();
    } catch (...) {
        reply = "ERROR Retune failed";
    }
    {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
        done_ = true;
        running_ = false;
        pending_.store(false);
    }
    woken_.notify_all();
}

void RetuneControl::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    woken_.notify_all();
}
