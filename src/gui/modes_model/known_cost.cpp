/*
 * Estimates decoder load from fixed per-band figures and compares it with the PC's core count.
 * band_cores prices one mode on one band and cores sums it over a list; both pick, which chooses
 * modes within a budget, and cost_line, which words the estimate for the user, build on that sum.
 * physical_cores reads the core count from a CPU folder. The functions keep no state between
 * calls.
 */
#include "gui/modes_model/known_cost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

namespace known_cost {

// pick() returns modes in this order and uses it to break ties. For rtty and msk144, band_cores()
// has its own rule, so their figures here serve only the 0.03 tests.
const std::vector<ModeCost> table = {{"rtty", 0.07},  {"olivia", 0.08}, {"cw", 0.04},
                                     {"psk31", 0.04}, {"vorq", 0.01},   {"sstv", 0},
                                     {"wefax", 0.01}, {"msk144", 0.06}};

namespace {
const std::vector<std::pair<std::string, std::string>> titles = {
    {"cw", "CW"},     {"psk31", "PSK31"}, {"rtty", "RTTY"},   {"olivia", "Olivia"},
    {"vorq", "VORQ"}, {"sstv", "SSTV"},   {"wefax", "WEFAX"}, {"msk144", "MSK144"}};

// Returns -1 for an unknown mode, because 0 is a real figure here (sstv).
double row_figure(const std::string& mode) {
    for (const auto& row : table)
        if (mode == row.mode) return row.cores;
    return -1;
}
}  // namespace

const std::vector<std::pair<std::string, std::string>>& mode_titles() {
    return titles;
}

double scanned_mhz(const std::string& band) {
    static const std::map<std::string, double> widths = {
        {"160", 0.2}, {"80", 0.5},  {"40", 0.3}, {"30", 0.05}, {"20", 0.35},
        {"17", 0.1},  {"15", 0.45}, {"12", 0.1}, {"10", 0.3},  {"6", 0.4}};
    auto it = widths.find(band);
    return it == widths.end() ? 0 : it->second;
}

// RTTY has a fixed part plus a part that grows with the scanned width: on "20" that is 0.045 +
// 0.117 * 0.35, about 0.086. A band without a width still costs the fixed 0.045. MSK144 costs
// something on "6" and "2" only.
double band_cores(const std::string& mode, const std::string& band) {
    if (mode == "rtty") return 0.045 + 0.117 * scanned_mhz(band);
    if (mode == "msk144") return band == "6" || band == "2" ? 0.06 : 0;
    double figure = row_figure(mode);
    return figure < 0 ? 0 : figure;
}

double cores(const std::string& mode, const std::vector<std::string>& bands) {
    double sum = 0;
    for (const auto& b : bands) sum += band_cores(mode, b);
    return sum;
}

// One decimal below 10 and none from there on: 0.38 gives "0.4" and 12.3 gives "12".
std::string cores_text(double value) {
    char text[16];
    std::snprintf(text, sizeof text, value >= 10 ? "%.0f" : "%.1f", value);
    return text;
}

// Adds modes from the cheapest up until the budget is used. With band "20" and one core the budget
// is 0.25: everything up to olivia adds up to 0.18, rtty would bring it to about 0.266, so rtty is
// left out. A core count of 0 is taken as 1.
std::vector<std::string> pick(const std::vector<std::string>& bands, unsigned core_count) {
    std::vector<ModeCost> sorted = table;
    std::stable_sort(sorted.begin(), sorted.end(), [&bands](const ModeCost& a, const ModeCost& b) {
        return cores(a.mode, bands) < cores(b.mode, bands);
    });
    double budget = 0.25 * (core_count == 0 ? 1 : core_count);
    double sum = 0;
    std::set<std::string> chosen;
    for (const auto& row : sorted) {
        sum += cores(row.mode, bands);
        // Modes with a figure under 0.03 never end the loop, though their cost still counts.
        // Stopping at the first one too many is enough, since those after it cost at least as
        // much.
        if (row.cores >= 0.03 && sum > budget) break;
        chosen.insert(row.mode);
    }
    std::vector<std::string> out;
    for (const auto& row : table)
        if (chosen.count(row.mode)) out.push_back(row.mode);
    return out;
}

// Hardware threads of one core share the same package and core id, so the set counts them once:
// eight cpu folders with four different pairs give 4.
unsigned physical_cores(const std::string& sysfs_cpu) {
    namespace fs = std::filesystem;
    std::set<std::pair<std::string, std::string>> pairs;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends
    // and the fallback below may apply.
    for (fs::directory_iterator it(sysfs_cpu, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Accepts names such as cpu0 and cpu12, and passes over others such as cpufreq.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream package(it->path() / "topology" / "physical_package_id"),
            core(it->path() / "topology" / "core_id");
        std::string p, c;
        if (package >> p && core >> c) pairs.emplace(p, c);
    }
    if (!pairs.empty()) return static_cast<unsigned>(pairs.size());
    // hardware_concurrency() may return 0 when the count isn't known, hence the final 1.
    unsigned threads = std::thread::hardware_concurrency();
    return threads ? threads : 1;
}

// Works with two sums: the summary prices each mode on all ticked bands, while the total counts
// only the bands in the mode's own cells.
Line cost_line(const std::vector<std::string>& ticked, const std::vector<std::string>& rows,
               const std::map<std::string, std::vector<std::string>>& cells, unsigned pc_cores) {
    Line line;
    std::vector<std::string> bands = ticked;
    std::sort(bands.begin(), bands.end());
    const std::size_t n = bands.size();
    std::string summary;
    double total = 0;
    for (const auto& [mode, title] : titles) {
        // A mode without a row label is left out of the summary, the tips and the total.
        if (std::find(rows.begin(), rows.end(), mode) == rows.end()) continue;
        double t = cores(mode, bands);
        // Small modes are not named in the summary but still count in the total. With no ticked
        // band the summary stays empty, and so does the text.
        if (n != 0 && row_figure(mode) >= 0.03 && t > 0) {
            summary += (summary.empty() ? "" : ", ") + title + " ~" + cores_text(t);
            line.tips[mode] =
                "About " + cores_text(t) + " CPU cores for " + title + " on all " +
                std::to_string(n) +
                " ticked bands, measured with nothing to decode; busy bands take more.";
        } else {
            line.tips[mode] = "";
        }
        auto it = cells.find(mode);
        if (it != cells.end()) total += cores(mode, it->second);
    }
    unsigned k = pc_cores ? pc_cores : 1;
    // Warns above half of the cores: with 4 cores, a total over 2.0.
    line.warning = total > 0.5 * k;
    if (!summary.empty()) {
        line.text = "CPU on the " + std::to_string(n) +
                    " ticked bands, before any signals: " + summary + " cores. Ticked: about " +
                    cores_text(total) + " of this PC's " + std::to_string(k) + " cores.";
        if (line.warning)
            line.text +=
                " That leaves little for FT8 and the other decoders: untick RTTY or Olivia.";
    }
    return line;
}

}  // namespace known_cost
