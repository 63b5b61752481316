#pragma once
// Figures of a benchmark measured several times: the least, the median and the greatest
// sample, printed beside the target. A target is "met" only when the median meets it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Spread {
    double min = 0, median = 0, max = 0;
    std::size_t samples = 0;
};

inline Spread spread(std::vector<double> v) {
    Spread s;
    s.samples = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

// Whether a figure meets an upper bound: only a measured one can.
inline bool meets(bool measured, double figure, double bound) { return measured && figure <= bound; }

// Samples kept against an upper bound (times, sizes, CPU shares). A full run judges each
// figure against its target as it stands, and any miss makes the exit status non-zero. A
// smoke run is one short run inside the test suite, on a machine the rest of the suite keeps
// busy: it never sets this machine's figures against a target, it checks that every figure
// was measured and that the judge works, by judging each figure again against a target out
// of reach (every one must miss it) and against one every figure meets.
struct Report {
    bool smoke = false;

    // "what: min / median / max unit over N (target <= T unit: met)"; a target of 0 prints none.
    void line(const std::string& what, const std::vector<double>& samples, const char* unit, double target,
              const char* format = "%.1f") {
        const Spread s = spread(samples);
        char min[32], med[32], max[32];
        std::snprintf(min, sizeof min, format, s.min);
        std::snprintf(med, sizeof med, format, s.median);
        std::snprintf(max, sizeof max, format, s.max);
        std::printf("%s: min %s / median %s / max %s %s over %zu", what.c_str(), min, med, max, unit, s.samples);
        if (target > 0) std::printf(" (%s)", judge(s.samples > 0, s.median, target, unit).c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    // The same judged by the greatest sample: a bound every sample must keep.
    void worst_line(const std::string& what, const std::vector<double>& samples, const char* unit, double target,
                    const char* format = "%.1f") {
        const Spread s = spread(samples);
        char max[32];
        std::snprintf(max, sizeof max, format, s.max);
        std::printf("%s: max %s %s over %zu (%s)\n", what.c_str(), max, unit, s.samples,
                    judge(s.samples > 0, s.max, target, unit).c_str());
        std::fflush(stdout);
    }
    // Targets missed by a full run (a smoke run judges none).
    int missed() const { return smoke ? 0 : missed_below([](double target) { return target; }); }
    // The exit status: a full run's is non-zero on any miss; a smoke run's is non-zero when a
    // figure was not measured or when the judge passes a target out of reach or fails one
    // that every figure meets.
    int status() const {
        if (!smoke) return missed() == 0 ? 0 : 2;
        constexpr double reach = std::numeric_limits<double>::infinity();
        const int out_of_reach = missed_below([](double) { return -reach; });
        const int in_reach = missed_below([](double) { return reach; });
        return !judged_.empty() && out_of_reach == int(judged_.size()) && in_reach == 0 ? 0 : 2;
    }
    // Prints the verdict and returns the exit status.
    int finish() const {
        const int code = status();
        if (!smoke)
            std::printf("%s\n", code == 0 ? "targets met" : "targets MISSED");
        else
            std::printf("smoke run: %zu figures judged against no target of this machine; the judge %s\n",
                        judged_.size(), code == 0 ? "misses a target out of reach and meets one in reach"
                                                  : "is broken or a figure was not measured");
        std::fflush(stdout);
        return code;
    }

  private:
    struct Judged {
        bool measured;
        double figure, target;
    };
    std::vector<Judged> judged_;

    int missed_below(const std::function<double(double)>& bound) const {
        int n = 0;
        for (const Judged& j : judged_) n += !meets(j.measured, j.figure, bound(j.target));
        return n;
    }
    std::string judge(bool measured, double figure, double target, const char* unit) {
        judged_.push_back({measured, figure, target});
        char text[160];
        if (smoke)
            std::snprintf(text, sizeof text, "target <= %g %s, not judged in a smoke run", target, unit);
        else
            std::snprintf(text, sizeof text, "target <= %g %s: %s", target, unit,
                          meets(measured, figure, target) ? "met" : "missed");
        return text;
    }
};

// CPU seconds the calling thread has used: a figure a busy machine's other work leaves alone.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The machine's one-minute load average, to print with the figures.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

// Runs work in a child process of its own (its memory and its peak resident size its own)
// and returns what it gave back: a plain value, or none when the child failed. work returns
// false for a failure.
template <typename Result>
std::optional<Result> in_child(const std::function<bool(Result&)>& work) {
    static_assert(std::is_trivially_copyable_v<Result>, "results cross a pipe as bytes");
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        Result r{};
        const bool ok = work(r);
        std::fflush(stdout);
        _exit(ok && ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    ::close(fds[1]);
    Result r{};
    const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return r;
}

}  // namespace bench
