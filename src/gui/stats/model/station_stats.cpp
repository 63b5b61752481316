/*
 * Reads the decode log into tables covering about a week and keeps them current as the log grows.
 * refresh finds where the week starts, then has blocks of lines parsed on other threads without
 * the mutex while it puts the block before into the tables under it. Parsing writes only to a
 * LineReader; apply_block walks the readers in slice order, so lines arrive in log order.
 * Callsigns are held as numbers that index several vectors at once, which must grow, shrink and be
 * renumbered together. Map entries are also reached through cached pointers, so whatever erases
 * such an entry must drop its pointer too.
 */
#include "gui/stats/model/station_stats.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/decode_record.hpp"
#include "engine/core/modes.hpp"
#include "engine/decode_log/decode_log.hpp"
#include "engine/report/reception.hpp"
#include "gui/stats/model/geography.hpp"
#include "platform/thread.hpp"

namespace stats {
namespace {

constexpr double week_seconds = 604800;
// In bytes: a log no larger than this is read from its start, and the search for the start ends
// once its step is this small.
constexpr std::int64_t small_log = 65536;
// The part of a block of the log that one thread reads.
constexpr std::size_t slice_bytes = 1 << 20;

// The decode time of a log line, or none for a line that does not start with one.
std::optional<double> line_time(std::string_view line) {
    // The stamp is thirteen characters with the underscore at index 6, as in "YYMMDD_HHMMSS". The
    // length is tested first, since indexing a shorter view would read past its end.
    if (line.size() < 13 || line[6] != '_') return std::nullopt;
    auto t = decode_log::stamp_seconds(line.substr(0, 13));
    if (!t || *t <= 0) return std::nullopt;
    return static_cast<double>(*t);
}

constexpr std::size_t square_count = 18 * 18 * 10 * 10;

// AA00 .. RR99 -> 0 .. 32399; square_count for anything else.
std::size_t square_index(std::string_view locator) {
    // The locator must have at least four characters, which apply makes sure of. FN42 gives F = 5
    // and N = 13, so (5 * 18 + 13) * 100 + 42 = 10342.
    const char a = locator[0], b = locator[1], c = locator[2], d = locator[3];
    if (a < 'A' || a > 'R' || b < 'A' || b > 'R' || c < '0' || c > '9' || d < '0' || d > '9')
        return square_count;
    return static_cast<std::size_t>(((a - 'A') * 18 + (b - 'A')) * 100 + (c - '0') * 10 +
                                    (d - '0'));
}

// Closes the log on each way out of refresh, the early returns included.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// Skips to just past the next line feed; false at the end of the file.
bool skip_line(std::FILE* f, std::int64_t* skipped) {
    // An int, not a char: EOF has to stay distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        // The line feed is counted too, so an offset plus this count is the first byte of the next
        // line.
        if (skipped) ++*skipped;
        if (c == '\n') return true;
    }
    return false;
}

// False only when nothing was left to read: an empty line gives true with empty text, and so does
// a last line without its line feed.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

// The first offset within 64 KiB before the first line younger than seven days.
std::int64_t bisect_start(std::FILE* f, std::int64_t size, double now) {
    // Needs a log in time order. lo is either 0 or an offset with an old line read after it, so
    // starting there loses no young line. For 1,000,000 bytes the first try is at 500,000; if that
    // is old, the next is at 750,000, otherwise at 250,000.
    std::int64_t lo = 0, hi = size, span = size;
    std::string line;
    while (true) {
        span /= 2;
        std::int64_t mid = lo + span;
        std::fseek(f, static_cast<long>(mid), SEEK_SET);
        // mid usually falls inside a line, whose remainder has no stamp at its front and is
        // dropped.
        if (mid > 0) skip_line(f, nullptr);
        std::optional<double> decided;
        // Lines without a time are passed over, up to 50 tries. If none has one, the place counts
        // as young, which errs towards reading more of the log.
        for (int i = 0; i < 50 && read_line(f, line); ++i) {
            if (line.size() <= 12) continue;
            if (auto t = line_time(line)) {
                decided = t;
                break;
            }
        }
        if (decided && *decided < now - week_seconds) {
            lo = mid;
            span = hi - mid;
        } else {
            hi = mid;
        }
        if (span <= small_log) break;
    }
    return lo;
}

}  // namespace

// 0 stands for a name that is not a known mode, so a caller has to test it before dividing.
double mode_period(const std::string& mode) {
    const std::optional<DigitalMode> known = digital_mode_named(mode);
    return known ? period_seconds(*known) : 0;
}

// Copies the text and returns a view that lasts as long as the blocks do: when the vector grows it
// moves the pointers, not the characters they point to.
std::string_view StationStats::Texts::keep(std::string_view text) {
    if (text.size() > block_size / 4) {
        // A long text gets a block of its own, before the one being filled.
        auto own = std::make_unique<char[]>(text.size());
        char* at = own.get();
        std::memcpy(at, text.data(), text.size());
        // The block being filled must stay at the back, where the code below looks for it.
        blocks.insert(blocks.end() - (blocks.empty() ? 0 : 1), std::move(own));
        return {at, text.size()};
    }
    // A text is never split over two blocks; the unused end of the old block is given up.
    if (used + text.size() > block_size) {
        blocks.emplace_back(new char[block_size]);
        used = 0;
    }
    char* at = blocks.back().get() + used;
    std::memcpy(at, text.data(), text.size());
    used += text.size();
    return {at, text.size()};
}

// Keeps at most the characters that fit in g.text, so a longer locator is held by its front part.
StationStats::Grid StationStats::Grid::of(std::string_view s) {
    Grid g;
    g.size = static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), sizeof g.text));
    std::memcpy(g.text, s.data(), g.size);
    return g;
}

// Gives a callsign its number, the next free one at first sight. That number indexes call_names,
// heard and spot_index alike, so all three grow here together. The hash comes from the parser,
// which worked it out without the mutex.
std::uint32_t StationStats::call_number(std::string_view call, std::uint64_t hash) {
    if (const std::uint32_t* found = call_numbers.find(call, hash)) return *found;
    const auto number = static_cast<std::uint32_t>(call_names.size());
    call_names.push_back(call_texts.keep(call));
    heard.emplace_back();
    spot_index.push_back(no_call);
    call_numbers.insert(call, number, hash);
    return number;
}

// Counts the different senders in each slot, sorting the caller's list on the way. The pairs (7,a)
// (7,a) (7,b) (8,a) give (7,2) (8,1), so a station decoded twice in one slot counts once.
std::vector<std::pair<std::int64_t, std::uint32_t>> StationStats::slot_counts(
    std::vector<std::pair<std::int64_t, std::uint32_t>>& slots) {
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::vector<std::pair<std::int64_t, std::uint32_t>> out;
    for (const auto& [slot, call] : slots) {
        // Equal slots stand side by side after the sort, so looking at the last entry is enough.
        if (out.empty() || out.back().first != slot) out.push_back({slot, 0});
        ++out.back().second;
    }
    return out;
}

// Remembers a locator that has no path as well, so it is not worked out again. The reference
// points into the cache, which home_grid and reset empty, so the mutex must be held while it is
// used.
const std::optional<std::pair<double, double>>& StationStats::path_to(const Grid& locator) {
    if (const auto* known = paths.find(locator.view())) return *known;
    return paths.insert(locator.view(), path_between(grid, std::string(locator.view())));
}

StationStats::StationStats(std::string p, std::string g, Countries c)
    : path(std::move(p)), grid(std::move(g)), countries(std::move(c)) {
    bands = launcher::activity_bands();
    // Has to stay last: dial_of gives the last index to a frequency outside the other bands.
    bands.push_back({"Other", "#63b6ee", 0, 0});
    today.assign(bands.size(), Today{});
    squares.assign(square_count, 0);
    // Nice 19 for the calling thread only; it cannot be raised again, so the thread stops
    // instead.
    lower = [] { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19); };
}

// Only stores the loader; the next refresh that opens the log runs it on a thread of its own.
void StationStats::countries_later(std::function<Countries()> load) {
    std::lock_guard lock(mutex);
    load_countries = std::move(load);
}

// While `waiting` is above zero apply_block holds back before locking. A mutex promises no turn to
// those who wait, so a long read could otherwise keep queries out block after block.
std::unique_lock<std::mutex> StationStats::query_lock() const {
    ++waiting;
    std::unique_lock lock(mutex);
    --waiting;
    return lock;
}

std::uint64_t StationStats::lines() const {
    auto lock = query_lock();
    return line_count;
}

// Stored paths start from the old grid and must go. Readers at work still carry the old home,
// which apply_block notices by comparing it with the new one.
void StationStats::home_grid(const std::string& g) {
    std::lock_guard lock(mutex);
    grid = g;
    paths.clear();
}

// Only raises a flag; the next refresh that opens the log empties the tables and reads it again.
void StationStats::request_reload() {
    std::lock_guard lock(mutex);
    reload = true;
}

// Called with the mutex held. The position of -1 makes refresh look for a new start. cached_entry
// and cached_streams point into minutes and streams, so they are dropped with them, while the
// bands, the grid and the countries stay.
void StationStats::reset() {
    position = -1;
    minutes.clear();
    heard.clear();
    call_names.clear();
    call_numbers.clear();
    call_texts.clear();
    calls_heard = 0;
    squares.assign(square_count, 0);
    call_country.clear();
    streams.clear();
    day_peaks.clear();
    spots.clear();
    spot_calls.clear();
    spot_index.clear();
    cached_entry = nullptr;
    cached_minute = -1;
    cached_streams.clear();
    paths.clear();
    line_count = 0;
    earliest = 0;
    day = 0;
    today.assign(bands.size(), Today{});
}

void StationStats::refresh(double now) {
    // One refresh at a time: a second caller leaves at once instead of queueing to read the same
    // lines.
    std::unique_lock flight(refreshing, std::try_to_lock);
    if (!flight.owns_lock()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    File file{std::fopen(path.c_str(), "rb")};
    if (!file.f) return;
    // The end is fixed here, so lines written during the read wait for the next refresh.
    const std::int64_t size = st.st_size;
    bool first;
    {
        std::lock_guard lock(mutex);
        // Another inode, or a file shorter than what was already read, means the log was replaced
        // or cut, and the old offset no longer fits it.
        if (position >= 0 && (reload || st.st_ino != file_id || position > size)) reset();
        file_id = st.st_ino;
        reload = false;
        refresh_time = now;
        first = position < 0;
    }
    if (first) {
        std::int64_t start = size <= small_log ? 0 : bisect_start(file.f, size, now);
        // The start found can lie inside a line, so reading begins after the next line feed. At 0
        // there is nothing to skip.
        if (start > 0) {
            std::fseek(file.f, static_cast<long>(start), SEEK_SET);
            std::int64_t skipped = 0;
            skip_line(file.f, &skipped);
            start += skipped;
        }
        // The search above ran without the mutex, so queries were not held up by its file reads.
        std::lock_guard lock(mutex);
        read_start = start;
        read_end = size;
        position = start;
        reading = true;
        fraction = 0;
        busy = true;
    }
    std::int64_t at;
    {
        std::lock_guard lock(mutex);
        at = position;
    }
    // The country file is read beside the log, on a thread of its own.
    std::function<Countries()> load;
    {
        std::lock_guard lock(mutex);
        // Taken out of the member so that later refreshes do not load again, even after a loader
        // that threw.
        load = std::move(load_countries);
        load_countries = nullptr;
    }
    std::thread country_reader;
    if (load)
        country_reader = std::thread([this, load = std::move(load)] {
            Countries loaded;
            try {
                loaded = load();
            } catch (const std::exception&) {
                return;  // no country file that reads: the tables go without countries
            }
            // Loading is done before the lock is taken. What was derived from the old countries is
            // emptied in the same locked step, so no query sees new countries with old numbers.
            std::lock_guard lock(mutex);
            countries = std::move(loaded);
            call_country.clear();
            entities.clear();
            entity_numbers.clear();
        });
    // Large blocks read on several threads, the next one while this thread puts the last into
    // the tables; a refresh of a few new lines reads them on this thread alone.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // Two sets used by turns, one being filled while the other goes into the tables. The thread
    // count is at least 1, as hardware_concurrency may return 0.
    std::vector<LineReader> readers[2] = {std::vector<LineReader>(threads),
                                          std::vector<LineReader>(threads)};
    // Room for the lines of a slice made here once: the threads add nothing per line.
    const auto pending = static_cast<std::size_t>(std::max<std::int64_t>(size - at, 0));
    for (auto& set : readers)
        for (auto& r : set) {
            // Reckons 40 bytes a line: a full slice of 1,048,576 bytes gets room for 26,215 lines,
            // and a short remainder gets less.
            r.lines.reserve(std::min(slice_bytes, pending) / 40 + 1);
            // Each reader takes a copy of the grid, so parsing need not lock while home_grid
            // changes it.
            std::lock_guard lock(mutex);
            r.home = grid;
        }
    decode_log::ChunkReader reader(::fileno(file.f), at, size, std::size_t(threads) * slice_bytes);
    std::string_view lines;
    bool more = reader.next(lines);
    if (more) parse_block(lines, readers[0]);
    std::int64_t parsed_to = reader.consumed();
    // k ^= 1 swaps the two sets at each turn: readers[k] is put into the tables while readers[k ^
    // 1] is filled.
    for (int k = 0; more; k ^= 1) {
        // The next block is read and parsed while this one goes into the tables.
        std::int64_t next_to = parsed_to;
        // Until the join this thread leaves more, next_to, lines and the other set alone; they
        // belong to the new thread.
        std::thread next([this, &reader, &more, &next_to, &lines, &readers, k] {
            more = reader.next(lines);
            next_to = reader.consumed();
            if (more) parse_block(lines, readers[k ^ 1]);
        });
        apply_block(readers[k]);
        {
            std::lock_guard lock(mutex);
            // Moved only after the block is in the tables, so the position never claims lines that
            // queries cannot see yet.
            position = parsed_to;
            if (read_end > read_start)
                fraction = std::clamp(double(position - read_start) / double(read_end - read_start),
                                      0.0, 1.0);
        }
        // Has to come before the loop tests `more` and turns to the other set.
        next.join();
        parsed_to = next_to;
    }
    // Joined before the lock below is taken: the country thread needs the same mutex, and waiting
    // for it with the mutex held would never end.
    if (country_reader.joinable()) country_reader.join();
    std::lock_guard lock(mutex);
    reading = false;
    busy = false;
    prune(now);
}

// A log holds few dial texts: each is read once.
const StationStats::Dial* StationStats::dial_of(std::string_view text, const Bands& bands,
                                                Dials& dials, Dial& unusual) {
    // The hash of the text picks one entry, and another text falling on the same entry simply
    // replaces it. A text that is not a positive number gives nullptr.
    std::size_t dial_slot = text.size();
    for (char ch : text) dial_slot = dial_slot * 31 + static_cast<unsigned char>(ch);
    Dial* dial_entry = &dials[dial_slot % dials.size()];
    // An unused entry has size 0, so without the test on size an empty text would match it and
    // pass for a known dial.
    if (dial_entry->size == text.size() && dial_entry->size &&
        std::memcmp(dial_entry->text, text.data(), dial_entry->size) == 0)
        return dial_entry;
    double mhz = 0;
    if (!decode_log::to_double(text, mhz)) return nullptr;
    const double hz = mhz * 1000000;
    // Written as a negation so that a NaN is turned away too.
    if (!(hz > 0)) return nullptr;
    // Starts at the last band, "Other", and the loop stops short of it; that index stays when no
    // range holds the frequency.
    std::uint64_t band = bands.size() - 1;
    for (std::uint64_t b = 0; b + 1 < bands.size(); ++b)
        if (hz >= bands[b].low_hz && hz <= bands[b].high_hz) {
            band = b;
            break;
        }
    // A text too long for an entry is not kept. Its result goes into the caller's `unusual`, which
    // must live as long as the pointer returned.
    if (text.size() <= sizeof unusual.text) {
        std::memcpy(dial_entry->text, text.data(), text.size());
        dial_entry->size = static_cast<std::uint8_t>(text.size());
    } else {
        dial_entry = &unusual;
    }
    dial_entry->hz = hz;
    dial_entry->band = band;
    return dial_entry;
}

bool StationStats::parse_line(std::string_view line, const Bands& bands, LineReader& reader,
                              Parsed& out) {
    // Anything that is not a received decode in a known mode gives false, with `out` perhaps half
    // written; read_slice keeps it only on true.
    const auto time = reader.clock.time_of(line);
    if (!time || *time <= 0) return false;
    decode_log::Fields f;
    if (!decode_log::split(line, f) || f.direction != "Rx") return false;
    const auto dmode = digital_mode_named(f.mode);
    if (!dmode) return false;
    Dial unusual;
    const Dial* dial_entry = dial_of(f.dial, bands, *reader.dials, unusual);
    if (!dial_entry) return false;
    int snr = 0;
    if (!decode_log::to_int(f.snr, snr)) return false;
    out.t = *time;
    out.band = static_cast<std::uint8_t>(dial_entry->band);
    out.mode = static_cast<std::uint8_t>(*dmode);
    out.snr = static_cast<std::int16_t>(std::clamp(snr, -32768, 32767));
    read_sender(*dmode, f.message, dial_entry->hz, *time, out.from);
    if (out.from.kind == LogSender::Kind::sender) out.call_hash = text_hash(out.from.call_view());
    // The distance to a locator (as the tables keep it, Grid) is worked out here, beside the
    // other readers, not where the lines go into the tables one at a time: the day being read
    // keeps its farthest station.
    const std::string_view locator = out.from.locator_view().substr(0, sizeof(Grid::text));
    // RR73 has the shape of a locator but is a sign-off. `out` is reused from line to line, so
    // with path_read false out.path may be an earlier line's; apply tests the flag first.
    out.path_read = !reader.home.empty() && locator.size() >= 4 && locator != "RR73";
    if (out.path_read) {
        // The cache belongs to this reader alone and needs no lock.
        const auto* known = reader.paths.find(locator);
        out.path =
            known ? *known
                  : reader.paths.insert(locator, path_between(reader.home, std::string(locator)));
    }
    return true;
}

void StationStats::parse_block(std::string_view lines, std::vector<LineReader>& readers) const {
    // Slices of whole lines, one a thread; a small block is read on this thread alone.
    const std::size_t count =
        std::clamp<std::size_t>(lines.size() / (slice_bytes / 4), 1, readers.size());
    // There is one slice for each 256 KiB, from one up to the number of readers: 600 KiB makes
    // two. Slice i goes to readers[i], which keeps the log's order.
    std::vector<std::string_view> slices;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t stop = i + 1 == count ? lines.size() : (lines.size() * (i + 1)) / count;
        if (stop < lines.size()) {
            // Moves an even cut to the end of its line. The search starts one byte back, so a cut
            // already just after a line feed stays where it is.
            const std::size_t nl = lines.find('\n', stop > 0 ? stop - 1 : 0);
            stop = nl == std::string_view::npos ? lines.size() : nl + 1;
        }
        // A very long line can take up the next share as well, which then yields no slice.
        if (stop > at) slices.push_back(lines.substr(at, stop - at));
        at = stop;
    }
    // Readers that get no slice are emptied too; otherwise apply_block would enter their lines
    // from an earlier block again.
    for (auto& reader : readers) reader.lines.clear();
    std::vector<char> left(slices.size(), 1);
    if (background.load()) read_aside(slices, readers, left);
    // What is left is read at the caller's priority, the first of it on this thread.
    std::vector<std::thread> helpers;
    // The index of the slice this thread reads itself; slices.size() means none was left over.
    std::size_t here = slices.size();
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (!left[i]) continue;
        if (here == slices.size()) {
            here = i;
            continue;
        }
        // i is captured by value because the loop moves on. Each helper writes to its own reader,
        // so they need no lock among themselves.
        helpers.emplace_back([&, i] {
            platform::name_this_thread("stats-read");
            read_slice(slices[i], bands, readers[i], [] { return false; });
        });
    }
    if (here < slices.size()) read_slice(slices[here], bands, readers[here], [] { return false; });
    for (auto& t : helpers) t.join();
}

// Parses in pieces of about 64 KiB so that `stop` is asked in between. False means the reader
// holds only part of the slice's lines.
bool StationStats::read_slice(std::string_view slice, const Bands& bands, LineReader& reader,
                              const std::function<bool()>& stop) {
    constexpr std::size_t piece = 65536;
    Parsed parsed;
    for (std::size_t at = 0; at < slice.size();) {
        if (stop()) return false;
        std::size_t end = std::min(at + piece, slice.size());
        // Extends the piece to a line feed; searching from its last byte lets a piece that already
        // ends on one stay as it is. With none left it runs to the end of the slice.
        if (end < slice.size()) end = std::min(slice.find('\n', end - 1), slice.size() - 1) + 1;
        decode_log::for_each_line(slice.substr(at, end - at), [&](std::string_view line) {
            if (parse_line(line, bands, reader, parsed)) reader.lines.push_back(parsed);
        });
        at = end;
    }
    return true;
}

// Holds its own copies of the text and bands and is shared by pointer, so the detached thread can
// outlast the call that started it. The state leaves `reading` once, and whoever changes it
// decides who gets the lines.
struct StationStats::Aside {
    std::string text;
    Bands bands;
    LineReader reader;
    enum State { reading, read, given_up };
    std::atomic<int> state{reading};
};

// Reads the slices on low-priority threads and waits until all are done or background reading is
// switched off. Finished slices are marked 0 in `left`; parse_block reads the others itself.
void StationStats::read_aside(const std::vector<std::string_view>& slices,
                              std::vector<LineReader>& readers, std::vector<char>& left) const {
    std::vector<std::shared_ptr<Aside>> asides;
    std::vector<std::size_t> room;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Noted before the vector is moved away, so that its replacement can be given the same
        // room.
        room.push_back(readers[i].lines.capacity());
        auto aside = std::make_shared<Aside>();
        // The reader's own room, lent: a read in the background allocates nothing a block.
        aside->text = std::move(readers[i].text);
        // A copy, since the thread may still be reading after the caller's block has been reused.
        aside->text.assign(slices[i]);
        aside->reader.lines = std::move(readers[i].lines);
        aside->bands = bands;
        aside->reader.home = readers[i].home;
        asides.push_back(aside);
        // Never joined: it may get no processor for long, and nobody waits for it once the
        // slice is read again elsewhere.
        std::thread([aside, wake = wake, lower = lower] {
            platform::name_this_thread("stats-read");
            lower();
            const bool whole = read_slice(aside->text, aside->bands, aside->reader, [&] {
                return aside->state.load(std::memory_order_relaxed) == Aside::given_up;
            });
            int reading = Aside::reading;
            // Succeeds only if the caller has not given up first, so lines are handed over whole
            // or not at all.
            if (whole && aside->state.compare_exchange_strong(reading, Aside::read)) {
                // The empty locked step matters: without it the change and the notice could fall
                // between the waiter's test and its sleep, and the waiter would miss both.
                std::lock_guard lock(wake->mutex);
            }
            wake->cv.notify_all();
        }).detach();
    }
    std::unique_lock lock(wake->mutex);
    wake->cv.wait(lock, [&] {
        return !background.load() || std::all_of(asides.begin(), asides.end(), [](const auto& a) {
            return a->state.load() != Aside::reading;
        });
    });
    lock.unlock();
    for (std::size_t i = 0; i < asides.size(); ++i) {
        Aside& aside = *asides[i];
        int reading = Aside::reading;
        // The counterpart of the thread's exchange. If it fails, the thread was done first and its
        // lines are complete.
        if (aside.state.compare_exchange_strong(reading, Aside::given_up)) {
            // Its room stays with the thread until it sees that: the slice's lines go anew.
            readers[i].lines.reserve(room[i]);
            continue;
        }
        // Takes the lent buffers back along with the lines, ready for the next block.
        readers[i].lines = std::move(aside.reader.lines);
        readers[i].text = std::move(aside.text);
        left[i] = 0;
    }
}

// Changed under the mutex that read_aside waits with, so the change cannot slip past it. Switching
// off ends that wait, and unfinished slices are read again at the caller's priority.
void StationStats::read_in_background(bool on) {
    {
        std::lock_guard lock(wake->mutex);
        background = on;
    }
    wake->cv.notify_all();
}

// read_aside copies this function without a lock, so it has to be set while no refresh is running.
void StationStats::lower_with(std::function<void()> how) {
    lower = std::move(how);
}

// Enters one block under a single hold of the mutex, after letting the queries already waiting go
// first.
void StationStats::apply_block(const std::vector<LineReader>& readers) {
    while (waiting.load() > 0) std::this_thread::yield();
    std::lock_guard lock(mutex);
    // The call of a line some lines ahead is on its way from memory while this one is taken,
    // and the record of a call a few lines ahead, once its number is there.
    constexpr std::size_t ahead = 8, nearer = 4;
    for (const LineReader& reader : readers) {
        const std::vector<Parsed>& lines = reader.lines;
        // The grid may have changed since the lines were parsed; their paths are used only if they
        // were measured from the present one.
        read_paths = reader.home == grid;
        for (std::size_t at = 0; at < lines.size(); ++at) {
            if (at + ahead < lines.size()) call_numbers.prefetch(lines[at + ahead].call_hash);
            if (at + nearer < lines.size()) {
                const Parsed& soon = lines[at + nearer];
                if (soon.from.kind == LogSender::Kind::sender)
                    if (const std::uint32_t* n =
                            call_numbers.find(soon.from.call_view(), soon.call_hash))
                        __builtin_prefetch(&heard[*n]);
            }
            apply(lines[at]);
        }
    }
}

// Enters one decode; the mutex must be held. Times are compared instead of taken as rising, so a
// line out of order does not spoil a first or last time.
void StationStats::apply(const Parsed& p) {
    const double t = p.t;
    const std::uint64_t band = p.band;
    const int snr = p.snr;
    const auto mode_index = static_cast<std::size_t>(p.mode);
    const auto dmode = static_cast<DigitalMode>(p.mode);

    ++line_count;
    if (earliest == 0 || t < earliest) earliest = t;
    const auto m = static_cast<std::int64_t>(std::floor(t / 60));
    // Neighbouring lines mostly share a minute, so the pointer saves a map lookup for each. prune
    // and reset drop it before it can dangle.
    if (m != cached_minute || !cached_entry) {
        cached_minute = m;
        cached_entry = &minutes[m];
    }
    Minute& minute = *cached_entry;
    ++minute.total;
    if (minute.by_band.empty()) minute.by_band.assign(bands.size(), 0);
    ++minute.by_band[band];
    ++minute.by_mode[mode_index];

    const auto d = static_cast<std::int64_t>(std::floor(t / 86400));
    // A newer day empties today's figures. A line from an earlier day still counts in its minute
    // but leaves today alone.
    if (d > day) start_day(d);
    if (d == day) {
        Today& td = today[band];
        if (!td.first || t < *td.first) td.first = t;
        if (!td.last || t > *td.last) td.last = t;
        if (snr >= -40 && snr <= 99) {
            // Bins run from 0 to 80: -15 dB goes to 25, and anything from 40 dB up to 80. best_snr
            // keeps the uncut value.
            ++td.snr_bins[static_cast<std::size_t>(std::min(snr, 40) + 40)];
            ++td.snr_count;
            td.best_snr = std::max(td.best_snr, snr);
        }
    }
    // A line without a sender ends here, having counted only for its minute, band, mode and day.
    if (p.from.kind != LogSender::Kind::sender) return;
    const std::uint32_t call = call_number(p.from.call_view(), p.call_hash);
    const Grid located = Grid::of(p.from.locator_view());

    // Each mode's period, asked once.
    static const auto periods = [] {
        std::array<double, 7> known{};
        for (std::size_t m = 0; m < known.size(); ++m)
            known[m] = period_seconds(static_cast<DigitalMode>(m));
        return known;
    }();
    record_peak(band, mode_index,
                mode_index < periods.size() ? periods[mode_index] : period_seconds(dmode), t, call);
    Call& c = heard[call];
    // last == 0 marks an entry that is new or was emptied by prune, so calls_heard counts the
    // stations in use, not the length of the vector.
    if (c.last == 0) ++calls_heard;
    if (c.first == 0 || t < c.first) c.first = t;
    c.last = std::max(c.last, t);
    if (d == day) {
        // The count restarts when the call is first heard on a new day, so start_day need not go
        // through all calls.
        if (c.day == d) {
            ++c.day_count;
        } else {
            c.day = d;
            c.day_count = 1;
        }
    }
    const std::string_view locator = located.view();
    if (locator.size() < 4 || locator == "RR73") return;
    // A locator counts only when the call's previous one was the same, which keeps a single
    // misread grid off the map. FN42, FN42 counts at the second; FN42, JO22, FN42 does not count
    // at all.
    if (!(located == c.locator)) {
        c.locator = located;
        return;
    }
    const std::size_t square = square_index(locator);
    if (square < square_count) squares[square] = std::max(squares[square], t);
    // A day and five minutes back from the refresh, the same bound by which prune drops spots.
    if (t >= refresh_time - 86400 - 300) {
        if (auto centre = grid_centre(locator)) {
            std::uint32_t& at = spot_index[call];
            // The map has its own shorter list of calls, numbered as they first get a spot.
            if (at == no_call) {
                at = static_cast<std::uint32_t>(spot_calls.size());
                spot_calls.emplace_back(call_names[call]);
            }
            MapSpot spot;
            spot.time = t;
            spot.lat = static_cast<float>(centre->first);
            spot.lon = static_cast<float>(centre->second);
            spot.call = at;
            spot.snr = static_cast<std::int16_t>(std::clamp(snr, -999, 999));
            spot.band = static_cast<std::uint8_t>(band);
            spots.push_back(spot);
        }
    }
    if (d == day && !grid.empty()) {
        // Uses the path the reader worked out if it starts from the present grid, else path_to
        // finds it here under the mutex.
        if (const auto& to = p.path_read && read_paths ? p.path : path_to(located)) {
            Today& td = today[band];
            // Strictly greater, so the first of two equally far stations stays.
            if (to->first > td.far_km) {
                td.far_km = to->first;
                td.far_bearing = to->second;
                td.far_call = std::string(call_names[call]);
                td.far_grid = std::string(locator);
            }
        }
    }
}

// Gathers senders by slot for one hour of a band and mode, and has collapse_hour reduce that hour
// when a later one begins. Lines older than the open hour are left out. With a 15 s period, t =
// 100 falls in slot 6.
void StationStats::record_peak(std::uint64_t band, std::size_t mode_index, double period, double t,
                               std::uint32_t sender) {
    if (!(period > 0) || !std::isfinite(t) || sender == no_call) return;
    const auto h = static_cast<std::int64_t>(std::floor(t / 3600));
    // Each band and mode's stream is looked up once; map nodes stay where they are.
    if (cached_streams.size() < bands.size()) cached_streams.resize(bands.size(), {});
    PeakStream* slot_of = band < cached_streams.size() ? cached_streams[band][mode_index] : nullptr;
    if (!slot_of) {
        slot_of = &streams[key_of(band, mode_index)];
        if (band < cached_streams.size()) cached_streams[band][mode_index] = slot_of;
    }
    PeakStream& stream = *slot_of;
    if (stream.hour < h) {
        // A negative hour means the stream has not started, so there is nothing to reduce.
        if (stream.hour >= 0) collapse_hour(key_of(band, mode_index), stream, period);
        stream.hour = h;
        stream.slots.clear();
    }
    if (stream.hour == h)
        stream.slots.push_back({static_cast<std::int64_t>(std::floor(t / period)), sender});
}

StationStats::Key StationStats::key_of(std::uint64_t band, std::size_t mode_index) {
    return {band, digital_mode_name(static_cast<DigitalMode>(mode_index))};
}

// Finds the hour's busiest slot and enters it twice: in the ring of recent hours, and in the day's
// peak if it beats that. The earliest of equal slots wins.
void StationStats::collapse_hour(const Key& key, PeakStream& stream, double period) {
    if (stream.slots.empty() || stream.hour < 0) return;
    std::uint32_t peak = 0;
    std::int64_t slot = 0;
    for (const auto& [number, count] : slot_counts(stream.slots))
        if (count > peak) {
            peak = count;
            slot = number;
        }
    // The ring has 25 places, enough for 25 hours in a row. The hour is stored beside the peak
    // because hours 3 and 28 share a place.
    stream.ring[static_cast<std::size_t>(stream.hour % 25)] = {stream.hour, peak};
    DayPeak& best = day_peaks[key][stream.hour / 24];
    if (best.count < peak) {
        best.count = peak;
        // Slot number times period is the slot's start: slot 6 at 15 s began at second 90.
        best.at = static_cast<double>(slot) * period;
    }
}

void StationStats::start_day(std::int64_t d) {
    day = d;
    today.assign(bands.size(), Today{});
}

// Renumbers the calls once emptied entries have piled up. All that holds a call number has to be
// rewritten here: the slots of the open hours, and the vectors and table replaced at the end.
void StationStats::compact_calls() {
    const std::size_t dead = heard.size() - calls_heard;
    // Waits for at least 4096 emptied entries, and as many as are in use: with 4500 empty and 5500
    // in use nothing happens yet.
    if (dead < 4096 || dead < calls_heard) return;
    std::vector<std::uint32_t> renumber(heard.size(), no_call);
    Texts texts;
    std::vector<std::string_view> names;
    std::vector<Call> records;
    std::vector<std::uint32_t> index;
    TextTable<std::uint32_t, 32> numbers;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i].last == 0) continue;
        renumber[i] = static_cast<std::uint32_t>(names.size());
        // Names are copied into the new store, as their old characters go when call_texts is
        // replaced.
        names.push_back(texts.keep(call_names[i]));
        records.push_back(heard[i]);
        index.push_back(spot_index[i]);
        numbers.insert(names.back(), renumber[i]);
    }
    for (auto& [key, stream] : streams) {
        // Slots of dropped calls go first; the next line would otherwise store no_call as if it
        // were a sender.
        std::erase_if(stream.slots,
                      [&](const auto& entry) { return renumber[entry.second] == no_call; });
        for (auto& entry : stream.slots) entry.second = renumber[entry.second];
    }
    // Countries are kept by the old numbers: found again as they are asked for.
    call_country.clear();
    // Moving the store hands over its blocks without moving the characters, so the new names still
    // point to them.
    call_texts = std::move(texts);
    call_names = std::move(names);
    heard = std::move(records);
    spot_index = std::move(index);
    call_numbers = std::move(numbers);
}

// Drops what is older than its table needs, at most once in ten minutes, with the mutex held.
void StationStats::prune(double now) {
    if (now - last_prune < 600) return;
    last_prune = now;
    const double cutoff = now - week_seconds;
    const auto first_minute = static_cast<std::int64_t>(std::floor(cutoff / 60));
    // The cached minute may be among those erased next.
    cached_entry = nullptr;
    cached_minute = -1;
    minutes.erase(minutes.begin(), minutes.lower_bound(first_minute));
    const auto first_day = static_cast<std::int64_t>(std::floor(cutoff / 86400));
    // The day in which the cutoff falls is kept whole.
    for (auto& [key, days] : day_peaks) days.erase(days.begin(), days.lower_bound(first_day));
    for (auto& c : heard)
        if (c.last != 0 && c.last < cutoff) {
            // Emptied in place, since removing it would shift the numbers of the calls after it;
            // compact_calls closes the gaps later.
            c = Call{};
            --calls_heard;
        }
    for (double& square : squares)
        if (square < cutoff) square = 0;
    compact_calls();
    std::erase_if(spots, [&](const MapSpot& s) { return s.time < now - 86400 - 300; });
    // The call table anew, in order of first use by the spots left.
    std::vector<std::uint32_t> moved(spot_calls.size(), no_call);
    std::vector<std::string> calls;
    for (MapSpot& s : spots) {
        std::uint32_t& to = moved[s.call];
        if (to == no_call) {
            to = static_cast<std::uint32_t>(calls.size());
            // The name is moved out at its first use. Later spots of the same call find `to`
            // already set and do not touch the emptied string.
            calls.push_back(std::move(spot_calls[s.call]));
        }
        s.call = to;
    }
    // A call with no spots left gets no_call here, and so a new place in the list when it is next
    // put on the map.
    for (std::uint32_t& at : spot_index)
        if (at != no_call) at = moved[at];
    spot_calls = std::move(calls);
}

// 0 when no read is under way as well as at its start. For a read from 1000 to 5000, position 2000
// gives 0.25.
double StationStats::read_fraction() const {
    if (!reading || read_start >= read_end) return 0;
    return std::clamp(double(position - read_start) / double(read_end - read_start), 0.0, 1.0);
}

}  // namespace stats
