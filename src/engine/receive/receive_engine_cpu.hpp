#pragma once
// The CPU engine's two builds of one source: portable, and AVX2/FMA.
#include <memory>
#include <string>

#include "engine/receive/receive_engine.hpp"

namespace rx888_engine_generic {
std::shared_ptr<RawSpectrum> make_cpu_receiver(double rate, unsigned long long fft, unsigned decimation,
                                               unsigned threads, std::string& description);
std::shared_ptr<RawSpectrum> make_cpu_receiver_iq(double rate, unsigned long long fft, unsigned threads,
                                                  std::string& description, bool pcm16);
}  // namespace rx888_engine_generic

namespace rx888_engine_avx2 {
std::shared_ptr<RawSpectrum> make_cpu_receiver(double rate, unsigned long long fft, unsigned decimation,
                                               unsigned threads, std::string& description);
std::shared_ptr<RawSpectrum> make_cpu_receiver_iq(double rate, unsigned long long fft, unsigned threads,
                                                  std::string& description, bool pcm16);
}  // namespace rx888_engine_avx2

// Whether this program carries the AVX2 build and the processor can run it.
bool cpu_engine_avx2_available();
