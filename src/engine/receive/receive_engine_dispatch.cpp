/*
 * Chooses, each time a receiver is made, between the AVX2 build of the CPU engine and the portable
 * one. With MORLITH_HAVE_AVX2_ENGINE undefined, the choice and its environment check are compiled
 * out and the portable build is called directly. Both builds take the same arguments.
 */
#include <cstdlib>
#include <cstring>

#include "engine/receive/receive_engine.hpp"
#include "engine/receive/receive_engine_cpu.hpp"

#if defined(MORLITH_HAVE_AVX2_ENGINE)
namespace {

// Either variable is enough, and only the exact lower-case text "generic" counts; another value
// leaves the choice to the processor check.
bool generic_asked() {
    for (const char* name : {"MORLITH_ENGINE_ISA", "MORLITH_RX888_ISA"}) {
        const char* value = std::getenv(name);
        if (value && std::strcmp(value, "generic") == 0) return true;
    }
    return false;
}

bool use_avx2() { return !generic_asked() && cpu_engine_avx2_available(); }

}  // namespace
#endif

bool cpu_engine_avx2_available() {
#if defined(MORLITH_HAVE_AVX2_ENGINE)
    // Both features are needed, since the AVX2 build also uses FMA instructions.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

std::shared_ptr<RawSpectrum> cpu_receive_engine(double rate, unsigned long long fft, unsigned decimation,
                                                unsigned threads, std::string& description) {
#if defined(MORLITH_HAVE_AVX2_ENGINE)
    if (use_avx2()) return rx888_engine_avx2::make_cpu_receiver(rate, fft, decimation, threads, description);
#endif
    return rx888_engine_generic::make_cpu_receiver(rate, fft, decimation, threads, description);
}

std::shared_ptr<RawSpectrum> cpu_receive_engine_iq(double rate, unsigned long long fft, unsigned threads,
                                                   std::string& description, bool pcm16) {
#if defined(MORLITH_HAVE_AVX2_ENGINE)
    if (use_avx2()) return rx888_engine_avx2::make_cpu_receiver_iq(rate, fft, threads, description, pcm16);
#endif
    return rx888_engine_generic::make_cpu_receiver_iq(rate, fft, threads, description, pcm16);
}
