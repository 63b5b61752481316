#pragma once
// Main-loop waits for the listening window tests: bounded, waking at least every 20 ms.
#include <glib.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace listening_test {

inline void pump(int milliseconds) {
    gint64 until = g_get_monotonic_time() + milliseconds * 1000LL;
    while (g_get_monotonic_time() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
}

inline void wait_until(const std::function<bool()>& done, const std::string& what, double seconds) {
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done()) {
        if (g_get_monotonic_time() > until) throw std::runtime_error("timed out waiting until " + what);
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

}  // namespace listening_test
