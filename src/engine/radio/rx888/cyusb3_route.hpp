#pragma once
// The RX-888 on its CyUSB3 route: the units the Cypress driver lists for
// --list-devices, and opening one for reception. Linux has no Cypress driver, so the
// listing is empty and an open says the unit is not listed.
#include <string>

#include "engine/radio/cyusb3/cyusb3_open.hpp"
#include "engine/radio/rx888/rx888_listing.hpp"

// One pass over the driver's units, numbering from `first`. Never throws for a unit.
Rx888Listing discover_cyusb3(unsigned first, const Deadline& deadline,
                             cyusb3::Driver& driver = cyusb3::system_driver(),
                             const std::filesystem::path& claims = cyusb3::claim_folder());

// Opens the unit `serial` selects through the driver; its problems as Rx888Problem.
cyusb3::Opened open_cyusb3(const std::string& serial, cyusb3::Driver& driver = cyusb3::system_driver(),
                           const std::filesystem::path& claims = cyusb3::claim_folder());
