/*
 * Plays float samples on an ALSA device opened in non-blocking mode, converting them to 16-bit
 * mono. The basic step, offer, hands over what fits at the moment; write repeats it with short
 * sleeps until all samples are taken, and drain then waits for the buffer to play out. Closing
 * without drain cuts off what is still queued.
 */
#include "engine/live/wave_out.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace live {

namespace {

snd_pcm_t* handle(void* p) { return static_cast<snd_pcm_t*>(p); }

}  // namespace

WaveOut::WaveOut(int rate, const std::string& name) {
    const bool system_default = name.empty() || name == "@DEFAULT_SINK@" || name == "default";
    const std::string device = system_default ? "default" : name;
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode makes a write to a full buffer return -EAGAIN instead of waiting, which
    // offer relies on.
    int e = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (e < 0) {
        if (!system_default && (e == -ENOENT || e == -ENODEV || e == -EINVAL))
            throw std::runtime_error("No audio device named " + name);
        throw std::runtime_error(system_default ? std::string("Cannot open audio device")
                                                : "Cannot open audio device " + name);
    }
    // 400 ms of buffer, as ten 40 ms periods.
    e = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           static_cast<unsigned>(rate), 1, 400000);
    if (e < 0) {
        // The destructor does not run when a constructor throws, so the device must be closed
        // here.
        snd_pcm_close(pcm);
        throw std::runtime_error(system_default ? std::string("Cannot open audio device")
                                                : "Cannot open audio device " + name);
    }
    pcm_ = pcm;
}

WaveOut::~WaveOut() {
    snd_pcm_drop(handle(pcm_));
    snd_pcm_close(handle(pcm_));
}

std::size_t WaveOut::offer(const float* samples, std::size_t count) {
    std::size_t done = 0;
    std::vector<short> pcm;
    // Only recoveries in a row use up the attempts, as a completed piece resets the count. A call
    // with 10000 samples goes out as pieces of 4096, 4096 and 1808 if there is room.
    for (int attempt = 0; done < count && attempt < 4; ++attempt) {
        const std::size_t n = std::min<std::size_t>(count - done, 4096);
        pcm.resize(n);
        // Clamping first keeps loud input from wrapping round: 1.5 becomes 32767 and -1.5 becomes
        // -32767.
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = static_cast<short>(std::lrintf(std::clamp(samples[done + i], -1.0f, 1.0f) * 32767.0f));
        snd_pcm_sframes_t w = snd_pcm_writei(handle(pcm_), pcm.data(), n);
        if (w == -EAGAIN) break;
        if (w == -EPIPE || w == -ESTRPIPE) {
            // An underrun (or a suspend): start again from this sample.
            if (snd_pcm_recover(handle(pcm_), static_cast<int>(w), 1) < 0) throw std::runtime_error("Audio write failed");
            continue;
        }
        if (w < 0) throw std::runtime_error("Audio write failed");
        done += static_cast<std::size_t>(w);
        attempt = 0;
        // A short write means the buffer is full, so another try now would gain nothing.
        if (static_cast<std::size_t>(w) < n) break;
    }
    return done;
}

void WaveOut::write(const float* samples, std::size_t count) {
    std::size_t done = 0;
    auto progress = std::chrono::steady_clock::now();
    while (done < count) {
        std::size_t n = offer(samples + done, count - done);
        done += n;
        const auto now = std::chrono::steady_clock::now();
        // Each accepted sample restarts the five seconds, so a long write may take any time as
        // long as the device keeps playing.
        if (n > 0) progress = now;
        // A device that plays nothing for five seconds has stopped.
        else if (now - progress > std::chrono::seconds(5)) throw std::runtime_error("Audio write failed");
        if (done < count && n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Gives up silently after 200 tries 5 ms apart, about one second, and also returns on any other
// result, including an error.
void WaveOut::drain() {
    // Non-blocking drain returns -EAGAIN until the buffer has played; wait at most its length and a bit.
    for (int i = 0; i < 200; ++i) {
        int e = snd_pcm_drain(handle(pcm_));
        if (e != -EAGAIN) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace live
