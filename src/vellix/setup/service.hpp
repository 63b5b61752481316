#pragma once
// The system service: its unit vellix.service (written, enabled, started, stopped and
// removed through systemctl) and the running programs of the web SDR.
#include <string>

#include "vellix/setup/owner.hpp"

namespace vellix::setup {

// Installs or updates the service to run the copy in `folder` (after check_runnable),
// with the units that keep the firewall rule on the service's port, then sets the folder
// modes, the firewall rule and the owner's broker, and starts the service. Throws
// when the unit cannot be written or the modes cannot be set.
void apply(const std::string& folder, const Owner& owner);
// Starts (true) or stops the service and waits for it; nothing when it is not installed.
void control_service(bool start);
// Disables and deletes the unit; journals whether it went.
void remove_service();
// Asks every running broker and service program of a registered copy (never this
// process) to stop, and ends those that do not; with `account`, only those running as it.
void stop_brokers(const std::string& account = "");

// Throws the user's sentence when the service account could not run the program in
// `folder` (or read its page) as the unit would start it: a folder on the way it may not
// enter, as a home folder closed to others. Makes the service account when missing.
void check_runnable(const std::string& folder, const Owner& owner);

// The unit's text for a program folder and owner (for the tests' eyes too).
std::string service_unit_text(const std::string& folder, const Owner& owner);

}  // namespace vellix::setup
