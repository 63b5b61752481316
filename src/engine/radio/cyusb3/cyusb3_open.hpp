#pragma once
// Opening an RX-888 for reception on the CyUSB3 route: the unit walk that picks the
// selected unit running its firmware, checks that it answers, reads its serial and
// speed, and the advice when a unit cannot be opened.
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/radio/cyusb3/cyusb3_device.hpp"

namespace cyusb3 {

// A failure with advice for the user and its kind ("busy", "open-failed",
// "not-responding", "usb2", "gone").
class Problem : public std::runtime_error {
public:
    Problem(const std::string& message, std::string kind) : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// "cyusb3-" and the last part of the instance id, every character but letters and
// digits made '-': "USB\VID_04B4&PID_00F1\5&2A3B&0&4" gives "cyusb3-5-2A3B-0-4".
std::string fallback_id(const std::string& instance_id);

// The advice for a failed open, from its text.
Problem open_problem(const std::string& text);

struct Opened {
    std::unique_ptr<Device> device;
    std::string instance_id;
    std::string serial;
};

// Opens the unit running its firmware that `serial` selects (any when empty); throws
// `Problem` or std::runtime_error with the user's sentence.
Opened open_unit(const std::string& serial, Driver& driver = system_driver(),
                 const std::filesystem::path& claims = claim_folder());

}  // namespace cyusb3
