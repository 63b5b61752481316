#pragma once
// What the engine's receiver listing says, read without a window: its receiver lines and
// the plain-sentence notes that explain problems.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

struct Device {
    std::string serial;
    std::string label;
    bool available = false;
    std::string backend;
};

struct DiscoveryNote {
    std::string device;  // "RX-888", "SDRplay", "RTL-SDR" or empty
    std::string text;
};

// One "<n>: <label> serial=<serial> available=<0|1> [backend=<b>] ..." line.
std::optional<Device> listing_line(std::string line);
// The "note: " lines of one text, in order, without repeated texts.
std::vector<DiscoveryNote> discovery_notes(const std::string& text);
bool in_use_note(const DiscoveryNote& note);
// The texts of the notes of several listing texts; `skip_own_rx888` leaves out the RX-888
// in-use note (this program's own engine holds it).
std::vector<std::string> explanations(std::initializer_list<const std::string*> texts,
                                      bool skip_own_rx888);
// Whether a USB device that arrived is a receiver: udev's PRODUCT property ("vid/pid/bcd"
// in hex, either case) names an RX-888 (04b4) or an SDRplay (1df7) vendor.
bool receiver_arrival(const std::string& product);
// Seconds before restart attempt n (1, 2, ...): 5, 15, 30, 60, then 120.
int restart_delay(int attempt);
