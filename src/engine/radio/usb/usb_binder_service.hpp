#pragma once
// The USB service itself (`morlith --usb-service <product> <log>`): runs in the
// foreground under systemd (Type=notify) until SIGTERM, and each pass serves the
// replug requests, clears old files from the request folder and runs the binding
// pass. A pass starts 700 ms after a USB device arrives, 100 ms after a request,
// 3 s after a pass that asked to come back soon, and otherwise every minute.
#include <string>

namespace usb_binder {

// Returns the exit code: 0, or 1 when it could not start or stopped by an error.
int run(const std::string& product, const std::string& log_file);

// The engine's hooks: exit codes 0 or 1, messages without their final newline.
int run_hook(const std::string& product, const std::string& log_file);
int install_hook(const std::string& product, const std::string& log_file, std::string& message);
int remove_hook(const std::string& product, std::string& message);
int bind_all_hook(std::string& message);

}  // namespace usb_binder
