// Decoded frames to message text, and a message text cut into at most 16 frames.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorq {

inline constexpr int kMaxFrames = 16;

struct FramesText {
  std::string text = std::string(80, ' ');
  bool separator = false, final = false, success = false;
};
FramesText frames_to_message(const std::vector<std::string>& frames);

std::string normalise_message_text(std::string_view text);  // 80 characters

struct BuiltMessage {
  int count = -1;                  // frames used, -1 on failure
  std::string text;                // the normalised (mode 2: rewritten) text, 80 characters
  std::vector<std::string> frames; // 16 fields of 34 characters
  std::vector<int> starts;         // text position (from 1) of each item
};
BuiltMessage message_to_frames(std::string_view text, int mode = 0, int mark_last = 1);

}  // namespace vorq
