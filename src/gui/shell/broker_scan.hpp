#pragma once
// Which receivers the web SDR's broker holds: its engines are the children of the
// running vellix-broker processes, read from /proc.
#include <set>
#include <string>
#include <utility>
#include <vector>

struct BrokerHoldings {
    std::set<std::string> serials;  // SDRplay receivers its engines run
    bool rx888 = false;
    bool other = false;
    bool operator==(const BrokerHoldings&) const = default;
};

// What a list of (program name, arguments) of broker engines holds.
BrokerHoldings vellix_held(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);
// The children of every process named vellix-broker under `proc` (the /proc tree).
BrokerHoldings scan_vellix(const std::string& proc = "/proc");
