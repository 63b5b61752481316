/*
 * Passes each decoded call to the callsign check and returns its country verdict; without a check,
 * calls are accepted.
 */
#include "engine/callsign/heard_sink.hpp"

#include "engine/callsign/callsign_check.hpp"

namespace callsign {

bool HeardCallSink::deliver(const std::string& call, double period_start, DigitalMode mode, double dial_hz) {
    if (!check_) return true;
    check_->heard(call, period_start, mode, dial_hz);
    return check_->country_ok(call);
}

}  // namespace callsign
