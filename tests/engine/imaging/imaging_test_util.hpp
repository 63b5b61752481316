#pragma once
// Feeding a picture receiver with audio and collecting what it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/modems/modem.hpp"
#include "support/dsp_test_kit.hpp"

struct Fed {
    std::vector<sig::SignalEvent> events;
    std::vector<sig::SignalEvent> of(sig::EventKind kind) const {
        std::vector<sig::SignalEvent> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

// Feeds `audio` from sample `from` on in blocks of `block` samples stamped from `t0`
// (the time of sample 0); `first_gap` marks the first block as following dropped samples.
inline void feed(sig::Modem& modem, const dsp_kit::Samples& audio, double t0, Fed& fed, std::size_t from = 0,
                 std::size_t to = std::size_t(-1), bool first_gap = false, std::size_t block = 1200) {
    to = std::min(to, audio.size());
    bool gap = first_gap;
    for (std::size_t at = from; at < to; at += block) {
        sig::AudioBlock b;
        b.samples.assign(audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(std::min(to, at + block)));
        b.time = t0 + double(at) / 12000.0;
        b.gap = gap;
        gap = false;
        modem.process(b);
        auto out = modem.take_output();
        for (auto& e : out.events) fed.events.push_back(std::move(e));
    }
}

// Waits for the pictures a weather-fax receiver is still finishing and takes their events.
template <class Fax>
inline void settle(Fax& modem, Fed& fed) {
    ASSERT_TRUE(modem.wait_for_pictures(60));
    for (auto& e : modem.take_output().events) fed.events.push_back(std::move(e));
}

// Pearson correlation of two equally long byte sequences.
inline double correlation(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= double(n);
    mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

inline std::vector<unsigned char> to_bytes(const std::vector<std::vector<float>>& rows) {
    std::vector<unsigned char> out;
    for (const auto& r : rows)
        for (float v : r) out.push_back(static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)));
    return out;
}
