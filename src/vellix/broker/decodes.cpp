// Decode sharing: the spotter's ALL.TXT is tailed and the recent decodes of the shared
// receivers' decoders go to the service as spots.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/product_folders.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/decodes.hpp"

namespace vellix::broker {

namespace {

// After a start, a restart of the link or a file that shrank, at most this much of the
// log's end is read again.
constexpr std::uint64_t reread_bytes = 1048576;
// Spots per message to the service.
constexpr std::size_t spots_per_message = 400;
// A line still unfinished after this many bytes is no decode: it is dropped.
constexpr std::size_t longest_line = 4096;

}  // namespace

void Broker::decode_pass(DecodeTail& tail, const std::string& file, double now) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (resend_decodes.exchange(false) || size < tail.position) {
        tail.pending.clear();
        tail.position = size > reread_bytes ? size - reread_bytes : 0;
    }
    if (size == tail.position) return;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(tail.position));
        std::string bytes(size - tail.position, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        tail.position += bytes.size();
        tail.pending += bytes;
    }
    std::vector<double> decoders;
    for (const auto& receiver : all_receivers())
        for (double f : *receiver->decoders.load()) decoders.push_back(f);
    const double cut_off = now - 900;
    json::array batch;
    std::size_t start = 0;
    for (std::size_t end; (end = tail.pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = tail.pending.substr(start, end - start);
        auto spot = parse_decode_line(line);
        if (!spot || spot->time < cut_off || line.size() < 13) continue;
        const std::string dial_text = line.substr(13, 12);
        char* stop = nullptr;
        double dial = std::strtod(dial_text.c_str(), &stop);
        if (stop == dial_text.c_str()) continue;
        dial *= 1e6;
        bool ours = false;
        for (double f : decoders) ours = ours || std::fabs(f - dial) < 1000;
        if (!ours) continue;
        batch.push_back(json::array{std::round(spot->frequency), spot->sender, spot->mode, spot->snr, spot->time});
        if (batch.size() == spots_per_message) {
            send_text({{"t", "spots"}, {"spots", batch}});
            batch = json::array();
        }
    }
    tail.pending.erase(0, start);
    if (tail.pending.size() > longest_line) tail.pending.clear();
    if (!batch.empty()) send_text({{"t", "spots"}, {"spots", batch}});
}

void Broker::share_decodes(std::stop_token stop) {
    DecodeTail tail;
    while (nap(stop, 5)) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        decode_pass(tail, (std::filesystem::path(spotter()) / platform::decode_log_name).string(), now);
    }
}

}  // namespace vellix::broker
