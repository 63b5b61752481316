/*
 * Runs a window decoder over sample streams, each held in a context named by a handle from 1 up. A
 * context is created, started, fed and flushed; feeding uses absolute sample positions and moves
 * the window in quarter-frame steps. When a window yields lookback entries, up to three earlier
 * positions are run again for each entry before the window moves on. That progress is kept in the
 * context, so a feed that reaches its window limit resumes where it stopped, provided the caller
 * still holds the samples from rx_context_keep_from on.
 */
#include "vorq/receiver/context.hpp"

#include <array>

#include "vorq/receiver/decoder.hpp"

namespace vorq {
namespace {

struct Context {
  bool in_use = false, started = false;
  int sps = 384;
  int64_t option = 0, origin = 0, first = 0, next = 0;
  DecoderState state;
  bool lookback_active = false;
  std::vector<LookbackEntry> entries;
  int entry = 0, step = 1;  // the next (entry, step) pair, entry from 0
};

std::array<Context, kContexts>& pool() {
  static std::array<Context, kContexts> p;
  return p;
}

Context* slot(int h) {
  if (h < 1 || h > kContexts || !pool()[size_t(h - 1)].in_use) return nullptr;
  return &pool()[size_t(h - 1)];
}

}  // namespace

// For 384 samples per symbol the frame is 22656, the step 5664 and the window 28320, five steps
// long.
WindowGeometry window_geometry(int n) {
  const int F = 59 * n, S = F / 4;
  return {F, S, F + S};
}

int rx_context_create() {
  for (int i = 0; i < kContexts; ++i)
    if (!pool()[size_t(i)].in_use) {
      pool()[size_t(i)] = Context{};
      pool()[size_t(i)].in_use = true;
      return i + 1;
    }
  return 0;
}

void rx_context_free(int h) {
  if (slot(h)) pool()[size_t(h - 1)] = Context{};
}

// Clears started but not in_use, so rx_context_fetch still accepts the handle afterwards.
void rx_context_flush(int h, int kind) {
  Context* c = slot(h);
  if (!c || !c->started) return;
  c->state.close_all(kind);
  c->lookback_active = false;
  c->entries.clear();
  c->started = false;
}

void rx_context_start(int h, int64_t option, int64_t origin, int64_t first_sample, int sps) {
  Context* c = slot(h);
  if (!c) return;
  // Runs before the rate check, so an unsupported sps leaves the context stopped.
  rx_context_flush(h, 3);
  if (sps != 240 && sps != 320 && sps != 384 && sps != 480) return;
  const int64_t S = window_geometry(sps).step;
  const int64_t from = std::max(first_sample, origin);
  // Rounds up to the next position on the grid from origin: with a step of 5664, origin 0 and
  // first sample 10000, k is 2 and first becomes 11328.
  const int64_t k = (from - origin + S - 1) / S;
  c->sps = sps;
  c->option = option;
  c->origin = origin;
  c->first = origin + k * S;
  c->next = c->first;
  c->state.open.clear();
  c->state.recent.clear();
  c->state.frames_decoded = 0;
  c->lookback_active = false;
  c->entries.clear();
  c->started = true;
}

int64_t rx_context_next_start(int h) {
  const Context* c = slot(h);
  return c ? c->next : -1;
}

int64_t rx_context_keep_from(int h) {
  const Context* c = slot(h);
  if (!c) return -1;
  return std::max(c->next - 3 * int64_t(window_geometry(c->sps).step), c->first);
}

int rx_context_feed(int h, const int16_t* samples, int32_t count, int64_t base, int64_t limit, int max_windows,
                    int low, int high, float centre, float half_width) {
  Context* c = slot(h);
  if (!c || !c->started || count < 0) return -1;
  if (base > rx_context_keep_from(h)) return -2;
  if (max_windows <= 0 || count == 0) return 0;
  const WindowGeometry g = window_geometry(c->sps);
  const int64_t end = std::min(limit, base + count);
  WindowDecoder& dec = window_decoder();
  WindowInput in;
  in.length = g.window;
  in.samples_per_symbol = c->sps;
  in.low = low;
  in.high = high;
  in.centre = centre;
  in.half_width = half_width;
  int runs = 0;
  while (runs < max_windows) {
    if (c->lookback_active) {
      if (c->entry < int(c->entries.size())) {
        const int64_t start = c->next - int64_t(c->step) * g.step;
        const LookbackEntry& e = c->entries[size_t(c->entry)];
        if (++c->step > 3) {
          c->step = 1;
          ++c->entry;
        }
        // Positions before the first window are skipped without counting as a run.
        if (start < c->first) continue;
        if (start < base || start + g.window > base + count) return -2;
        in.samples = samples + (start - base);
        in.start = start;
        in.lookback = &e;
        // Finds of a lookback run are dropped, so lookback does not start further lookback.
        std::vector<LookbackEntry> ignored;
        dec.run(in, c->state, ignored);
        ++runs;
        continue;
      }
      c->lookback_active = false;
      c->entries.clear();
      // Only now may next move, since the lookback starts are counted back from it.
      c->next += g.step;
    }
    // A window must fit whole; otherwise next stays and a later call with more samples tries it
    // again.
    if (c->next + g.window > end) break;
    ++runs;
    c->state.stream_expire(double(c->next) / 12000.0, double(g.frame) / 12000.0);
    in.samples = samples + (c->next - base);
    in.start = c->next;
    in.lookback = nullptr;
    std::vector<LookbackEntry> found;
    dec.run(in, c->state, found);
    if (!found.empty()) {
      c->entries = std::move(found);
      c->lookback_active = true;
      c->entry = 0;
      c->step = 1;
    } else {
      c->next += g.step;
    }
  }
  return runs;
}

std::vector<FetchedRecord> rx_context_fetch(int h, int n) {
  Context* c = slot(h);
  if (!c || n <= 0) return {};
  return c->state.take_records(n);
}

}  // namespace vorq
