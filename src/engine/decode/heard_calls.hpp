#pragma once
// Where the decoder pool tells of every digital decode with a sender callsign (the callsign
// check's intake); the answer says whether the reception may go to the outside networks.
#include <string>

#include "engine/core/modes.hpp"

class HeardCalls {
public:
    virtual ~HeardCalls() = default;
    // False: the call belongs to no country; report it neither to PSK Reporter nor WSPRnet.
    virtual bool deliver(const std::string& call, double period_start, DigitalMode mode, double dial_hz) = 0;
};
