/*
 * Declares the steps from typed text to frames ready to send. Each packer works on the start of
 * the text and reports the characters it used, with 0 for no match, so that build_message_frames
 * can cut them off and go on.
 */
#pragma once
// Packers of heartbeat, compound and directed frames, and message frame building.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace js8 {

std::string pack_compound_frame(const std::string& callsign, std::uint8_t type, std::uint16_t extra, std::uint8_t code);
std::string pack_heartbeat_message(const std::string& text, const std::string& my_call, int& consumed);
std::string pack_compound_message(const std::string& text, int* consumed = nullptr);

// Filled as far as packing got: to may be set although no frame was made.
struct DirectedOut {
    std::string to;
    bool to_is_compound = false;
    std::string command;
    std::string number;
};
std::string pack_directed_message(const std::string& text, const std::string& my_call, DirectedOut* out,
                                  int& consumed);

struct MessageFrame {
    std::string frame;
    int type_bits = 0;  // 1 first frame, 2 last frame, 4 header-less data frame
};

struct DirectedParts {
    std::string to, command, number;
};

// Returns no frames for an empty text. directed_parts is written only when a directed message was
// packed.
std::vector<MessageFrame> build_message_frames(const std::string& my_call, const std::string& my_grid,
                                               const std::string& selected_call, const std::string& text,
                                               bool force_identify, bool force_data, bool headerless_data,
                                               DirectedParts* directed_parts = nullptr);

}  // namespace js8
