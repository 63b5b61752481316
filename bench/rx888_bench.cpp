// rx888_bench: the RX-888 stand-in (fakeusb) streaming at the full rate (128 MS/s, 256
// MB/s of raw ADC samples) through morlith's libusb route into the receive engine's raw
// path, with FT8 channels on 20 m decoding. Reports the blocks the radio dropped, the CPU
// of its USB and feed threads, the engine's CPU and its peak memory.
//
// Usage: rx888_bench [--seconds S] [--rate full|half] [--cores N] [--smoke]
//        rx888_bench --decode [--rate full|half]
//   --cores N runs the engine on the first N processors (taskset).
//   --decode: a 125 s recording of FT8 and WSPR stations from the test-signal tool, moved
//   into the stand-in's raw stream on the UTC clock's periods, decoded live and compared
//   with the decodes of the same recording replayed as IQ (takes up to five minutes).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/program.hpp"

namespace {

// utime + stime in seconds of every thread of `pid`, by thread name.
std::map<std::string, double> thread_cpu(unsigned long pid) {
    // CPU time adds up under the thread's name, so threads sharing a name become one entry. The
    // map is empty when the process has gone, which callers read as no threads seen.
    std::map<std::string, double> cpu;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return cpu;
    // The kernel counts utime and stime in clock ticks; this is how many make a second.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(base + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // A thread name may itself hold spaces or parentheses, so the name runs from the first '('
        // to the last ')'. For "12 (a) b) S 1" it is "a) b". A thread that ended since readdir
        // gives an empty line and is skipped.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Counting starts at 3 because the text after ") " begins with the state, the third field
        // of the stat line; utime is then field 14 and stime field 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        cpu[name] += (utime + stime) / tick;
    }
    ::closedir(dir);
    return cpu;
}

// The engine's own process: the child itself, or the one its supervisor started.
unsigned long engine_pid(unsigned long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // taskset replaces itself with the engine and keeps its pid, so a run with --cores is also
    // found here once that has happened.
    if (name == "morlith") return pid;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pid;
    // Without a matching child the given pid is the answer, so early calls, before the engine
    // exists, still return a usable number.
    unsigned long found = pid;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long candidate = std::strtoul(e->d_name, &end, 10);
        // Entries of /proc that are not wholly digits, such as "self" or "meminfo", are no
        // processes.
        if (!end || *end) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(morlith)") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        unsigned long parent = 0;
        // After the name come the state and then the parent's pid. Only direct children of the
        // given process match, not grandchildren.
        rest >> state >> parent;
        if (parent == pid) found = candidate;
    }
    ::closedir(dir);
    return found;
}

// The kernel's high-water mark of resident memory, in KiB. It is -1 once the process has gone or
// has no such line, which the caller's running maximum ignores.
long peak_kib(unsigned long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

std::string run_all(const std::vector<std::string>& args, double limit) {
    platform::Child::Options options;
    options.merge_errors = true;
    auto r = platform::run_captured(args, options, limit, nullptr, 1 << 24);
    return r.output;
}

// A file that is missing or empty gives an empty string, so the live log can be polled before the
// engine has created it.
std::string read(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message texts of ALL.TXT lines (after the seven fields) with their mode.
std::vector<std::string> messages(const std::string& all) {
    std::vector<std::string> out;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string stamp, mhz, rx, mode, snr, dt, audio, text;
        // Lines with fewer than seven fields, blank ones included, are left out.
        if (!(words >> stamp >> mhz >> rx >> mode >> snr >> dt >> audio)) continue;
        std::getline(words, text);
        // The rest of the line keeps its leading space, which parts mode and text: "FT8 CQ K1ABC
        // FN42". Time, SNR, dt and audio frequency stay out, as the live run happens at another
        // time and through another signal path.
        out.push_back(mode + text);
    }
    // Sorted, so that two runs compare equal whatever order they decoded in. Duplicates stay, so a
    // message decoded twice in one run and once in the other is a difference.
    std::sort(out.begin(), out.end());
    return out;
}

int decode_run(const std::string& dir, const std::string& rate) {
    const std::string bin = MORLITH_BIN_DIR;
    const std::string iq = dir + "/band.iq";
    // The recording starts two seconds before 12:00:00, so the 120 s WSPR period from the even
    // minute fits whole into its 125 s. All three signals lie within 125 kHz of the centre, as the
    // IQ rate demands: the WSPR one is at 14095600 + 1500 = 14097100 Hz, 12.1 kHz above it.
    std::vector<std::string> synth{bin + "/morlith-iq-synth", "--out", iq, "--iq-rate", "250000", "--center",
                                   "14085000", "--start-utc", "20250101_115958", "--seconds", "125", "--seed", "3",
                                   "--signal", "mode=WSPR,dial=14095600,audio=1500,snr=-20,text=K1ABC FN42 37",
                                   "--signal", "mode=FT8,dial=14074000,audio=1200,snr=-10,text=CQ K1ABC FN42",
                                   "--signal", "mode=FT8,dial=14074000,audio=2000,snr=-6,text=CQ DX G4ABC IO91"};
    std::cout << run_all(synth, 300);
    // Both engines get these same arguments, so the two runs differ only in their sample source,
    // log file and the options that go with them.
    const std::vector<std::string> common{"--config", "/dev/null", "--mode", "decoder", "--frequencies",
                                          "FT8:14.074M,WSPR:14.0956M", "--center-frequency", "14.085M",
                                          "--work-dir", dir};
    std::vector<std::string> replay{bin + "/morlith"};
    replay.insert(replay.end(), common.begin(), common.end());
    // The start time must be the one given to the generator, or the replay would cut the periods
    // at the wrong samples.
    replay.insert(replay.end(), {"--all-txt", dir + "/replay.txt", "--iq-file", iq, "--iq-rate", "250000",
                                 "--start-utc", "20250101_115958"});
    run_all(replay, 600);
    ::setenv("FAKEUSB", ("device serial=BENCH;signal iq=" + iq + ":250000:14085000:1:120:118").c_str(), 1);
    std::vector<std::string> live{bin + "/morlith"};
    live.insert(live.end(), common.begin(), common.end());
    live.insert(live.end(), {"--all-txt", dir + "/live.txt", "--backend", "rx888", "--rx888-library",
                             std::string(MORLITH_LIB_DIR) + "/fakeusb.so", "--rx888-rate", rate, "--duration",
                             "300"});
    const auto t0 = std::chrono::steady_clock::now();
    platform::Child::Options options;
    options.merge_errors = true;
    auto engine = platform::Child::start(live, options);
    // The replay's decodes are complete by now and set how many the live run is waited for.
    const auto want = messages(read(dir + "/replay.txt"));
    std::string output;
    char buffer[4096];
    // Ends as soon as the live log has as many decodes as the replay, whatever their texts, or
    // when the engine exits. The 330 s limit leaves 30 s beyond the engine's own --duration of
    // 300.
    while (messages(read(dir + "/live.txt")).size() < want.size() && !engine->exited() &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(330)) {
        int n = engine->read_some(buffer, sizeof buffer, 200);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    // With its decodes in, the engine would otherwise run on to the end of its duration.
    engine->kill();
    engine->wait();
    // Read again after the engine has ended, since lines may have been added after the loop's last
    // look.
    const auto got = messages(read(dir + "/live.txt"));
    std::printf("replay (IQ, 250 kS/s): %zu decodes; live (RX-888 stand-in, %s rate): %zu decodes; %s\n",
                want.size(), rate.c_str(), got.size(), got == want ? "the same" : "DIFFERENT");
    for (const auto& m : want) std::printf("  replay %s\n", m.c_str());
    for (const auto& m : got) std::printf("  live   %s\n", m.c_str());
    if (got != want) std::cout << output;
    return got == want ? 0 : 1;
}

int main(int argc, char** argv) {
    double seconds = 30;
    std::string rate = "full";
    int cores = 0;
    bool decode = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last fails its test and falls through to the
        // usage message.
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--rate" && i + 1 < argc) rate = argv[++i];
        else if (a == "--cores" && i + 1 < argc) cores = std::atoi(argv[++i]);
        else if (a == "--smoke") seconds = 3, rate = "half";
        else if (a == "--decode") decode = true;
        else {
            std::cerr << "usage: rx888_bench [--seconds S] [--rate full|half] [--cores N] [--smoke]\n";
            return 2;
        }
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/rx888-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string dir = folder;
    ::setenv("FAKEUSB", "device serial=BENCH port=2-1;signal noise=0.02", 1);
    ::setenv("MORLITH_USB_LOCK", (dir + "/usb.lock").c_str(), 1);
    ::setenv("MORLITH_USB_ROOT", (dir + "/root").c_str(), 1);
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    ::setenv("MORLITH_CALLSIGN_OFFLINE", "1", 1);
    if (decode) {
        const int code = decode_run(dir, rate);
        std::string cleanup = "rm -rf " + dir;
        return std::system(cleanup.c_str()) == 0 ? code : 1;
    }
    std::vector<std::string> args;
    // Processors count from 0: --cores 4 gives "taskset -c 0-3" in front of the engine's command.
    if (cores > 0) args = {"taskset", "-c", "0-" + std::to_string(cores - 1)};
    const std::string bin = MORLITH_BIN_DIR;
    for (const std::string& a :
         {bin + "/morlith", std::string("--config"), std::string("/dev/null"), std::string("--mode"),
          std::string("decoder"), std::string("--backend"), std::string("rx888"), std::string("--rx888-library"),
          std::string(MORLITH_LIB_DIR) + "/fakeusb.so", std::string("--rx888-rate"), rate, std::string("--bands"),
          std::string("20"), std::string("--all-txt"), dir + "/ALL.TXT", std::string("--work-dir"), dir,
          std::string("--duration"), std::to_string(seconds)})
        args.push_back(a);

    platform::Child::Options options;
    // The drop and fault messages are looked for in this one captured text, whichever stream the
    // engine writes them to.
    options.merge_errors = true;
    auto engine = platform::Child::start(args, options);
    std::string output;
    char buffer[4096];
    std::map<std::string, double> first, last;
    auto start = std::chrono::steady_clock::now();
    bool streaming = false;
    long peak = 0;
    for (;;) {
        int n = engine->read_some(buffer, sizeof buffer, 200);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        // Zero is the end of the engine's output and the only way out of this loop; a negative
        // result just goes on to another sample.
        if (n == 0) break;
        // Looked up anew each round, because a supervisor may start the engine some time after the
        // first look.
        const unsigned long pid = engine_pid(engine->id());
        auto cpu = thread_cpu(pid);
        if (cpu.count("rx888-usb")) last = cpu;  // a finished engine has lost its threads
        peak = std::max(peak, peak_kib(pid));
        // Time and CPU count from the first sight of the USB thread, which keeps the engine's
        // start-up out of the figures.
        if (!streaming && cpu.count("rx888-usb")) {
            streaming = true;
            first = cpu;
            start = std::chrono::steady_clock::now();
        }
    }
    const int code = engine->wait();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double dropped_ms = 0;
    std::istringstream lines(output);
    int faults = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "RX-888: the host fell behind; dropped ";
        // Each such message adds its own amount: two that read 2.5 and 4 after the key make 6.5
        // ms.
        if (line.rfind(key, 0) == 0) dropped_ms += std::atof(line.c_str() + key.size());
        if (line.rfind("RX-888 stream fault", 0) == 0) ++faults;
    }
    // Average processors in use: a thread at 1.5 s in the first sample and 12 s in the last, over
    // 30 s, shows 0.35. One missing from the first sample counts from zero, one missing from the
    // last shows 0.
    auto used = [&](const std::string& name) { return last.count(name) ? (last[name] - first[name]) / wall : 0.0; };
    double total = 0;
    for (const auto& [name, v] : last) total += v - (first.count(name) ? first[name] : 0);
    const double clock = rate == "half" ? 64e6 : 128e6;
    std::printf("rate %s: %.0f MS/s ADC, %.0f MB/s, %.1f s streamed%s\n", rate.c_str(), clock / 1e6, clock * 2 / 1e6,
                wall, cores > 0 ? (", engine on " + std::to_string(cores) + " cores").c_str() : "");
    // Lost time becomes samples and then blocks of 131072: 10 ms at 128 MS/s is 1,280,000 samples,
    // printed as 10 blocks.
    std::printf("dropped: %.1f ms of samples (%.0f blocks), stream faults %d\n", dropped_ms,
                dropped_ms / 1000 * clock / 131072, faults);
    std::printf("CPU (cores): rx888-usb %.2f (stand-in included), rx888-feed %.2f, whole engine %.2f\n",
                used("rx888-usb"), used("rx888-feed"), total / wall);
    std::printf("peak memory: %.0f MiB\n", static_cast<double>(peak) / 1024);
    if (code != 0) std::cout << output;
    std::string cleanup = "rm -rf " + dir;
    if (std::system(cleanup.c_str()) != 0) return 1;
    // A clean exit is not enough: if the USB thread was never seen, nothing was measured and the
    // run fails.
    return code == 0 && streaming ? 0 : 1;
}
