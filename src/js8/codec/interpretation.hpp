#pragma once
// What one decoded JS8 frame says: its kind, readable text, sender and extra part.
#include <cstdint>
#include <string>
#include <vector>

namespace js8 {

std::string join_call_parts(const std::vector<std::string>& parts);
std::string join_parts(const std::vector<std::string>& parts, const std::string& separator);

class FrameInterpretation {
public:
    FrameInterpretation(const std::string& frame, int type_bits, int submode, bool low_confidence, int time,
                        int frequency_offset, float snr, float dt);
    // The program's form: nothing but the frame, its type bits and the submode.
    FrameInterpretation(const std::string& frame, int type_bits, int submode);

    std::vector<std::string> message_words() const;

    std::uint8_t frame_type = 255;
    std::string frame;
    bool is_cq = false;
    bool is_heartbeat = false;
    bool low_confidence = false;
    std::string compound;
    std::vector<std::string> directed;
    std::string extra;
    std::string message;
    int type_bits = 0;
    int submode = 0;
    int time = 0;
    int frequency_offset = 0;
    int snr = 0;
    float dt = 0;

private:
    bool data_bit() const { return (type_bits & 4) != 0; }
    bool accept_data(const std::string& text);
    bool try_fast_data(const std::string& trimmed);
    bool try_data(const std::string& trimmed);
    bool try_heartbeat(const std::string& trimmed);
    bool try_compound(const std::string& trimmed);
    bool try_directed(const std::string& trimmed);
};

}  // namespace js8
