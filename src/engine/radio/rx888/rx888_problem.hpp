#pragma once
// How an RX-888 failure reaches the user: one sentence of advice and a problem kind the
// callers decide by ("busy", "usb2", "firmware-damaged", ...).
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class Usb;

class Rx888Problem : public std::runtime_error {
public:
    Rx888Problem(const std::string& text, std::string problem_kind)
        : std::runtime_error(text), kind(std::move(problem_kind)) {}
    std::string kind;
};

using Rx888Note = std::pair<std::string, std::string>;  // kind, text

extern const std::string replug_usb3;
extern const std::string still_starting;
extern const std::string send_diagnostics;

// The problem for a libusb open (or its setup) that returned `code`; `startup` when the
// device was the FX3 boot loader (04b4:00f3).
Rx888Problem open_problem(const Usb& usb, int code, bool startup);
// Kinds whose cause depends on the driver on the unit.
bool route_specific(const std::string& kind);
// Appends unless a note with the same text is there already.
void add_note(std::vector<Rx888Note>& notes, const std::string& kind, const std::string& text);
std::string lowercase_first(std::string text);
// The "slow" problem: the unit is still starting.
Rx888Problem slow_problem();
