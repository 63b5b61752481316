/*
 * Contains the stages that a period's decodes pass through: the claim on spots, the log file, the
 * history and the spot reporters. They share one list, and the claiming stage removes entries that
 * another receiver already holds, so it has to run before those that write, count or report.
 * Claims are made before the log is written and confirmed only after the append has succeeded.
 * That confirmation finds its claims by thread, so both steps must run on the same worker.
 */
#include "engine/decode/decode_sinks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/core/modes.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/decode/heard_calls.hpp"
#include "engine/decode/spot_gate.hpp"
#include "engine/decode/workspace.hpp"
#include "engine/history/history_store.hpp"
#include "engine/report/reception.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/wspr_reporter.hpp"
#include "platform/owned_file.hpp"

namespace {

class SpotGateSink : public ClaimingSink {
public:
    SpotGateSink(std::unique_ptr<SpotGate> gate, std::string receiver, DecodeLog log)
        : gate_(std::move(gate)), receiver_(std::move(receiver)), log_(std::move(log)) {}
    const char* kind() const override { return nullptr; }

    // Without a gate, or with an empty list, nothing is claimed. When claiming fails the list is
    // left whole, so decodes may be counted twice across receivers but are not lost.
    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        if (gate_ && !list.empty()) {
            // Two receivers must build identical text for the same decode, so start and dial are
            // rounded to whole numbers: a start of 1700000040.0 on 14074000.2 Hz contributes
            // "1700000040:14074000". Signal report, time offset and audio frequency stay out
            // because they can differ between receivers.
            std::vector<std::string> keys;
            for (const auto& d : list)
                keys.push_back(std::to_string(static_cast<int>(job.mode)) + ":" + std::to_string(std::llround(job.start)) +
                               ":" + std::to_string(std::llround(job.dial)) + ":" + std::to_string(d.flags) + ":" + d.frame +
                               ":" + d.message);
            try {
                auto granted = gate_->claim(keys, static_cast<std::int64_t>(std::time(nullptr)), receiver_, 3600);
                std::vector<Decode> kept;
                std::vector<std::string> claimed;
                // The answers are in the order of the keys, which is the order of the list, so one
                // index serves all three.
                for (std::size_t i = 0; i < list.size(); ++i)
                    if (granted[i]) {
                        kept.push_back(std::move(list[i]));
                        claimed.push_back(std::move(keys[i]));
                    }
                list = std::move(kept);
                // A period is handled on one worker from gate to ALL.TXT, so the worker
                // names its pending claims.
                std::lock_guard lock(mutex_);
                pending_[std::this_thread::get_id()] = std::move(claimed);
            } catch (const std::exception& e) {
                // The flag is read and set under the lock, so only one worker sees the first
                // failure; the log callback runs after the lock is released.
                bool first;
                {
                    std::lock_guard lock(mutex_);
                    first = !gate_warned_;
                    gate_warned_ = true;
                }
                if (first)
                    log_(std::string("Cross-receiver spot de-duplication unavailable (") + e.what() +
                         "); each receiver counts on its own\n");
            }
        }
    }

    // One left pending (ALL.TXT failed) still holds while this receiver lives.
    void confirm_written() override {
        // The keys are moved out under the lock and confirmed outside it, so a slow gate does not
        // hold up other workers. An entry exists only after a successful claim, which is why gate_
        // needs no null check below.
        std::vector<std::string> keys;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(std::this_thread::get_id());
            if (it == pending_.end()) return;
            keys = std::move(it->second);
            pending_.erase(it);
        }
        if (keys.empty()) return;
        // The lines are already in the log at this point, so a failed confirmation must not make
        // the write look failed.
        try {
            gate_->confirm(keys);
        } catch (const std::exception&) {
        }
    }

private:
    std::unique_ptr<SpotGate> gate_;
    std::map<std::thread::id, std::vector<std::string>> pending_;
    std::string receiver_;
    DecodeLog log_;
    std::mutex mutex_;
    bool gate_warned_ = false;
};

// Owns the descriptor and closes it, but only borrows the claiming sink, which must outlive every
// take here.
class AllTxtSink : public DecodeSink {
public:
    AllTxtSink(int fd, std::string path, ClaimingSink* claims) : all_txt_(fd), path_(std::move(path)), claims_(claims) {}
    ~AllTxtSink() override {
        if (all_txt_ >= 0) ::close(all_txt_);
    }
    const char* kind() const override { return "all.txt"; }

    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        // All lines of a period go out in one append, under one lock, so lines of other receivers
        // cannot land between them.
        std::string lines;
        for (const auto& d : list) lines += all_txt_record(job.start, job.dial, d, job.mode);
        // If this throws, the confirmation below is skipped and the claims stay pending.
        append(lines);
        if (claims_) claims_->confirm_written();
    }

private:
    void append(const std::string& text) {
        if (text.empty()) return;
        // Covers the check as well as the write: another worker could otherwise close the
        // descriptor in between. The file lock does not separate threads that share a descriptor.
        std::lock_guard lock(append_mutex_);
        reopen_when_replaced();
        append_all_txt(all_txt_, text);
    }

    // A log deleted or moved away while it is open would take every later line with it,
    // unseen by its readers: the path is opened again when it no longer names the file.
    void reopen_when_replaced() {
        // An empty path turns the check off, and the descriptor is then used for as long as the
        // sink lives.
        if (path_.empty()) return;
        struct stat named {}, open {};
        // Device and inode are compared together, since an inode number is unique only within one
        // file system.
        if (::stat(path_.c_str(), &named) == 0 && ::fstat(all_txt_, &open) == 0 && named.st_dev == open.st_dev &&
            named.st_ino == open.st_ino)
            return;
        // The new file is opened before the old one is closed, so a failure leaves a working
        // descriptor. The attempt is repeated on every append, but the warning appears once until
        // an attempt succeeds.
        const int fresh = open_all_txt(path_);
        if (fresh < 0) {
            if (!reopen_failed_)
                std::cerr << "ALL.TXT at " << path_ << " is gone and cannot be made again ("
                          << platform::open_owned_error(errno) << "); decodes go on into the file that was there\n";
            reopen_failed_ = true;
            return;
        }
        ::close(all_txt_);
        all_txt_ = fresh;
        std::cerr << "ALL.TXT at " << path_ << " was gone; made it again\n";
        reopen_failed_ = false;
    }

    int all_txt_;
    const std::string path_;
    bool reopen_failed_ = false;
    ClaimingSink* claims_;
    std::mutex append_mutex_;
};

class HistorySink : public DecodeSink {
public:
    HistorySink(std::unique_ptr<HistoryWriter> history, std::string receiver)
        : history_(std::move(history)), receiver_(std::move(receiver)) {}
    const char* kind() const override { return "history"; }
    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        // The count is whatever earlier stages left in the list. A period without decodes is
        // queued too, with a count of zero.
        history_->enqueue({receiver_, digital_mode_name(job.mode), job.dial, job.start, list.size()});
    }

private:
    std::unique_ptr<HistoryWriter> history_;
    std::string receiver_;
};

}  // namespace

std::unique_ptr<ClaimingSink> spot_gate_sink(std::unique_ptr<SpotGate> gate, std::string receiver, DecodeLog log) {
    return std::make_unique<SpotGateSink>(std::move(gate), std::move(receiver), std::move(log));
}

std::unique_ptr<DecodeSink> all_txt_sink(int fd, std::string path, ClaimingSink* claims) {
    return std::make_unique<AllTxtSink>(fd, std::move(path), claims);
}

std::unique_ptr<DecodeSink> history_sink(std::unique_ptr<HistoryWriter> history, std::string receiver) {
    return std::make_unique<HistorySink>(std::move(history), std::move(receiver));
}

SpotReportSink::SpotReportSink(std::shared_ptr<PskReporter> psk, std::unique_ptr<WsprReporter> wsprnet,
                               std::shared_ptr<HeardCalls> heard)
    : psk_(std::move(psk)), wsprnet_(std::move(wsprnet)), heard_(std::move(heard)) {}

// The explicit resets fix the order regardless of how the members are declared. The PSK reporter
// is shared, so it ends here only if this was the last reference.
SpotReportSink::~SpotReportSink() {
    wsprnet_.reset();
    psk_.reset();
}

// Every reception is offered to both reporters even when one failed before; the first
// failure is thrown once all are offered.
void SpotReportSink::take(const DecodeJob& job, std::vector<Decode>& list) {
    std::exception_ptr failed;
    for (const auto& d : list) {
        auto r = digital_reception(d, job.dial, job.start, job.mode);
        if (!r) continue;
        // A false answer keeps the decode from both reporters; without a heard_ object every
        // readable reception goes on.
        if (heard_ && !heard_->deliver(r->sender, job.start, job.mode, job.dial)) continue;
        try {
            if (psk_) psk_->submit(*r);
            if (job.mode == DigitalMode::WSPR && wsprnet_) wsprnet_->submit({job.start, job.dial, d});
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void SpotReportSink::finish() {
    if (psk_) psk_->finish();
    if (wsprnet_) wsprnet_->finish();
}

// Each part brings its own leading "; ", so the result can be added to an existing line and is
// empty when there is no reporter.
std::string SpotReportSink::statistics() const {
    std::string out;
    if (psk_) out += "; " + psk_->statistics();
    if (wsprnet_) out += "; " + wsprnet_->statistics();
    return out;
}

WorkFolder::~WorkFolder() { remove_work_folder(path_); }

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    // Without this test a move onto itself would remove the folder that is still in use.
    if (this != &other) {
        remove_work_folder(path_);
        // The exchange empties the source's path, so its destructor no longer names the folder
        // that now belongs here.
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}
