#pragma once
// The receivers as services of the user's own account: one systemd user unit per receiver
// and a target that wants them all, in the XDG systemd user folder, driven with
// `systemctl --user`; the units' journals; the boot service's privileged helper; and the
// thin runner the units start. Toolkit-free.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"

namespace user_service {

// <XDG config folder>/systemd/user.
std::filesystem::path unit_folder();
// The target's name, then the receiver units its file wants.
std::vector<std::string> installed_units(const std::filesystem::path& folder);

// The outside programs (MORLITH_SYSTEMCTL, MORLITH_JOURNALCTL and MORLITH_PKEXEC stand in).
std::string systemctl_program();
std::string journalctl_program();
std::string pkexec_program();
// The boot service's helper, which is not part of the desktop program.
inline constexpr const char* boot_helper = "/usr/local/libexec/morlith-service";

// The receiver service helper the units run is installed: without it a unit cannot start.
bool helper_installed();
// Why the receivers cannot run as a service when the helper is missing; names its path.
std::string missing_helper_text();

// Runs `systemctl --user ARGS…` to its end; throws "systemctl --user <first>: <stderr>".
void systemctl(const std::vector<std::string>& arguments);

// Plans the session for unattended running and throws the user's sentence when it cannot:
// audio mode or a timed run, no ticked receiver.
std::vector<launcher::ReceiverLaunch> unattended_plan(const launcher::SessionProfile& session);

// Saves the session to `settings`, writes a unit per planned receiver and the target for
// account `uid`, removes units of receivers no longer planned, then reloads, enables and
// restarts the target. Every check (the helper, plan, account, unit texts) runs before any
// file is changed. Returns the plan.
std::vector<launcher::ReceiverLaunch> enable(const launcher::SessionProfile& session,
                                             const std::string& settings, std::uint32_t uid,
                                             const std::filesystem::path& folder);
// Stops and disables the target and removes every installed unit file.
void disable(const std::filesystem::path& folder);

// journalctl's command line following one unit: its last 80 lines, then every new one.
std::vector<std::string> journal_command(const std::string& unit);

// The units' runner: `--run-receiver UID PROFILE SERIAL` loads and plans the session,
// writes that receiver's engine profile and replaces itself with the engine. Returns the
// exit code when it cannot; `engine` is the engine program.
int run_receiver(int argc, char** argv, const std::string& engine);

}  // namespace user_service
