#pragma once
// Which receivers the web SDR's broker holds: its engines are the children of the
// running vellix-broker processes, read from /proc.
#include <functional>
#include <memory>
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

// A scan of /proc takes milliseconds a few hundred processes (more on a busy machine): it
// runs on a worker, and what it found comes back on the main loop, unless the scanner went
// first. One scan at a time.
class BrokerScanner {
  public:
    using Scan = std::function<BrokerHoldings()>;
    explicit BrokerScanner(Scan scan = [] { return scan_vellix(); }) : scan_(std::move(scan)) {}
    ~BrokerScanner() { alive_.reset(); }
    BrokerScanner(const BrokerScanner&) = delete;
    BrokerScanner& operator=(const BrokerScanner&) = delete;
    // Starts a scan whose result goes to `done` on the main loop; false, and nothing
    // started, while one is running.
    bool start(std::function<void(const BrokerHoldings&)> done);
    bool scanning() const { return scanning_; }

  private:
    Scan scan_;
    bool scanning_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
