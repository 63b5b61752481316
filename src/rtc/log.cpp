/*
 * Prints levelled lines to standard error, filtered by one atomic threshold for the whole process.
 */
#include <atomic>
#include <cstdio>

#include "rtc/log_internal.hpp"

namespace rtc {

namespace {
std::atomic<int> threshold{static_cast<int>(LogLevel::None)};
// Indexed by the value of LogLevel, so the order must match the enum.
const char* const names[] = {"none", "fatal", "error", "warning", "info", "debug", "verbose"};
}  // namespace

void InitLogger(LogLevel level) { threshold.store(static_cast<int>(level)); }

namespace detail {

bool log_enabled(LogLevel level) {
    // With the threshold at Warning (3), Error (2) passes and Info (4) does not.
    return level != LogLevel::None && static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

void log(LogLevel level, const std::string& text) {
    if (!log_enabled(level)) return;
    std::fprintf(stderr, "rtc %s: %s\n", names[static_cast<int>(level)], text.c_str());
}

}  // namespace detail
}  // namespace rtc
