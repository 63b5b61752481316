#pragma once
// Lets tests run a monitor on a clock of their own (expiry and peak pacing).
#include <chrono>
#include <functional>

#include "engine/receive/spectrum_monitor.hpp"

namespace receive_detail {

void set_monitor_clock(SpectrumMonitor& monitor, std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace receive_detail
