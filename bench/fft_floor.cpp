// The receive bench's floor on its own: one bare single-threaded FFTW transform of each
// input's frame, planned from the same wisdom file, timed on every processor this process
// may use in turn, nothing else in the process. Run it between the bench's rounds to see
// whether the floor the bench took beside its engines is the machine's.
//
//   morlith-fft-floor [--only NAME] [--runs N] [--wisdom FILE]
//
// --runs: timed transforms on each processor (default 30, in sweeps over the processors
// as the bench times its floor). A plan
// that is not in the wisdom is made with FFTW_PATIENT first, which takes minutes, once.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fft_floor.hpp"
#include "platform/product_folders.hpp"
#include "receive_inputs.hpp"

int main(int argc, char** argv) {
    std::string only, wisdom;
    int runs = bench_floor::default_runs;
    try {
        wisdom = (platform::spotter_cache_folder() / "receive-bench-floor.wisdom").string();
    } catch (const std::exception&) {
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--wisdom" && i + 1 < argc) wisdom = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--only NAME] [--runs N] [--wisdom FILE]\n", argv[0]);
            return 2;
        }
    }
    if (!wisdom.empty()) fftwf_import_wisdom_from_filename(wisdom.c_str());
    for (const bench_floor::Input& c : bench_floor::receive_inputs()) {
        if (!only.empty() && c.name != only) continue;
        const unsigned long long n = bench_floor::floor_points(c);
        const bool planned = !bench_floor::floor_known(c.raw, n);
        if (planned)
            std::fprintf(stderr, "The %s floor (%llu points) is not in %s: planning it with FFTW_PATIENT\n",
                         c.name.c_str(), n, wisdom.c_str());
        const bench_floor::Floor f = bench_floor::floor_seconds(c.raw, n, FFTW_PATIENT, runs);
        // The bench then finds the same plan instead of making another.
        if (planned && !wisdom.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(wisdom).parent_path(), ignored);
            if (fftwf_export_wisdom_to_filename(wisdom.c_str()) == 0)
                std::fprintf(stderr, "Could not write the floor wisdom to %s\n", wisdom.c_str());
        }
        std::printf("floor %-10s %8llu points: fastest %.3f ms, median %.3f ms (%d processors, %d runs each)\n",
                    c.name.c_str(), n, f.fastest * 1e3, f.median * 1e3, f.processors, runs);
        std::fflush(stdout);
    }
    return 0;
}
