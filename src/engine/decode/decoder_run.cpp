/*
 * Names and writes the 16-bit WAV file of one decoding period and builds the argument list for the
 * decoder that reads it. The audio is first turned into a complete file image in memory, then
 * written in a loop that copes with partial writes. Failures surface as exceptions, not return
 * codes. The argument builder takes the WAV name as given, so the caller passes the name under
 * which the file was written.
 */
#include "engine/decode/decoder_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/decode/pcm16_wav.hpp"
#include "engine/decode/slots.hpp"
#include "platform/owned_file.hpp"

// The fraction of the start time is cut off, not rounded: a start of 15.9 gives
// "700101_000015.wav", and "700101_0000.wav" for WSPR.
std::string period_wav_name(double start, DigitalMode mode) {
    auto seconds = static_cast<std::int64_t>(start);
    return utc_stamp(seconds, mode == DigitalMode::WSPR ? "%y%m%d_%H%M" : "%y%m%d_%H%M%S") + ".wav";
}

std::string period_wav_bytes(const std::vector<float>& audio) {
    std::string out = wav::pcm16_header(audio.size());
    const std::size_t header = out.size();
    out.resize(header + audio.size() * 2);
    // Whole samples into place rather than a byte at a time: the loop becomes vector code.
    char* data = out.data() + header;
    // Scaling by 32767 on both sides means -32768 is never produced. With the default rounding
    // mode 0.5 becomes 16383.5 and then 16384, the even neighbour.
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Channel audio is already limited to -1..1; the clamp only keeps int16 safe.
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::nearbyint(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)));
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(data + 2 * i, &v, 2);
        } else {
            data[2 * i] = static_cast<char>(v & 0xff);
            data[2 * i + 1] = static_cast<char>(v >> 8);
        }
    }
    return out;
}

void write_period_wav(const std::filesystem::path& path, const std::vector<float>& audio) {
    // Keeps the header's 32-bit size fields from wrapping. The largest count let through,
    // 2147483625 samples, makes 4294967250 data bytes, and with the 36 added for the RIFF size
    // 4294967286, just below 2^32.
    if (audio.size() > 8589934500ull / 4) throw std::runtime_error("Decoder interval too long for a WAV file");
    std::string bytes = period_wav_bytes(audio);
    int fd = platform::open_owned(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot create decoder WAV file " + path.string() + " (error " +
                                 std::to_string(errno) + ")");
    std::size_t done = 0;
    // write may take fewer bytes than offered, so done advances by what was accepted and the rest
    // is offered again. An interrupted call is simply repeated.
    while (done < bytes.size()) {
        std::size_t piece = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30);
        ssize_t n = ::write(fd, bytes.data() + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close can overwrite it. A return of 0 sets no errno and would
            // otherwise loop forever, so it is reported as EIO.
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("Cannot write decoder WAV file " + path.string() + " (error " +
                                     std::to_string(error) + ")");
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0)
        throw std::runtime_error("Cannot write decoder WAV file " + path.string() + " (error " +
                                 std::to_string(errno) + ")");
}

std::vector<std::string> decoder_arguments(DigitalMode mode, double start, double dial, int depth, double bandwidth,
                                           const std::string& wav_name) {
    // The fraction of the bandwidth is dropped here; the JS8 branch also caps the value at 5000.
    long high = static_cast<long>(channel_bandwidth(mode, bandwidth));
    if (mode == DigitalMode::WSPR) {
        char mhz[64];
        // The dial goes from Hz to MHz with six decimals, which keeps single hertz: 14095600
        // becomes "14.095600".
        std::snprintf(mhz, sizeof mhz, "%.6f", dial / 1000000.0);
        std::vector<std::string> args{"-a", ".", "-f", mhz};
        // Depth 2 adds neither flag and so leaves the program at its default effort.
        if (depth == 3) args.push_back("-d");
        if (depth == 1) args.push_back("-q");
        args.push_back(wav_name);
        return args;
    }
    if (js8_family(mode)) {
        return {"--mode", js8_speed_letter(mode), "--utc", utc_stamp(static_cast<std::int64_t>(start), "%H%M%S"), "--high",
                std::to_string(std::min(high, 5000L)), wav_name};
    }
    // Any mode that reaches this point and is not FT4 gets the FT8 arguments. The "." folders are
    // relative, so they mean the working folder the decoder is started in.
    bool ft4 = mode == DigitalMode::FT4;
    return {ft4 ? "-5" : "-8", "-p", ft4 ? "7.5" : "15", "-d", std::to_string(depth), "-w", "0", "-m", "1", "-L", "0",
            "-H", std::to_string(high), "-c", "b", "-x", "b", "-Q", "0", "-a", ".", "-t", ".", wav_name};
}
