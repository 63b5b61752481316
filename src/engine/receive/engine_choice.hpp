#pragma once
// The capture's receive engine by the --gpu choice ("auto" or "off"): the GPU receiver
// when one starts, behind a wrapper that moves every row and view to a CPU engine the
// first time a GPU frame fails; otherwise the CPU engine, with the reason.
#include <functional>
#include <memory>
#include <string>

#include "engine/receive/receive_engine.hpp"

using GpuEngineFactory = std::function<std::shared_ptr<RawSpectrum>(std::string& name, std::string& description)>;
using CpuEngineFactory = std::function<std::shared_ptr<RawSpectrum>(std::string& description)>;

// `description` becomes "GPU (<name>)", or the CPU engine's own description followed
// by " (GPU: <reason>)".
std::shared_ptr<RawSpectrum> choose_receive_engine(const std::string& choice, std::string& description,
                                                   const GpuEngineFactory& gpu, const CpuEngineFactory& cpu);

// Real 16-bit input (frame of n x decimation ADC samples) and complex input.
std::shared_ptr<RawSpectrum> receive_engine(double rate, unsigned long long n, unsigned decimation,
                                            const std::string& choice, std::string& description);
std::shared_ptr<RawSpectrum> receive_engine_iq(double rate, unsigned long long n, const std::string& choice,
                                               std::string& description, bool pcm16 = false);
