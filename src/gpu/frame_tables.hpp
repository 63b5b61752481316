#pragma once
// Host side of a tables load: checks what the caller gave and lays out the row groups,
// per-bin flags and pack index that the frame pipeline runs on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/rx888_gpu.h"

namespace rx888_gpu {

struct RowGroup {
    std::int64_t length = 0;
    std::int64_t first = 0;
    std::int64_t count = 0;
};

struct TableLayout {
    std::vector<RowGroup> groups;
    std::vector<int> flags;        // one per row bin
    std::vector<int> pack_index;   // the second half of every row, row after row
    std::uint64_t row_values = 0;  // E
    std::uint64_t view_values = 0;
    std::uint64_t output_count = 0;
};

// Writes "<context>: <error>" (or the context alone) into the caller's buffer.
inline void write_error(char* error, unsigned size, const std::string& context, const std::string& detail = {}) {
    if (!error || size == 0) return;
    std::string text = detail.empty() ? context : context + ": " + detail;
    std::snprintf(error, size, "%s", text.c_str());
}

// False with the reason in `why` when the tables would make the pipeline read outside
// its buffers: odd or empty rows, view starts that go back.
inline bool lay_out_tables(unsigned rows, const std::uint32_t* lengths, const std::uint32_t* odd, unsigned pixels,
                           const std::uint32_t* starts, TableLayout& out, std::string& why) {
    out = TableLayout{};
    if (rows > 0 && (!lengths || !odd)) {
        why = "GPU row table: no row lengths";
        return false;
    }
    for (unsigned i = 0; i < rows; ++i) {
        const std::uint32_t length = lengths[i];
        if (length == 0 || (length & 1) != 0) {
            why = "GPU row table: row " + std::to_string(i) + " has an odd or zero length (" +
                  std::to_string(length) + ")";
            return false;
        }
        if (out.groups.empty() || out.groups.back().length != static_cast<std::int64_t>(length))
            out.groups.push_back(RowGroup{length, static_cast<std::int64_t>(out.row_values), 0});
        ++out.groups.back().count;
        out.flags.insert(out.flags.end(), length, static_cast<int>(odd[i] & 1));
        for (std::uint32_t j = length / 2; j < length; ++j)
            out.pack_index.push_back(static_cast<int>(out.row_values + j));
        out.row_values += length;
    }
    if (out.row_values > 0x7fffffffULL) {
        why = "GPU row table: more row bins than the pipeline can index";
        return false;
    }
    if (pixels > 0) {
        if (!starts) {
            why = "GPU view table: no pixel starts";
            return false;
        }
        for (unsigned p = 0; p < pixels; ++p)
            if (starts[p + 1] < starts[p]) {
                why = "GPU view table: pixel starts go back at pixel " + std::to_string(p + 1);
                return false;
            }
        out.view_values = starts[pixels];
    }
    out.output_count = 2 * out.pack_index.size() + pixels + peak_floats;
    return true;
}

}  // namespace rx888_gpu
