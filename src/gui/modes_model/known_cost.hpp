#pragma once
// What the known-mode decoders cost in CPU cores with nothing to decode, the choice of modes
// a PC has room for, and the cost line under the Modes / Frequencies table.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace known_cost {

struct ModeCost {
    const char* mode;
    double cores;  // per band
};

extern const std::vector<ModeCost> table;
// The known modes' display titles (key, title), in the order texts list them.
const std::vector<std::pair<std::string, std::string>>& mode_titles();

// The width the RTTY band scanner sweeps on a band, MHz (0 when it does not scan it).
double scanned_mhz(const std::string& band);
double band_cores(const std::string& mode, const std::string& band);
double cores(const std::string& mode, const std::vector<std::string>& bands);
std::string cores_text(double cores);
// The modes to switch on for `bands` within a quarter of the cores, in table order.
std::vector<std::string> pick(const std::vector<std::string>& bands, unsigned cores);

// Physical cores: unique (package, core) pairs under a sysfs CPU folder
// ("/sys/devices/system/cpu"), else the hardware threads, else 1.
unsigned physical_cores(const std::string& sysfs_cpu);

// The cost line and the row tooltips for what the table shows.
struct Line {
    std::string text;  // empty: hidden
    bool warning = false;
    std::map<std::string, std::string> tips;  // mode key -> tooltip ("" clears it)
};
// `ticked` the covered bands (none with a custom channel source); `rows` the known modes
// that have a row label; `cells` the bands where each mode's cell is ticked.
Line cost_line(const std::vector<std::string>& ticked, const std::vector<std::string>& rows,
               const std::map<std::string, std::vector<std::string>>& cells, unsigned pc_cores);

}  // namespace known_cost
