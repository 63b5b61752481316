#pragma once
// The owner's broker: the user unit vellix-broker.service, limited to the owner by
// ConditionUser= and enabled for every user's default.target, so the owner's own user
// manager starts it with their session; and staying on the air, which keeps that user
// manager (and so the broker) running from boot by lingering.
#include <string>

#include "vellix/setup/owner.hpp"

namespace vellix::setup {

// Writes and enables the user unit for the owner and the program folder. Throws.
void register_broker(const std::string& folder, const Owner& owner);
// Disables and deletes the user unit, and `owner`'s running user manager forgets it; never fails.
void remove_broker(const Owner& owner);
// `owner`'s running user manager reads its units again (after the unit was written for
// someone else or removed); false when it does not run.
bool reload_user_manager(const Owner& owner);
// Starts the broker now in the owner's running user manager; never fails.
void run_broker(const Owner& owner);

// Switches staying on the air for the owner ("stay-on-air" and "linger" flag files).
// Errors of writing the broker's unit propagate, after undoing a linger switched on here.
void stay_on_air(const std::string& folder, const Owner& owner, bool on);

}  // namespace vellix::setup
