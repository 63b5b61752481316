// Replays synthetic input through the receive engine as fast as it goes, with the
// consumers of a busy spotter (decoder channels through the channelizer, waterfall
// views through the spectrum monitor), and compares the time per frame with one bare
// FFTW transform of the same size on this machine: wall time per frame, and CPU time
// per frame (all threads), each over the transform's time (in its thread's CPU time).
//
// The run is made of rounds (--rounds N, default 5): in each, every input's floor is
// timed afresh (on each processor this process may use in turn, as morlith-fft-floor
// times it) and then the engine runs of that input follow, so the floor and the engine
// meet the machine at the same time. Each row gives the medians over the rounds and the
// spread of the CPU ratio; a target is "met" only when the median meets it, and the exit
// status is non-zero when one is missed. --smoke sets no figure against its target: it
// checks that the rows were measured and that the judge works (bench_figures.hpp).
//
// --load N spins N threads in a child process beside the engine runs (held still while a
// floor is timed), so the figures show the engine on a busy machine; the child's CPU time
// is not counted as the engine's.
//
// The floor's plan is made with FFTW_PATIENT once and kept as wisdom (--wisdom FILE,
// by default in the user's cache folder), so the floor is the same plan in every run;
// it is planned before any engine exists, so the file holds only the floors' plans.
// --quick-floor plans with FFTW_MEASURE instead and keeps no wisdom: a floor for a
// quick look, which moves between runs.
//
//   morlith-receive-bench [--seconds S] [--teams auto,1,2,4] [--only NAME] [--rows N] [--views N]
//                         [--rounds N] [--floor-runs N] [--wisdom FILE] [--quick-floor] [--load N]
//                         [--smoke]
#include <fftw3.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/receive/channelizer.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/spectrum_monitor.hpp"
#include "platform/product_folders.hpp"
#include "bench_figures.hpp"
#include "fft_floor.hpp"
#include "receive_inputs.hpp"

namespace {

using cf = std::complex<float>;
using Clock = std::chrono::steady_clock;

using bench_floor::Floor;

struct Config {
    bench_floor::Input input;
    int rows;
    int views;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// N threads spinning in a child process until this one ends.
pid_t start_load(int threads) {
    pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(0);
    std::vector<std::thread> spinners;
    for (int i = 1; i < threads; ++i)
        spinners.emplace_back([] {
            for (volatile unsigned long long k = 0;;) k = k + 1;
        });
    for (volatile unsigned long long k = 0;;) k = k + 1;
}

std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char line[128] = "";
    if (f) {
        if (!std::fgets(line, sizeof line, f)) line[0] = 0;
        std::fclose(f);
    }
    std::string text(line);
    std::size_t cut = 0;
    for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields) cut = text.find(' ', cut + 1);
    return text.substr(0, cut);
}

// Says every 30 s that a long plan is still being made, until it is destroyed.
class PlanTicker {
public:
    explicit PlanTicker(std::string name) : name_(std::move(name)), thread_([this] { tick(); }) {}
    ~PlanTicker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void tick() {
        const auto began = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
            const long long s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
            std::fprintf(stderr, "  still planning the %s floor: %lld min %02lld s so far\n", name_.c_str(), s / 60, s % 60);
        }
    }
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

struct Result {
    unsigned team = 0;
    double realtime = 0;      // signal seconds per wall second
    double cores = 0;         // CPU seconds per wall second while replaying flat out
    double load = 0;          // CPU seconds per signal second: cores busy at real time
    double frame_seconds = 0; // wall time per frame
    double frame_cpu = 0;     // CPU time per frame, all threads
};

Result run(const Config& config, unsigned threads, double seconds, std::string& description) {
    const bench_floor::Input& c = config.input;
    const double capture_rate = bench_floor::capture_rate(c);
    const unsigned long long fft = receive_frame_length(capture_rate);
    const double centre = c.raw ? capture_rate / 2 + 1e5 : 14.1e6;
    auto engine = c.raw ? cpu_receive_engine(c.input_rate, fft, c.decimation, threads, description)
                        : cpu_receive_engine_iq(c.input_rate, fft, threads, description);

    // Decoder channels spread over the middle of the capture.
    std::vector<double> dials;
    for (int i = 0; i < config.rows; ++i)
        dials.push_back(centre - 0.4 * capture_rate + 0.8 * capture_rate * (i + 0.5) / config.rows);
    Channelizer channels(capture_rate, centre, dials, 3000, 10);
    channels.receive_from(engine, true);

    // Waterfalls of 1024 pixels, about 20 engine bins each, spread over the capture.
    SpectrumMonitor monitor(capture_rate, centre, capture_rate, engine);
    channels.spectrum_handler([&](const SpectrumFrame& f) { monitor.collect(f); });
    const double bin = capture_rate / double(fft);
    const double width = std::min(0.9 * capture_rate, 20 * 1024 * bin);
    std::vector<std::string> requests;
    for (int v = 0; v < config.views; ++v) {
        double mid = centre - 0.45 * capture_rate + width / 2 +
                     (0.9 * capture_rate - width) * v / std::max(1, config.views - 1);
        std::ostringstream line;
        line.precision(17);
        line << "SPECTRUM view" << v << ' ' << mid - width / 2 << ' ' << mid + width / 2 << " 1024";
        requests.push_back(line.str());
    }
    auto ask_all = [&] {
        for (const auto& r : requests) monitor.request(r);
    };
    ask_all();
    // Clients ask for their rows about ten times a second, on the control thread.
    std::atomic<bool> done{false};
    std::thread control([&] {
        while (!done.load()) {
            ask_all();
            monitor.maintenance();
            monitor.strongest();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // A few hops of noise with tones, replayed in a loop.
    const unsigned long long hop = engine->hop();
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<short> raw;
    std::vector<cf> iq;
    const int blocks = 4;
    if (c.raw) {
        raw.resize(hop * blocks);
        for (std::size_t t = 0; t < raw.size(); ++t)
            raw[t] = short(std::lround(32767 * std::clamp(noise(rng) + 0.1f * std::sin(0.37f * float(t)), -1.0f, 1.0f)));
    } else {
        iq.resize(hop * blocks);
        for (std::size_t t = 0; t < iq.size(); ++t) iq[t] = cf(noise(rng), noise(rng)) + std::polar(0.1f, 0.37f * float(t));
    }

    std::vector<std::vector<float>> audio;
    auto feed = [&](unsigned long long frame) {
        std::size_t at = (frame % blocks) * hop;
        if (c.raw) channels.process_raw(raw.data() + at, hop, audio);
        else channels.process(iq.data() + at, hop, audio);
    };
    const double frame_signal = double(hop) / c.input_rate;
    // Warm-up: plans, caches, and an automatic team finds its size.
    unsigned long long frame = 0;
    auto warm_until = Clock::now() + std::chrono::milliseconds(300);
    while (frame * frame_signal < std::min(3.0, seconds) || Clock::now() < warm_until) feed(frame++);

    unsigned long long frames = std::max<unsigned long long>(8, (unsigned long long)(seconds / frame_signal));
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (unsigned long long i = 0; i < frames; ++i) feed(frame++);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    done.store(true);
    control.join();

    Result r;
    r.team = engine->threads();
    r.realtime = frames * frame_signal / wall;
    r.cores = cpu / wall;
    r.load = cpu / (frames * frame_signal);
    r.frame_seconds = wall / frames;
    r.frame_cpu = cpu / frames;
    return r;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One row of the table: an input and a team, a figure per round.
struct Row {
    const Config* config;
    std::string team;
    std::string description;
    std::vector<Result> runs;
    std::vector<Floor> floors;  // the floor of the same round

    std::vector<double> each(const std::function<double(const Result&, const Floor&)>& f) const {
        std::vector<double> v;
        for (std::size_t k = 0; k < runs.size(); ++k) v.push_back(f(runs[k], floors[k]));
        return v;
    }
    double median(const std::function<double(const Result&, const Floor&)>& f) const { return median_of(each(f)); }
};

double per_fastest(const Result& r, const Floor& f) { return r.frame_cpu / f.fastest; }
double per_median(const Result& r, const Floor& f) { return r.frame_cpu / f.median; }

// The project's targets for CPU per frame over the floor's fastest run (team of 4).
struct Target {
    const char* input;
    const char* team;
    double ratio;
};
constexpr Target targets[] = {{"raw-64.8", "4", 1.6}, {"raw-129.6", "4", 1.3}};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6;
    std::vector<std::string> teams = {"auto", "1", "2", "4"};
    std::string only;
    bool smoke = false, quick = false;
    int rows = 96, views = 48, rounds = 5, load = 0, floor_runs = bench_floor::default_runs;
    std::string wisdom;
    try {
        wisdom = (platform::spotter_cache_folder() / "receive-bench-floor.wisdom").string();
    } catch (const std::exception&) {
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--teams" && i + 1 < argc) {
            teams.clear();
            std::stringstream list(argv[++i]);
            for (std::string t; std::getline(list, t, ',');) teams.push_back(t);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--rows" && i + 1 < argc) {
            rows = std::atoi(argv[++i]);
        } else if (a == "--views" && i + 1 < argc) {
            views = std::atoi(argv[++i]);
        } else if ((a == "--rounds" || a == "--repeats") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--floor-runs" && i + 1 < argc) {
            floor_runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--wisdom" && i + 1 < argc) {
            wisdom = argv[++i];
        } else if (a == "--load" && i + 1 < argc) {
            load = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--quick-floor") {
            quick = true;
        } else if (a == "--smoke") {
            smoke = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--teams auto,1,2,4] [--only NAME] [--rows N] [--views N] "
                         "[--rounds N] [--floor-runs N] [--wisdom FILE] [--quick-floor] [--load N] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    std::vector<Config> configs;
    for (const bench_floor::Input& input : bench_floor::receive_inputs())
        if (only.empty() || input.name == only) configs.push_back({input, rows, views});
    if (smoke) {
        configs = {{bench_floor::receive_inputs().front(), 4, 2}};
        teams = {"auto", "2"};
        seconds = 0.3;
        rounds = 2;
        floor_runs = 2;
        wisdom.clear();  // a smoke pass plans quickly and leaves no file behind
    }
    if (configs.empty()) {
        std::fprintf(stderr, "No input is called %s\n", only.c_str());
        return 2;
    }
    if (quick) wisdom.clear();
    const unsigned effort = smoke ? FFTW_ESTIMATE : quick ? FFTW_MEASURE : FFTW_PATIENT;

    // Every floor's plan first, before any engine plans: patient plans, from the wisdom
    // file when it has them, and the file written back when it did not. The plans are
    // kept, so each round times the same transform.
    std::vector<std::unique_ptr<bench_floor::Transform>> plans;
    if (!wisdom.empty()) fftwf_import_wisdom_from_filename(wisdom.c_str());
    for (const Config& c : configs) {
        const unsigned long long n = bench_floor::floor_points(c.input);
        auto started = Clock::now();
        std::unique_ptr<PlanTicker> ticker;
        // No time limit: a plan cut short by one leaves wisdom that does not make the
        // same plan again, so the next run's floor would be another transform. A patient
        // plan of millions of points takes minutes, once.
        if (effort == FFTW_PATIENT && !bench_floor::floor_known(c.input.raw, n)) {
            std::fprintf(stderr,
                         "Planning the %s floor's FFT (%llu points) with FFTW_PATIENT: this happens once on this "
                         "machine and can take several minutes%s%s\n",
                         c.input.name.c_str(), n, wisdom.empty() ? "" : "; the plan is kept in ", wisdom.c_str());
            ticker = std::make_unique<PlanTicker>(c.input.name);
        }
        plans.push_back(std::make_unique<bench_floor::Transform>(c.input.raw, n, effort));
        ticker.reset();
        if (wisdom.empty()) continue;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(wisdom).parent_path(), ignored);
        if (fftwf_export_wisdom_to_filename(wisdom.c_str()) == 0)
            std::fprintf(stderr, "Could not write the floor wisdom to %s\n", wisdom.c_str());
        else if (Clock::now() - started > std::chrono::seconds(5))
            std::fprintf(stderr, "The %s floor's plan (%llu points) is saved in %s\n", c.input.name.c_str(), n,
                         wisdom.c_str());
    }

    pid_t spinner = load > 0 ? start_load(load) : -1;
    const std::string load_before = load_average();
    std::vector<Row> table;
    for (const Config& c : configs)
        for (const std::string& team : teams) table.push_back({&c, team, "", {}, {}});
    for (int round = 0; round < rounds; ++round) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < configs.size(); ++k) {
            // The floor times the machine itself: the load is held still meanwhile.
            if (spinner > 0) ::kill(spinner, SIGSTOP);
            const Floor floor = bench_floor::time_plan(plans[k]->plan(), floor_runs);
            if (spinner > 0) ::kill(spinner, SIGCONT);
            for (const std::string& team : teams) {
                Row& row = table[at++];
                unsigned threads = team == "auto" ? 0 : unsigned(std::atoi(team.c_str()));
                row.runs.push_back(run(configs[k], threads, seconds, row.description));
                row.floors.push_back(floor);
                const Result& r = row.runs.back();
                std::fprintf(stderr, "round %d/%d %-10s team %-4s cpu %.3f ms, floor %.3f / %.3f ms: %.2f / %.2f\n",
                             round + 1, rounds, configs[k].input.name.c_str(), team.c_str(), r.frame_cpu * 1e3,
                             floor.fastest * 1e3, floor.median * 1e3, per_fastest(r, floor), per_median(r, floor));
            }
        }
    }

    std::printf("processors: %u (this process may use %zu); load average %s before, %s after; %d spinning threads "
                "beside the engine\n",
                std::thread::hardware_concurrency(), bench_floor::allowed_processors().size(), load_before.c_str(),
                load_average().c_str(), load);
    std::printf("medians of %d rounds; in each round every input's floor is timed (%d runs on each processor, in "
                "sweeps) and its engine runs follow\n",
                rounds, floor_runs);
    std::printf("realtime = signal s / wall s (slowest = the slowest round's), cores = CPU s / wall s, "
                "load = CPU s / signal s\n");
    std::printf("wall = wall s per frame / fastest floor; cpu/fast, cpu/med = CPU s per frame (all engine threads) "
                "/ the same round's floor, fastest and median run; [spread over the rounds]\n");
    std::printf("%-10s %8s %6s %-18s %9s %8s %6s %6s %9s %9s %9s %9s %6s %-17s %-17s\n", "input", "fft", "team",
                "engine", "realtime", "slowest", "cores", "load", "frame ms", "cpu ms", "fast ms", "med ms", "wall",
                "cpu/fast", "cpu/med");
    auto spread = [](const std::vector<double>& v) {
        char text[48];
        std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", median_of(v), *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    for (const Row& row : table) {
        const Config& c = *row.config;
        const double fastest = row.median([](const Result&, const Floor& f) { return f.fastest; });
        double slowest = row.runs.front().realtime;
        for (const Result& x : row.runs) slowest = std::min(slowest, x.realtime);
        std::string label = (row.team == "auto" ? "auto:" : "") + std::to_string(row.runs.back().team);
        std::string engine = row.description.substr(0, row.description.find(','));
        std::printf("%-10s %8llu %6s %-18s %8.2fx %7.2fx %6.2f %6.2f %9.3f %9.3f %9.3f %9.3f %6.2f %-17s %-17s\n",
                    c.input.name.c_str(), bench_floor::floor_points(c.input), label.c_str(), engine.c_str(),
                    row.median([](const Result& r, const Floor&) { return r.realtime; }), slowest,
                    row.median([](const Result& r, const Floor&) { return r.cores; }),
                    row.median([](const Result& r, const Floor&) { return r.load; }),
                    row.median([](const Result& r, const Floor&) { return r.frame_seconds; }) * 1e3,
                    row.median([](const Result& r, const Floor&) { return r.frame_cpu; }) * 1e3, fastest * 1e3,
                    row.median([](const Result&, const Floor& f) { return f.median; }) * 1e3,
                    row.median([](const Result& r, const Floor& f) { return r.frame_seconds / f.fastest; }),
                    spread(row.each(per_fastest)).c_str(), spread(row.each(per_median)).c_str());
    }
    // The targets' figure, each row's median over the rounds; a smoke run's rows are of other
    // inputs and teams, and on them only the judge is checked.
    bench::Report report;
    report.smoke = smoke;
    for (const Target& t : targets) {
        bool run = false;
        for (const Row& row : table) {
            if (!smoke && (row.config->input.name != t.input || row.team != t.team)) continue;
            run = true;
            report.line("target: " + row.config->input.name + ", team of " + row.team +
                            ", CPU per frame over the floor's fastest run",
                        row.each(per_fastest), "x", t.ratio, "%.2f");
        }
        if (!run) std::printf("target: %s, team of %s: not run (--only or --teams left it out)\n", t.input, t.team);
        if (smoke) break;
    }
    if (spinner > 0) {
        ::kill(spinner, SIGKILL);
        ::waitpid(spinner, nullptr, 0);
    }
    return report.finish();
}
