/*
 * Produces two one-line load reports. PerformanceReport::report writes to standard error how well
 * reception and decoding kept up since its last call, and remembers the totals for the next. In
 * thread_cpu, sample() reads the CPU time of the process and its threads from the kernel, and
 * line() turns two such samples into cores used per thread group, with group_of() deciding which
 * names belong together.
 */
#include "engine/app/performance.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <vector>

#include "engine/decode/decoder.hpp"
#include "engine/receive/gpu_binding.hpp"

// Each call closes an interval: the counters passed in are running totals, printed as the change
// since the last call, and the deepest backlog starts again from zero. An extra call therefore
// shortens the interval the next report covers.
void PerformanceReport::report(DecoderPool* pool, bool capture, double buffer_seconds, std::uint64_t dropped_samples,
                               std::uint64_t dropped_intervals, std::uint64_t interval_restarts,
                               std::uint64_t glitches, bool final) {
    const auto now = std::chrono::steady_clock::now();
    auto delta = [](std::uint64_t total, std::uint64_t& previous) {
        // From 100 to 130 gives 30; a total that fell from 100 to 20 has restarted, so all 20 are
        // new. Plain unsigned subtraction would wrap to a huge number.
        std::uint64_t d = total >= previous ? total - previous : total;  // a restarted counter
        previous = total;
        return d;
    };
    const std::uint64_t samples = delta(dropped_samples, previous_dropped_samples);
    const std::uint64_t intervals = delta(dropped_intervals, previous_dropped_intervals);
    const std::uint64_t restarts = delta(interval_restarts, previous_interval_restarts);

    bool late = false;
    std::string pool_part = pool ? std::string(" ").append(pool->performance(&late)) : std::string();
    // One late decode, any loss in this interval or a backlog of a full second turns this to no.
    // Without a pool, late stays false.
    const bool keeping_up = !late && samples == 0 && intervals == 0 && deepest_backlog < 1.0;

    std::ostringstream out;
    // Keeps the decimal point and leaves out digit grouping whatever the global locale is.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2);
    out << "Performance: report=" << (final ? "final" : "periodic")
        << " period_s=" << std::llround(std::chrono::duration<double>(now - last_report).count())
        << " keeping_up=" << (keeping_up ? "yes" : "no");
    if (capture) out << " capture_backlog_s_max=" << deepest_backlog << " capture_buffer_s=" << buffer_seconds;
    else out << " capture_backlog_s_max=- capture_buffer_s=-";
    out << " dropped_samples=" << samples << " dropped_samples_total=" << dropped_samples
        << " dropped_intervals=" << intervals << " interval_restarts=" << restarts;
    if (capture) out << " counter_glitches=" << glitches;
    else out << " counter_glitches=-";
    out << pool_part;
    // The engine in use as last noted: the GPU, or the CPU and why (also after a fail-over).
    std::string engine = gpu_last_result();
    // Fields are split at spaces and at the equals sign, so neither may appear inside a value.
    std::replace(engine.begin(), engine.end(), ' ', '_');
    std::replace(engine.begin(), engine.end(), '=', '_');
    out << " iq_engine=" << (engine.empty() ? "-" : engine);
    out << " workdir=" << (pool ? pool->work_folder() : std::string("-")) << "\n";
    std::cerr << out.str() << std::flush;
    deepest_backlog = 0;
    last_report = now;
}

namespace thread_cpu {

namespace {

// utime + stime (seconds) and start time (ticks) of a /proc stat line.
bool read_stat(const std::string& path, double& seconds, unsigned long long& start) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return false;
    // The thread name stands in parentheses and may itself contain spaces or a closing one, so
    // only the last parenthesis marks where the plain fields begin.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // f[0] is field 3 (state); utime is field 14, stime 15, starttime 22.
    if (f.size() < 20) return false;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds.
    seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    start = std::stoull(f[19]);
    return true;
}

// Run time of a thread in seconds from its scheduler statistics (nanoseconds, the same
// clock as the process CPU clock); false when the kernel does not keep them.
bool read_schedstat(const std::string& path, double& seconds) {
    std::ifstream in(path);
    unsigned long long ns = 0;
    if (!(in >> ns)) return false;
    seconds = static_cast<double>(ns) * 1e-9;
    return true;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// The result stays invalid when the process clock or the task folder cannot be read, and line()
// then returns an empty string.
Sample sample() {
    Sample s;
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return Sample{};
    s.process_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    // A thread that never named itself carries the program's name: no description.
    std::string program = read_line("/proc/self/comm");
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return s;
    std::uint32_t oldest = 0;
    unsigned long long oldest_start = 0;
    bool any = false;
    while (dirent* e = ::readdir(dir)) {
        std::string id = e->d_name;
        // Skips the "." and ".." entries.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string base = "/proc/self/task/" + id;
        double seconds = 0;
        unsigned long long start = 0;
        try {
            if (!read_stat(base + "/stat", seconds, start)) continue;
        } catch (const std::exception&) {
            // A thread may end between the listing and the read; it is left out and its time shows
            // up under "ended" in line().
            continue;
        }
        // Replaces the coarse tick count with the nanosecond one; on failure seconds is untouched
        // and the tick value stands.
        read_schedstat(base + "/schedstat", seconds);
        std::string name = read_line(base + "/comm");
        for (auto& c : name)
            if (static_cast<unsigned char>(c) > 127) c = '?';
        if (name.empty() || name == program) name = "other";
        auto tid = static_cast<std::uint32_t>(std::stoul(id));
        s.threads[tid] = {name, seconds};
        // The thread that started first is taken as the main one. Start times are in coarse ticks,
        // so a tie goes to the lower id.
        if (!any || start < oldest_start || (start == oldest_start && tid < oldest)) {
            oldest = tid;
            oldest_start = start;
        }
        any = true;
    }
    ::closedir(dir);
    // Done after the loop because the oldest is known only then; its own name usually equals the
    // program's and would have put it under "other".
    if (any) s.threads[oldest].first = "main";
    s.valid = true;
    return s;
}

// Puts numbered workers together: "decode-12" and "decode-3" both give "decode", and "rx:7" gives
// "rx". The colon search starts at the second character so that a leading colon cannot make an
// empty group. A name of digits only, or one like "-7" that would shrink to nothing, is kept
// whole.
std::string group_of(const std::string& name) {
    std::size_t colon = name.find(':', 1);
    if (colon != std::string::npos) return name.substr(0, colon);
    std::string g = name;
    std::size_t end = g.find_last_not_of("0123456789");
    if (end == std::string::npos) return name;  // digits only
    if (end + 1 < g.size()) {
        g.resize(end + 1);
        if (g.back() == '-') g.pop_back();
    }
    return g.empty() ? name : g;
}

std::string line(const Sample& before, const Sample& after, double seconds, const std::string& label) {
    if (!before.valid || !after.valid || !(seconds > 0)) return {};
    std::map<std::string, double> groups;
    double sum = 0;
    for (const auto& [id, entry] : after.threads) {
        double t = entry.second;
        auto was = before.threads.find(id);
        // A thread missing from the first sample counts with its full time, as does one whose time
        // went backwards, since its id then belongs to a newer thread.
        if (was != before.threads.end() && entry.second - was->second.second >= 0) t = entry.second - was->second.second;
        groups[group_of(entry.first)] += t;
        sum += t;
    }
    double total = std::max(0.0, after.process_seconds - before.process_seconds);
    // Process time that no living thread accounts for was used by threads that have since ended:
    // 5.0 s in total against a sum of 4.2 s gives 0.8 s.
    if (total - sum > 0) groups["ended"] += total - sum;
    std::vector<std::pair<std::string, double>> order(groups.begin(), groups.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", total / seconds);
    std::string out = "Thread CPU " + label + " (cores): total=" + buffer;
    for (const auto& [name, t] : order) {
        // Would print as 0.00: 0.04 s over 10 s is 0.004 cores. The total still includes it.
        if (t / seconds < 0.005) continue;
        std::snprintf(buffer, sizeof buffer, "%.2f", t / seconds);
        out += " " + name + "=" + buffer;
    }
    return out;
}

}  // namespace thread_cpu
