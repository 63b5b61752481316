#pragma once
// Shared helpers of the activity history.
#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

// Reads a decode time stamp "yymmdd_hhmmss" (UTC, years 2000..2099) as seconds since
// 1970; no value unless the text is exactly that shape and names a real date and time.
std::optional<std::int64_t> decode_timestamp(std::string_view text);

}  // namespace launcher
