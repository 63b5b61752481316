#pragma once
// A stand-in demodulator that speaks the real sig::Modem interface: it records what the
// analyzer does to it and hands out scripted output, or fails on demand.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"

namespace testing_support {

struct FakeModemLog {
    struct Made {
        sig::SignalMode mode;
        sig::SignalTrack track;
    };
    std::mutex lock;
    std::vector<Made> made;
    std::vector<double> retunes;
    std::atomic<int> blocks{0}, resets{0}, alive{0};
    std::string text_per_block;       // emitted after each block
    bool throw_on_process = false;
    float quality = 1;                // reported after each block
    std::vector<sig::SignalMode> refuse;  // the factory throws for these
    std::vector<sig::SignalMode> none;    // the factory has nothing for these
};

class FakeModem : public sig::Modem {
public:
    FakeModem(sig::SignalMode mode, std::shared_ptr<FakeModemLog> log) : mode_(mode), log_(std::move(log)) { log_->alive++; }
    ~FakeModem() override { log_->alive--; }
    sig::SignalMode mode() const override { return mode_; }
    void process(const sig::AudioBlock&) override {
        if (log_->throw_on_process) throw std::runtime_error("boom");
        log_->blocks++;
        pending_ += log_->text_per_block;
    }
    void retune(double hz) override {
        std::lock_guard g(log_->lock);
        log_->retunes.push_back(hz);
    }
    void reset() override { log_->resets++; }
    Output take_output() override {
        Output out;
        out.text.swap(pending_);
        out.quality = log_->quality;
        return out;
    }

private:
    sig::SignalMode mode_;
    std::shared_ptr<FakeModemLog> log_;
    std::string pending_;
};

// A modem factory over the fake, for sig::Analyzer::Config::modem_factory.
inline auto fake_modem_factory(std::shared_ptr<FakeModemLog> log) {
    return [log](sig::SignalMode mode, const sig::SignalTrack& track, const sig::ModeSelection&,
                 const sig::ModemContext&) -> std::unique_ptr<sig::Modem> {
        {
            std::lock_guard g(log->lock);
            for (auto m : log->refuse)
                if (m == mode) throw std::runtime_error("no such variant");
            for (auto m : log->none)
                if (m == mode) return nullptr;
            log->made.push_back({mode, track});
        }
        return std::make_unique<FakeModem>(mode, log);
    };
}

// A sink that keeps every event.
class RecordingSink : public sig::EventSink {
public:
    void emit(const sig::ChannelInfo&, const sig::SignalEvent& event) override {
        std::lock_guard g(lock_);
        events_.push_back(event);
    }
    std::vector<sig::SignalEvent> events() {
        std::lock_guard g(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::vector<sig::SignalEvent> events_;
};

}  // namespace testing_support
