/*
 * Declares the calls that make, load, run and destroy one receiver object, which callers hold only
 * as a pointer, then repeats their signatures as function pointer types. A symbol looked up by
 * name carries no type, so a signature changed here must change in its alias too, or the mismatch
 * shows only when the call goes wrong. The constants at the end size the peak part of the output,
 * which lay_out_tables adds to its output count.
 */
#pragma once
// The exported interface of morlith-gpu: plain C functions, 0 for success and 1 for
// failure (create returns null), each failure as "<context>: <error>" in the caller's buffer.
#include <cstdint>

extern "C" {

struct rx888_rx;

int rx888_gpu_abi();
rx888_rx* rx888_rx_create(unsigned n, float scale, char* error, unsigned error_size);
rx888_rx* rx888_rx_create_iq(unsigned n, char* error, unsigned error_size);
const char* rx888_rx_name(rx888_rx* rx);
// starts needs pixels + 1 entries: pixel p owns the view bins from starts[p] up to but not
// including starts[p + 1], and starts[pixels] is their total.
int rx888_rx_tables(rx888_rx* rx, unsigned rows, const std::uint32_t* lengths, const std::uint32_t* odd,
                    const std::int64_t* row_bins, const float* taps, unsigned pixels, const std::uint32_t* starts,
                    const std::int64_t* view_bins, char* error, unsigned error_size);
int rx888_rx_launch(rx888_rx* rx, const void* input, unsigned slot, unsigned long long frame, long long first,
                    long long last, long long skip_low, long long skip_high, float* output, unsigned output_count,
                    char* error, unsigned error_size);
int rx888_rx_wait(rx888_rx* rx, unsigned slot, char* error, unsigned error_size);
int rx888_rx_reset(rx888_rx* rx, char* error, unsigned error_size);
int rx888_rx_unpin(rx888_rx* rx);
void rx888_rx_destroy(rx888_rx* rx);

}  // extern "C"

// The same functions as the engine binds them by name.
namespace rx888_gpu {
using abi_fn = int (*)();
using create_fn = rx888_rx* (*)(unsigned, float, char*, unsigned);
using create_iq_fn = rx888_rx* (*)(unsigned, char*, unsigned);
using name_fn = const char* (*)(rx888_rx*);
using tables_fn = int (*)(rx888_rx*, unsigned, const std::uint32_t*, const std::uint32_t*, const std::int64_t*,
                          const float*, unsigned, const std::uint32_t*, const std::int64_t*, char*, unsigned);
using launch_fn = int (*)(rx888_rx*, const void*, unsigned, unsigned long long, long long, long long, long long,
                          long long, float*, unsigned, char*, unsigned);
using wait_fn = int (*)(rx888_rx*, unsigned, char*, unsigned);
using reset_fn = int (*)(rx888_rx*, char*, unsigned);
using unpin_fn = int (*)(rx888_rx*);
using destroy_fn = void (*)(rx888_rx*);

constexpr unsigned peak_blocks = 512;
constexpr unsigned block_threads = 256;
// Two floats for each of the 512 blocks, 1024 in all. Two rows of length 4 and 100 pixels give
// lay_out_tables an output count of 2 * 4 + 100 + 1024 = 1132.
constexpr unsigned peak_floats = 2 * peak_blocks;
}  // namespace rx888_gpu
