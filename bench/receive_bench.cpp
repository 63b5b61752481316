// Replays synthetic input through the receive engine as fast as it goes, with the
// consumers of a busy spotter (decoder channels through the channelizer, waterfall
// views through the spectrum monitor), and compares the time per frame with one bare
// FFTW transform of the same size on this machine: wall time per frame, and CPU time
// per frame (all threads), each over the transform's time. The floor is timed many
// times on each processor in turn; the CPU per frame is set against both its fastest and
// its median run.
//
// --load N spins N threads in a child process for the whole run, so the figures show the
// engine on a busy machine; the child's CPU time is not counted as the engine's.
//
// The floor's plan is made with FFTW_PATIENT once and kept as wisdom (--wisdom FILE,
// by default in the user's cache folder), so the floor is the same plan in every run;
// it is planned before any engine exists, so the file holds only the floors' plans.
// --quick-floor plans with FFTW_MEASURE instead and keeps no wisdom: a floor for a
// quick look, which moves between runs. With --repeats N every row is run N times and
// shows the medians.
//
//   morlith-receive-bench [--seconds S] [--teams auto,1,2,4] [--only NAME] [--rows N] [--views N]
//                         [--repeats N] [--wisdom FILE] [--quick-floor] [--load N] [--smoke]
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

namespace {

using cf = std::complex<float>;
using Clock = std::chrono::steady_clock;

struct Config {
    std::string name;
    bool raw;
    double input_rate;     // samples per second into the engine
    unsigned decimation;   // raw input only
    int rows;
    int views;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Floor {
    double fastest = 0;  // the least disturbed run: the fairest floor on a shared machine
    double median = 0;
};

// The transform is timed on every processor this process may use, in turn: on a virtual
// machine the same transform can take a third longer on one processor than on another
// (their memory is not equally near), and the floor must not depend on where the
// scheduler happened to put this thread.
Floor timed(const std::function<void()>& run) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool pinnable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::vector<int> processors;
    for (int c = 0; pinnable && c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) processors.push_back(c);
    if (processors.empty()) processors.push_back(-1);  // where the scheduler puts it
    std::vector<double> times;
    for (int c : processors) {
        if (c >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            ::sched_setaffinity(0, sizeof one, &one);
        }
        run();
        auto start = Clock::now();
        for (int runs = 0; runs < 10 || Clock::now() - start < std::chrono::milliseconds(100); ++runs) {
            auto t0 = Clock::now();
            run();
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    if (pinnable) ::sched_setaffinity(0, sizeof allowed, &allowed);
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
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
            for (volatile unsigned long long k = 0;; k = k + 1) {
            }
        });
    for (volatile unsigned long long k = 0;; k = k + 1) {
    }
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

// Seconds per bare single-threaded transform of one frame: complex N points for IQ,
// real N points for raw input.
Floor floor_seconds(bool raw, unsigned long long n, unsigned effort) {
    Floor seconds;
    if (raw) {
        float* in = fftwf_alloc_real(n);
        fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(n), in, out, effort);
        for (unsigned long long i = 0; i < n; ++i) in[i] = float(std::sin(0.001 * double(i)));
        seconds = timed([&] { fftwf_execute(plan); });
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    } else {
        fftwf_complex* in = fftwf_alloc_complex(n);
        fftwf_complex* out = fftwf_alloc_complex(n);
        fftwf_plan plan = fftwf_plan_dft_1d(int(n), in, out, FFTW_FORWARD, effort);
        for (unsigned long long i = 0; i < n; ++i) in[i][0] = in[i][1] = float(std::sin(0.001 * double(i)));
        seconds = timed([&] { fftwf_execute(plan); });
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    return seconds;
}

// Whether a patient plan of this floor is already in the wisdom (then planning is quick).
bool floor_known(bool raw, unsigned long long n) {
    fftwf_plan plan = nullptr;
    if (raw) {
        float* in = fftwf_alloc_real(n);
        fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(int(n), in, out, FFTW_PATIENT | FFTW_WISDOM_ONLY);
        fftwf_free(in);
        fftwf_free(out);
    } else {
        fftwf_complex* in = fftwf_alloc_complex(n);
        fftwf_complex* out = fftwf_alloc_complex(n);
        plan = fftwf_plan_dft_1d(int(n), in, out, FFTW_FORWARD, FFTW_PATIENT | FFTW_WISDOM_ONLY);
        fftwf_free(in);
        fftwf_free(out);
    }
    if (!plan) return false;
    fftwf_destroy_plan(plan);
    return true;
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

Result run(const Config& c, unsigned threads, double seconds, std::string& description) {
    const double capture_rate = c.raw ? c.input_rate / c.decimation : c.input_rate;
    const unsigned long long fft = receive_frame_length(capture_rate);
    const double centre = c.raw ? capture_rate / 2 + 1e5 : 14.1e6;
    auto engine = c.raw ? cpu_receive_engine(c.input_rate, fft, c.decimation, threads, description)
                        : cpu_receive_engine_iq(c.input_rate, fft, threads, description);

    // Decoder channels spread over the middle of the capture.
    std::vector<double> dials;
    for (int i = 0; i < c.rows; ++i) dials.push_back(centre - 0.4 * capture_rate + 0.8 * capture_rate * (i + 0.5) / c.rows);
    Channelizer channels(capture_rate, centre, dials, 3000, 10);
    channels.receive_from(engine, true);

    // Waterfalls of 1024 pixels, about 20 engine bins each, spread over the capture.
    SpectrumMonitor monitor(capture_rate, centre, capture_rate, engine);
    channels.spectrum_handler([&](const SpectrumFrame& f) { monitor.collect(f); });
    const double bin = capture_rate / double(fft);
    const double width = std::min(0.9 * capture_rate, 20 * 1024 * bin);
    std::vector<std::string> requests;
    for (int v = 0; v < c.views; ++v) {
        double mid = centre - 0.45 * capture_rate + width / 2 + (0.9 * capture_rate - width) * v / std::max(1, c.views - 1);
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6;
    std::vector<std::string> teams = {"auto", "1", "2", "4"};
    std::string only;
    bool smoke = false, quick = false;
    int rows = 96, views = 48, repeats = 1, load = 0;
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
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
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
                         "[--repeats N] [--wisdom FILE] [--quick-floor] [--load N] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    std::vector<Config> configs = {
        {"iq-2", false, 2e6, 1, rows, views},         {"iq-16", false, 16e6, 1, rows, views},
        {"iq-64", false, 64e6, 1, rows, views},       {"raw-64.8", true, 64.8e6, 2, rows, views},
        {"raw-129.6", true, 129.6e6, 4, rows, views},
    };
    if (smoke) {
        configs = {{"iq-2", false, 2e6, 1, 4, 2}};
        teams = {"auto", "2"};
        seconds = 0.3;
        repeats = 1;
        wisdom.clear();  // a smoke pass plans quickly and leaves no file behind
    }
    if (quick) wisdom.clear();

    // Every floor first, before any engine plans: patient plans, from the wisdom file
    // when it has them, and the file written back when it did not.
    std::map<std::string, Floor> floors;
    {
        if (!wisdom.empty()) fftwf_import_wisdom_from_filename(wisdom.c_str());
        const unsigned effort = smoke ? FFTW_ESTIMATE : quick ? FFTW_MEASURE : FFTW_PATIENT;
        // No time limit: a plan cut short by one leaves wisdom that does not make the
        // same plan again, so the next run's floor would be another transform. A patient
        // plan of millions of points takes minutes, once.
        for (const Config& c : configs) {
            if (!only.empty() && c.name != only) continue;
            const double capture_rate = c.raw ? c.input_rate / c.decimation : c.input_rate;
            const unsigned long long n = c.raw ? receive_frame_length(capture_rate) * c.decimation
                                               : receive_frame_length(capture_rate);
            auto started = Clock::now();
            std::unique_ptr<PlanTicker> ticker;
            if (effort == FFTW_PATIENT && !floor_known(c.raw, n)) {
                std::fprintf(stderr,
                             "Planning the %s floor's FFT (%llu points) with FFTW_PATIENT: this happens once on this "
                             "machine and can take several minutes%s%s\n",
                             c.name.c_str(), n, wisdom.empty() ? "" : "; the plan is kept in ", wisdom.c_str());
                ticker = std::make_unique<PlanTicker>(c.name);
            }
            floors[c.name] = floor_seconds(c.raw, n, effort);
            ticker.reset();
            if (wisdom.empty()) continue;
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(wisdom).parent_path(), ignored);
            if (fftwf_export_wisdom_to_filename(wisdom.c_str()) == 0)
                std::fprintf(stderr, "Could not write the floor wisdom to %s\n", wisdom.c_str());
            else if (Clock::now() - started > std::chrono::seconds(5))
                std::fprintf(stderr, "The %s floor's plan (%llu points) is saved in %s\n", c.name.c_str(), n,
                             wisdom.c_str());
        }
    }

    pid_t spinner = load > 0 ? start_load(load) : -1;  // after the floors: they time the machine itself
    std::printf("processors: %u; load average %s; %d spinning threads beside the engine\n",
                std::thread::hardware_concurrency(), load_average().c_str(), load);
    std::printf("realtime = signal s / wall s (slowest = the slowest run's), cores = CPU s / wall s, "
                "load = CPU s / signal s\n");
    std::printf("wall = wall s per frame / fastest floor; cpu/fast, cpu/med = CPU s per frame (all engine threads) "
                "/ the floor's fastest, median run%s\n",
                repeats > 1 ? ("; medians of " + std::to_string(repeats) + " runs").c_str() : "");
    std::printf("%-10s %8s %6s %-18s %9s %8s %6s %6s %9s %9s %9s %9s %6s %8s %7s\n", "input", "fft", "team", "engine",
                "realtime", "slowest", "cores", "load", "frame ms", "cpu ms", "fast ms", "med ms", "wall", "cpu/fast",
                "cpu/med");
    for (const Config& c : configs) {
        if (!only.empty() && c.name != only) continue;
        const double capture_rate = c.raw ? c.input_rate / c.decimation : c.input_rate;
        const unsigned long long fft = receive_frame_length(capture_rate);
        const unsigned long long n = c.raw ? fft * c.decimation : fft;
        const Floor floor = floors.at(c.name);
        for (const std::string& team : teams) {
            unsigned threads = team == "auto" ? 0 : unsigned(std::atoi(team.c_str()));
            std::string description;
            std::vector<Result> runs;
            for (int k = 0; k < repeats; ++k) runs.push_back(run(c, threads, seconds, description));
            auto median = [&](double Result::*field) {
                std::vector<double> v;
                for (const Result& x : runs) v.push_back(x.*field);
                std::sort(v.begin(), v.end());
                return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            };
            Result r;
            r.team = runs.back().team;
            r.realtime = median(&Result::realtime);
            r.cores = median(&Result::cores);
            r.load = median(&Result::load);
            r.frame_seconds = median(&Result::frame_seconds);
            r.frame_cpu = median(&Result::frame_cpu);
            double slowest = runs.front().realtime;
            for (const Result& x : runs) slowest = std::min(slowest, x.realtime);
            std::string label = (team == "auto" ? "auto:" : "") + std::to_string(r.team);
            description = description.substr(0, description.find(','));
            std::printf("%-10s %8llu %6s %-18s %8.2fx %7.2fx %6.2f %6.2f %9.3f %9.3f %9.3f %9.3f %6.2f %8.2f %7.2f\n",
                        c.name.c_str(), n, label.c_str(), description.c_str(), r.realtime, slowest, r.cores, r.load,
                        r.frame_seconds * 1e3, r.frame_cpu * 1e3, floor.fastest * 1e3, floor.median * 1e3,
                        r.frame_seconds / floor.fastest, r.frame_cpu / floor.fastest, r.frame_cpu / floor.median);
            std::fflush(stdout);
        }
    }
    if (spinner > 0) {
        ::kill(spinner, SIGKILL);
        ::waitpid(spinner, nullptr, 0);
    }
    return 0;
}
