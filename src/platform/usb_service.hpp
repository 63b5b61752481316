#pragma once
// What the rest of the system asks of the USB service: whether it runs, and a software
// replug of one device through it. The service itself (binding pass, request folder)
// builds on these.
#include <filesystem>
#include <string>

namespace platform::usb_service {

// "running", "stopped" or "absent".
std::string state();

// The machine-wide folder where replug requests and their answers travel.
std::filesystem::path replug_folder();

// Asks the service to replug one device; true when it answered "OK". `message` gets the
// answer without its prefix, or the client's own failure text.
bool replug(const std::string& instance_id, double timeout_s, std::string& message);

}  // namespace platform::usb_service
