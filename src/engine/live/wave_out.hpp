#pragma once
// A sound output device on ALSA, 16-bit mono at a fixed rate, about 400 ms of buffer.
#include <cstddef>
#include <string>

namespace live {

class WaveOut {
public:
    // An empty name, "@DEFAULT_SINK@" or "default" is the system default device; any other
    // name is an ALSA device name ("hw:1,0", "null", ...). Throws "No audio device named "
    // + name, or "Cannot open audio device" (+ " " + name when one was given).
    WaveOut(int rate, const std::string& name);
    // Stops at once; queued audio that has not played is dropped.
    ~WaveOut();
    WaveOut(const WaveOut&) = delete;
    WaveOut& operator=(const WaveOut&) = delete;

    // Takes as many samples as the device has room for now, never waiting; returns that
    // count. Throws "Audio write failed".
    std::size_t offer(const float* samples, std::size_t count);
    // Takes them all, waiting (5 ms at a time) while the device's buffer is full.
    void write(const float* samples, std::size_t count);
    // Waits until what was written has played.
    void drain();

private:
    void* pcm_ = nullptr;
};

}  // namespace live
