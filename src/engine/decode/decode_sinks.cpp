#include "engine/decode/decode_sinks.hpp"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>

#include "engine/core/modes.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/decode/spot_gate.hpp"
#include "engine/decode/workspace.hpp"
#include "engine/history/history_store.hpp"
#include "engine/report/reception.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/wspr_reporter.hpp"

namespace {

class SpotGateSink : public DecodeSink {
public:
    SpotGateSink(std::unique_ptr<SpotGate> gate, std::string receiver, DecodeLog log)
        : gate_(std::move(gate)), receiver_(std::move(receiver)), log_(std::move(log)) {}
    const char* kind() const override { return nullptr; }

    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        if (gate_ && !list.empty()) {
            std::vector<std::string> keys;
            for (const auto& d : list)
                keys.push_back(std::to_string(static_cast<int>(job.mode)) + ":" + std::to_string(std::llround(job.start)) +
                               ":" + std::to_string(std::llround(job.dial)) + ":" + std::to_string(d.flags) + ":" + d.frame +
                               ":" + d.message);
            try {
                auto granted = gate_->claim(keys, static_cast<std::int64_t>(std::time(nullptr)), receiver_, 3600);
                std::vector<Decode> kept;
                for (std::size_t i = 0; i < list.size(); ++i)
                    if (granted[i]) kept.push_back(std::move(list[i]));
                list = std::move(kept);
            } catch (const std::exception& e) {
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

private:
    std::unique_ptr<SpotGate> gate_;
    std::string receiver_;
    DecodeLog log_;
    std::mutex mutex_;
    bool gate_warned_ = false;
};

class AllTxtSink : public DecodeSink {
public:
    explicit AllTxtSink(int fd) : all_txt_(fd) {}
    ~AllTxtSink() override {
        if (all_txt_ >= 0) ::close(all_txt_);
    }
    const char* kind() const override { return "all.txt"; }

    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        std::string lines;
        for (const auto& d : list) lines += all_txt_record(job.start, job.dial, d, job.mode);
        append(lines);
    }

private:
    void append(const std::string& text) {
        if (text.empty()) return;
        std::lock_guard lock(append_mutex_);
        append_all_txt(all_txt_, text);
    }

    int all_txt_;
    std::mutex append_mutex_;
};

class HistorySink : public DecodeSink {
public:
    HistorySink(std::unique_ptr<HistoryWriter> history, std::string receiver)
        : history_(std::move(history)), receiver_(std::move(receiver)) {}
    const char* kind() const override { return "history"; }
    void take(const DecodeJob& job, std::vector<Decode>& list) override {
        history_->enqueue({receiver_, digital_mode_name(job.mode), job.dial, job.start, list.size()});
    }

private:
    std::unique_ptr<HistoryWriter> history_;
    std::string receiver_;
};

}  // namespace

std::unique_ptr<DecodeSink> spot_gate_sink(std::unique_ptr<SpotGate> gate, std::string receiver, DecodeLog log) {
    return std::make_unique<SpotGateSink>(std::move(gate), std::move(receiver), std::move(log));
}

std::unique_ptr<DecodeSink> all_txt_sink(int fd) { return std::make_unique<AllTxtSink>(fd); }

std::unique_ptr<DecodeSink> history_sink(std::unique_ptr<HistoryWriter> history, std::string receiver) {
    return std::make_unique<HistorySink>(std::move(history), std::move(receiver));
}

SpotReportSink::SpotReportSink(std::shared_ptr<PskReporter> psk, std::unique_ptr<WsprReporter> wsprnet)
    : psk_(std::move(psk)), wsprnet_(std::move(wsprnet)) {}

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

std::string SpotReportSink::statistics() const {
    std::string out;
    if (psk_) out += "; " + psk_->statistics();
    if (wsprnet_) out += "; " + wsprnet_->statistics();
    return out;
}

WorkFolder::~WorkFolder() { remove_work_folder(path_); }

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove_work_folder(path_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}
