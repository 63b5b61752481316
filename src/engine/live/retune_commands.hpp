#pragma once
// Live retune requests ("RADIO RETUNE CHECK|APPLY centre MODE:Hz ... [KNOWN=...]") and the
// hand-over that runs the APPLY work on the receive loop's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"

struct Options;

struct RetunePlan {
    double center = 0;
    std::vector<DecoderChannel> channels;  // request order, at most 96, no repeat
    std::string known;                     // the KNOWN= band-mode list
    bool has_known = false;
    bool operator==(const RetunePlan&) const = default;
};

// The request text; `check` chooses CHECK over APPLY. Throws
// "Invalid known-band-modes for a retune" when `known` holds a blank or a line end.
std::string retune_command(const RetunePlan& plan, bool check);
// Reads a request and checks every channel against the running capture of `options`.
RetunePlan parse_retune(const std::string& text, const Options& options);

// Hands one job at a time from the control thread to the receive loop's thread.
class RetuneControl {
public:
    using Job = std::function<std::string()>;

    // The receive loop must take a job within this time, or the requester is answered
    // with an error and the job is dropped.
    explicit RetuneControl(std::chrono::milliseconds pickup = std::chrono::seconds(4));
    ~RetuneControl();
    RetuneControl(const RetuneControl&) = delete;
    RetuneControl& operator=(const RetuneControl&) = delete;

    // Control thread, one caller at a time: the job's reply, or an "ERROR ..." text.
    std::string request(Job job);
    // Receive loop: runs a waiting job; a single atomic load when none waits.
    void process();
    // Refuses further jobs; a requester whose job has not started is answered at once.
    void stop();

private:
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
    Job job_;
    std::string reply_;
    bool stopped_ = false;
    bool done_ = false;
    bool running_ = false;
    std::chrono::milliseconds pickup_;
};
