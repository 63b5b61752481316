#pragma once
// The receive engine on an NVIDIA GPU through morlith-gpu. Each frame call launches
// that frame and delivers the one before it (in_flight() is 1); any GPU error makes
// the receiver fail for good, and its owner moves the capture to the CPU.
#include <memory>
#include <string>

#include "engine/receive/receive_engine.hpp"

// Real 16-bit input: a frame of n x decimation ADC samples. No engine, with the reason
// in `description`, when the library is missing or no receiver can be made.
std::shared_ptr<RawSpectrum> gpu_receive_engine(double rate, unsigned long long n, unsigned decimation,
                                                std::string& name, std::string& description);
// Complex input; refuses a library without the complex-input engine (before ABI 6).
std::shared_ptr<RawSpectrum> gpu_receive_engine_iq(double rate, unsigned long long n, std::string& name,
                                                   std::string& description);
// Wraps a library handle (null: `error` says why) in the engine.
std::shared_ptr<RawSpectrum> gpu_engine(void* handle, const char* error, double rate, unsigned long long n,
                                        unsigned decimation, bool iq, std::string& name, std::string& description);
