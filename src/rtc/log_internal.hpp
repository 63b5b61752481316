/*
 * Lets other sources test a level before building costly text.
 */
#pragma once
#include <string>

#include "rtc/log.hpp"

namespace rtc::detail {

bool log_enabled(LogLevel level);
void log(LogLevel level, const std::string& text);

}  // namespace rtc::detail
