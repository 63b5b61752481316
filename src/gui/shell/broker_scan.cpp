/*
 * Works out which receivers the engines of running vellix-broker processes hold. scan_vellix first
 * notes every readable process's parent and which processes are brokers, then passes the command
 * lines of the brokers' direct children to vellix_held, which turns them into a BrokerHoldings.
 * BrokerScanner::start runs the scan on a detached thread and returns the result through a GLib
 * idle callback, where a weak pointer to alive_ shows whether the scanner still exists.
 */
#include "gui/shell/broker_scan.hpp"
#include "engine/core/backend_type.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Empty when it cannot be read: a process that ends while its /proc files are read makes
// the read fail (ESRCH), and the stream then throws whatever its exception mask.
std::string read_whole(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

BrokerHoldings vellix_held(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    BrokerHoldings held;
    for (auto& [program, args] : entries) {
        if (program != "vellix-broker") continue;
        auto after = [&](const char* option) {
            auto it = std::find(args.begin(), args.end(), option);
            return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
        };
        const std::string name = after("--backend"), serial = after("--serial");
        const auto backend = parse_backend(name);
        // With sdrplay but no serial there is nothing to insert, so that engine counts as other.
        if (backend == BackendType::rx888)
            held.rx888 = true;
        else if (backend == BackendType::sdrplay && !serial.empty())
            held.serials.insert(serial);
        else if (!name.empty())
            held.other = true;
    }
    return held;
}

BrokerHoldings scan_vellix(const std::string& proc) {
    std::set<long> brokers;
    std::map<long, long> parents;
    std::error_code ec;
    // A directory that cannot be opened sets ec and gives an empty loop; an error while advancing
    // throws, which start treats as a failed scan.
    for (auto& entry : fs::directory_iterator(proc, ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        long pid = std::stol(name);
        std::string stat = read_whole(entry.path() / "stat");
        // The name may itself hold spaces or parentheses, hence the first '(' and the last ')':
        // "412 (a) b) S 7" gives name "a) b", state S and parent 7.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        long parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        parents[pid] = parent;
        if (lower(stat.substr(open + 1, close - open - 1)) == "vellix-broker") brokers.insert(pid);
    }
    if (brokers.empty()) return {};
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    // Needs the complete broker set, since a child can be listed before its parent.
    for (auto& [pid, parent] : parents) {
        if (!brokers.count(parent)) continue;
        std::string line = read_whole(fs::path(proc) / std::to_string(pid) / "cmdline");
        if (line.empty()) continue;
        std::vector<std::string> args;
        std::size_t start = 0;
        // Splits at NUL bytes and keeps empty arguments: "x\0\0y\0" gives x, an empty string and
        // y, and the final NUL adds nothing.
        while (start < line.size()) {
            std::size_t end = line.find('\0', start);
            if (end == std::string::npos) end = line.size();
            args.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        // The name is the one vellix_held filters on, not the child's own.
        entries.push_back({"vellix-broker", args});
    }
    return vellix_held(entries);
}

bool BrokerScanner::start(std::function<void(const BrokerHoldings&)> done) {
    // scanning_ has no lock, so call this on the main loop's thread, where the callback clears it.
    if (scanning_) return false;
    scanning_ = true;
    struct Job {
        BrokerScanner* scanner;
        std::weak_ptr<int> alive;
        std::function<void(const BrokerHoldings&)> done;
        BrokerHoldings held;
        bool failed = false;
    };
    auto* job = new Job{this, alive_, std::move(done), {}};
    // The thread gets its own copy of scan_, so it never touches the scanner, which may be
    // destroyed meanwhile.
    std::thread([job, scan = scan_] {
        // A failed scan tells nothing new: what was known stays.
        try {
            job->held = scan();
        } catch (const std::exception&) {
            job->failed = true;
        }
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Job> j(static_cast<Job*>(d));
                if (!j->alive.lock()) return G_SOURCE_REMOVE;
                // Cleared before done runs, so done can start the next scan; a failed scan clears
                // it too but skips done.
                j->scanner->scanning_ = false;
                if (j->done && !j->failed) j->done(j->held);
                return G_SOURCE_REMOVE;
            },
            job);
    }).detach();
    return true;
}
