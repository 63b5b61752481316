#pragma once
// The emission classifier: what kind of emission a signal is (noise, carrier, CW, SSB,
// AM, FM, single-carrier digital, OFDM), from its power spectrum and its envelope. Pure
// functions; any thread.
#include <complex>
#include <cstddef>

#include "engine/core/signal.hpp"

namespace sig {

struct SpectralFeatures {
    double occupied_hz = 0;
    double symmetry = 1;
    double flatness = 0;
    double crest_db = 0;
    double contrast_db = 0;
    double edge_db = 0;
    double pilot_db = 0;
    double centre_db = 0;
    bool valid = false;
};

struct EnvelopeFeatures {
    double moment_ratio = 2;
    double envelope_cv = 0;
    bool keyed = false;
    double line_ratio = 0;
    double line_hz = 0;
    bool valid = false;
};

struct Classification {
    SignalClass signal_class = SignalClass::UNKNOWN;
    float confidence = 0;
    double rate_hz = 0;
};

// The display label ("carrier", "single-carrier digital", ...).
const char* class_label(SignalClass value);

SpectralFeatures spectral_features(const float* power, std::size_t count, double bin_hz, double centre_bin,
                                   double bandwidth_hz);
EnvelopeFeatures envelope_features(const std::complex<float>* samples, std::size_t count, double rate_hz,
                                   double bandwidth_hz);
EnvelopeFeatures envelope_features(const float* samples, std::size_t count, double rate_hz, double centre_hz,
                                   double bandwidth_hz);
// The SNR is accepted and plays no part.
Classification classify(const SpectralFeatures& s, const EnvelopeFeatures& e, double snr_db);
// Whether the features show a structured emission rather than a noise bump.
bool emission_evidence(const SpectralFeatures& s, const EnvelopeFeatures& e);

}  // namespace sig
