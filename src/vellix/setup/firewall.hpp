#pragma once
// The firewall rule: where nft is installed, one rule commented "Vellix" in each of the
// host's ip, ip6 and inet input chains accepts TCP to the service's port. The service's
// unit puts it in place at each start and a path unit whenever the settings change
// ("vellix --open-port"), so it follows the port and outlasts a reboot. It goes into the host's own
// chains, as an accept in a table of ours could not outvote a drop of another table.
#include <optional>
#include <string>

namespace vellix::setup {

// With a program: adds the new rule, then drops older "Vellix" ones; without: drops
// them all. Other rules stay untouched. Throws "adding the firewall rule: ...".
void firewall(const std::optional<std::string>& program);

// The service's public TCP port from its settings file (8074 when not set).
int service_port();

}  // namespace vellix::setup
