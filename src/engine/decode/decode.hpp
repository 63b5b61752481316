#pragma once
// The reader of the outside decoders' output lines.
#include <optional>
#include <string>

#include "engine/core/decode_record.hpp"
#include "engine/core/modes.hpp"

// One decoder output line (no line end) of the period starting at `period_start`;
// nothing unless it is a sane decode line of that mode's program and that period.
std::optional<Decode> parse_decode(const std::string& line, double period_start, DigitalMode mode, double dial_hz);
