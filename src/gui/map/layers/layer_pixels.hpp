#pragma once
// Pixels of the map's large pictures (its layers, a few megabytes each) kept apart from the C
// library's heap: pages of their own, a freed one handed to the next picture that fits in it.
// Drawn on many threads, such pictures left in the heap stay there as free memory in each
// thread's arena long after the picture is gone. Any thread. Cairo only.
#include <cairo.h>

#include <cstddef>

namespace live_map {

// An image surface over such pixels. `fresh`, when given, tells whether they are new pages
// (all zero) rather than a freed picture's, which still hold what it showed.
cairo_surface_t* pooled_surface(cairo_format_t format, int width, int height,
                                bool* fresh = nullptr);
// The pixels kept freed for the next picture of their size.
std::size_t pooled_free_bytes();

}  // namespace live_map
