#pragma once
// Toolkit callbacks run through `guarded`, so no exception ever unwinds through the
// toolkit's C frames: a failure the callback did not report itself is written to the
// program's standard error.
#include <glib.h>

#include <exception>
#include <utility>

template <typename F>
void guarded(const char* what, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        g_printerr("Launcher: %s: %s\n", what, e.what());
    } catch (...) {
        g_printerr("Launcher: %s failed\n", what);
    }
}
