#pragma once
// The decoder pool's road into the callsign gate: each decode with a sender is heard, then
// its country is checked.
#include <memory>

#include "engine/decode/heard_calls.hpp"

namespace callsign {

class CallsignCheck;

class HeardCallSink : public HeardCalls {
public:
    explicit HeardCallSink(std::shared_ptr<CallsignCheck> check) : check_(std::move(check)) {}
    bool deliver(const std::string& call, double period_start, DigitalMode mode, double dial_hz) override;

private:
    std::shared_ptr<CallsignCheck> check_;
};

}  // namespace callsign
