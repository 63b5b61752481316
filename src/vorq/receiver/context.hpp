// Receive contexts: up to eight independent receivers that cut a sample stream into
// overlapping windows, decode them, re-decode the three earlier windows after each decode,
// and queue the records the program prints. Handles are 1..8.
#pragma once

#include <cstdint>
#include <vector>

#include "vorq/receiver/stream.hpp"

namespace vorq {

inline constexpr int kContexts = 8;

int rx_context_create();
void rx_context_free(int h);
void rx_context_start(int h, int64_t option, int64_t origin, int64_t first_sample, int samples_per_symbol);
int64_t rx_context_next_start(int h);
int64_t rx_context_keep_from(int h);
// Runs at most `max_windows` decoder runs over samples[0..count) (absolute index `base`);
// -1 bad handle or not started, -2 history lost.
int rx_context_feed(int h, const int16_t* samples, int32_t count, int64_t base, int64_t limit, int max_windows,
                    int low, int high, float centre, float half_width);
void rx_context_flush(int h, int kind);
std::vector<FetchedRecord> rx_context_fetch(int h, int n);

// Geometry of one speed: frame, step and window lengths at 12 kHz.
struct WindowGeometry {
  int frame, step, window;
};
WindowGeometry window_geometry(int samples_per_symbol);

}  // namespace vorq
