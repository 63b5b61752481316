/*
 * Cuts continuous 12 kHz channel audio into UTC-aligned periods and hands each complete one on as
 * a decode job. Time is counted in samples: reset ties sample 0 to a UTC time, and process moves
 * the position on by each block, so reset has to come before the first block. Channels may share
 * an audio row but collect on their own. Helpers convert UTC stamps and leave out channels whose
 * decoder program cannot be found.
 */
#include "engine/decode/slots.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "platform/program.hpp"

bool js8_family(DigitalMode mode) {
    return mode == DigitalMode::JS8 || mode == DigitalMode::JS8_FAST || mode == DigitalMode::JS8_TURBO ||
           mode == DigitalMode::JS8_SLOW;
}

const char* js8_speed_letter(DigitalMode mode) {
    // Any mode other than the first three gets "E", so callers check js8_family first.
    return mode == DigitalMode::JS8 ? "A" : mode == DigitalMode::JS8_FAST ? "B" : mode == DigitalMode::JS8_TURBO ? "C" : "E";
}

namespace {

// Dials are compared exactly; JS8 speeds count as equal to each other.
bool same_row(const DecoderChannel& a, const DecoderChannel& b) {
    return a.dial == b.dial && (a.mode == b.mode || (js8_family(a.mode) && js8_family(b.mode)));
}

}  // namespace

std::vector<DecoderChannel> audio_rows(const std::vector<DecoderChannel>& channels) {
    std::vector<DecoderChannel> rows;
    for (const auto& c : channels) {
        // Only JS8 channels are merged. JS8 and JS8_FAST on one dial plus FT8 on the same dial
        // need two rows.
        bool shared = js8_family(c.mode) &&
                      std::any_of(rows.begin(), rows.end(), [&](const DecoderChannel& r) { return same_row(r, c); });
        if (!shared) rows.push_back(c);
    }
    return rows;
}

AudioSlots::AudioSlots(std::vector<DecoderChannel> channels, std::function<void(DecodeJob)> on_job)
    : on_job_(std::move(on_job)) {
    // The rows are worked out with audio_rows here as well, so blocks passed to process must
    // follow the order that function gives for the same channel list.
    std::vector<DecoderChannel> rows = audio_rows(channels);
    rows_ = rows.size();
    for (const auto& c : channels) {
        std::size_t row = 0;
        while (row < rows.size() && !same_row(rows[row], c)) ++row;
        channels_.push_back({c.dial, c.mode, row, 0, 0, {}});
    }
}

void AudioSlots::reset(double utc) {
    position_ = 0;
    start_ = utc;
    for (auto& c : channels_) {
        std::int64_t n = period_samples(c.mode);
        double p = static_cast<double>(n) / 12000.0;
        // interval numbers the periods since the epoch and begin is the sample index where the
        // period starts. With 15 s periods and utc 29.95, 30.05 / 15 rounds up to 3: the period
        // starts at 45 s, and begin is 15.05 * 12000 = 180600.
        c.interval = static_cast<std::int64_t>(std::ceil((utc + 0.1) / p));
        c.begin = std::llround((static_cast<double>(c.interval) * p - utc) * 12000.0);
        c.samples.clear();
        c.samples.reserve(static_cast<std::size_t>(n));
    }
}

void AudioSlots::abandon(double seconds) {
    for (auto& c : channels_) {
        std::int64_t n = period_samples(c.mode);
        // The lengths are compared exactly, so seconds must be the sample count divided by 12000.
        // A channel still waiting for its begin has nothing to give up and keeps its period.
        if (static_cast<double>(n) / 12000.0 != seconds || position_ < c.begin) continue;
        c.samples.clear();
        c.interval += 1;
        // With begin moved on by one period, process skips the rest of the abandoned one.
        c.begin += n;
    }
}

void AudioSlots::process(const std::vector<std::vector<float>>& rows) {
    // The shape of the block is checked before any state changes, so a refused block leaves the
    // slots as they were.
    if (rows.size() != rows_) throw std::runtime_error("Channel count changed during capture");
    for (const auto& r : rows)
        if (r.size() != rows.front().size()) throw std::runtime_error("Channel clocks diverged");
    if (rows.empty()) return;
    const std::int64_t n = static_cast<std::int64_t>(rows.front().size());
    std::vector<DecodeJob> jobs;
    for (auto& c : channels_) {
        const std::int64_t size = period_samples(c.mode);
        const double p = static_cast<double>(size) / 12000.0;
        const std::vector<float>& row = rows[c.row];
        std::int64_t e = 0;
        // A block may end one period and start the next. With a size of 180000, 179000 samples
        // held and a block of 4096, the first pass takes 1000 and emits the job, and the second
        // puts the other 3096 into the new period.
        while (e < n) {
            if (position_ + e < c.begin) {
                e += std::min(c.begin - position_ - e, n - e);
                continue;
            }
            std::int64_t take = std::min<std::int64_t>(n - e, size - static_cast<std::int64_t>(c.samples.size()));
            c.samples.insert(c.samples.end(), row.begin() + e, row.begin() + e + take);
            e += take;
            if (static_cast<std::int64_t>(c.samples.size()) == size) {
                DecodeJob job;
                // Multiplying the period number, rather than adding up lengths, keeps rounding
                // errors from building up.
                job.start = static_cast<double>(c.interval) * p;
                job.dial = c.dial;
                job.audio = std::move(c.samples);
                job.mode = c.mode;
                jobs.push_back(std::move(job));
                // A moved-from vector has unspecified content, so it is replaced before the next
                // period is collected.
                c.samples = {};
                c.samples.reserve(static_cast<std::size_t>(size));
                c.interval += 1;
                c.begin += size;
            }
        }
    }
    position_ += n;
    // Jobs are held back until all channels have taken the block and the position has moved on, so
    // the callback sees finished state. The stable sort keeps channel order among equal starts.
    std::stable_sort(jobs.begin(), jobs.end(), [](const DecodeJob& a, const DecodeJob& b) { return a.start < b.start; });
    for (auto& job : jobs) on_job_(std::move(job));
}

std::string utc_stamp(std::int64_t seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buffer[64];
    // strftime returns 0 when the text does not fit in the buffer, and also when the result is
    // empty; both count as invalid.
    if (!::gmtime_r(&t, &tm) || std::strftime(buffer, sizeof buffer, format, &tm) == 0)
        throw std::runtime_error("Invalid UTC timestamp");
    return buffer;
}

std::int64_t parse_utc(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%Y%m%d_%H%M%S");
    // get_time may accept shorter fields and ignores what follows, so the length is tested as
    // well.
    if (text.size() != 15 || in.fail()) throw std::runtime_error("UTC timestamp must be YYYYMMDD_HHMMSS");
    std::time_t t = ::timegm(&tm);
    // timegm normalises impossible dates, turning 31 February into a day in March. Formatting the
    // result again and comparing it with the input exposes that. Times before 1970 are refused.
    if (t < 0 || utc_stamp(t, "%Y%m%d_%H%M%S") != text) throw std::runtime_error("Invalid UTC timestamp");
    return static_cast<std::int64_t>(t);
}

std::string decoder_program(const std::string& name) {
    try {
        return platform::find_program(name).string();
    } catch (const std::exception&) {
        // A program that cannot be found is an expected case here, so the exception becomes an
        // empty path.
        return {};
    }
}

std::vector<DecoderChannel> decodable_channels(const Options& options, std::vector<DecoderChannel> channels,
                                               std::string* reasons) {
    // The set drops repeated messages, so several channels that lack the same program give one
    // line, and it sorts them.
    std::set<std::string> missing;
    std::vector<DecoderChannel> kept;
    for (const auto& c : channels) {
        const std::string& program = decoder_option(options, c.mode);
        if (!decoder_program(program).empty()) {
            kept.push_back(c);
        } else if (js8_family(c.mode)) {
            missing.insert("JS8 is off on this receiver: " + program + " is not installed.");
        } else if (c.mode == DigitalMode::WSPR) {
            missing.insert("WSPR is off on this receiver: " + program +
                           " (WSJT-X) is not installed. Install wsjtx and start the receiver again.");
        } else {
            missing.insert("FT8 and FT4 are off on this receiver: " + program +
                           " (WSJT-X) is not installed. Install wsjtx and start the receiver again.");
        }
    }
    if (reasons) {
        // Cleared even when nothing is missing, so no old text remains.
        reasons->clear();
        for (const auto& r : missing) *reasons += r + "\n";
    }
    return kept;
}
