#include "vellix/setup/firewall.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vellix/setup/journal.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {

namespace {

struct Chain {
    std::string family, table, name;
    bool input = false;
    std::vector<std::string> ours;  // handles of rules commented "Vellix"
};

// The chains of `nft -a list ruleset`, with their hooks and our rules' handles.
std::vector<Chain> chains(const std::string& listing) {
    std::vector<Chain> found;
    std::istringstream in(listing);
    std::string family, table;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "table") {
            words >> family >> table;
        } else if (first == "chain") {
            Chain chain{family, table, {}, false, {}};
            words >> chain.name;
            found.push_back(chain);
        } else if (!found.empty() && first == "type" && line.find(" hook input ") != std::string::npos) {
            // Only tables that see IP packets take a TCP rule: an arp or bridge table's
            // input chain refuses one ("conflicting protocols").
            const std::string& f = found.back().family;
            found.back().input = f == "ip" || f == "ip6" || f == "inet";
        } else if (!found.empty() && line.find("comment \"Vellix\"") != std::string::npos) {
            auto at = line.rfind("# handle ");
            if (at != std::string::npos) found.back().ours.push_back(trim_end(line.substr(at + 9)));
        }
    }
    return found;
}

Ran nft(std::vector<std::string> args) {
    args.insert(args.begin(), places().nft);
    return run_program(args);
}

std::string why(const Ran& ran) {
    return ran.output.empty() ? "nft ended with " + std::to_string(ran.exit_code) : ran.output;
}

}  // namespace

int service_port() {
    try {
        auto value = boost::json::parse(read_file(places().data + "/vellix.json"));
        const auto& port = value.at("network").at("port");
        double n = port.is_double() ? port.as_double() : static_cast<double>(port.to_number<double>());
        if (std::isfinite(n)) return static_cast<int>(std::clamp(std::round(n), 1024.0, 65535.0));
    } catch (...) {
        // Not set, or not a number: the service's default.
    }
    return 8074;
}

void firewall(const std::optional<std::string>& program) {
    if (::access(places().nft.c_str(), X_OK) != 0) {
        if (program) note("firewall: nft is not installed, so no rule was added");
        return;
    }
    Ran listing = nft({"-a", "list", "ruleset"});
    if (listing.exit_code != 0) throw std::runtime_error("firewall rules: " + why(listing));
    std::vector<Chain> all = chains(listing.output);

    if (program) {
        // By port: a rule by the service's cgroup would hold the cgroup's id of that
        // moment, and match nothing once the service has restarted.
        int port = service_port();
        int added = 0;
        for (const Chain& c : all) {
            if (!c.input) continue;
            Ran ran = nft({"insert", "rule", c.family, c.table, c.name, "tcp", "dport", std::to_string(port), "accept",
                           "comment", "\"Vellix\""});
            if (ran.exit_code != 0) throw std::runtime_error("adding the firewall rule: " + why(ran));
            ++added;
            note("firewall rule Vellix: inbound TCP to the Vellix service (port " + std::to_string(port) + ") in " +
                 c.family + " " + c.table + " " + c.name);
        }
        if (added == 0) note("firewall rule Vellix: no input chain filters this host, so none is needed");
    }
    // The older rules go only once the new one is in.
    for (const Chain& c : all)
        for (const std::string& handle : c.ours) nft({"delete", "rule", c.family, c.table, c.name, "handle", handle});
    if (!program) note("firewall rule Vellix removed");
}

}  // namespace vellix::setup
