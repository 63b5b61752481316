#pragma once
// The RX-888 lines and notes of --list-devices.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/radio/rx888/rx888_problem.hpp"
#include "engine/radio/rx888/usb.hpp"

struct Options;

struct Rx888Listing {
    std::string lines;
    std::vector<Rx888Note> notes;
    int listed = 0;
    int usable = 0;
    std::uint64_t seen = 0;
    bool problem = false;
    std::string first_kind;

    void note(const std::string& kind, const std::string& text);
};

// One pass over the libusb route, numbering from `first`.
Rx888Listing discover_rx888(Usb& usb, const std::string& firmware, unsigned first, const Deadline& deadline);

// Prints the unit lines and notes; returns the number of unit lines, `notes` the notes.
unsigned list_rx888_uniform(const Options& options, unsigned first, unsigned& notes, std::ostream& out,
                            std::ostream& err);
// The candidate listing of --backend rx888 --list-devices.
void list_rx888(const Options& options, std::ostream& out);
