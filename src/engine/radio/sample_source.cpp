#include "engine/radio/sample_source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/core/options.hpp"
#include "engine/core/pcm16_iq.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"

RadioSource::RadioSource(Radio& radio, SampleQueue& queue, const Options& options, bool batch)
    : radio_(radio), queue_(queue), options_(options), batch_(batch) {}

void RadioSource::start() {
    queue_.configure(radio_.sample_rate(), options_.buffer_seconds);
    radio_.start(queue_);
    queue_.batch = batch_;
    start_ = Clock::now();
    watch_ = DeliveryWatch();
}

bool RadioSource::next(std::vector<IQBlock>& blocks) { return watch_.pop(queue_, blocks); }

double RadioSource::take_paused() { return watch_.take_paused(); }

bool RadioSource::ended() const {
    return options_.duration > 0 && std::chrono::duration<double>(Clock::now() - start_).count() >= options_.duration;
}

void RadioSource::stop() {
    radio_.stop();
    queue_.close();
}

void RadioSource::discard() { queue_.discard(); }

double RadioSource::backlog_seconds() const { return queue_.backlog_seconds(); }
double RadioSource::capacity_seconds() const { return queue_.capacity_seconds(); }
std::uint64_t RadioSource::dropped() const { return queue_.dropped(); }

namespace {

// Small enough that a read is still in the cache when its blocks are converted.
constexpr std::size_t blocks_a_read = 4;

// A file cut short by another program while it is mapped faults (SIGBUS) where its pages
// went. A fault inside a mapped part turns that part into zeros, marks it, and the run
// ends with the read's sentence instead of the bus error; any other fault is left to the
// handler that was there before.
struct MappedPart {
    std::atomic<std::uintptr_t> from{0}, to{0};
    std::atomic<bool> cut{false};
};
constexpr int part_slots = 16;
MappedPart mapped_parts[part_slots];
struct sigaction earlier_bus_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (MappedPart& part : mapped_parts) {
        const std::uintptr_t from = part.from.load(), to = part.to.load();
        if (from == 0 || at < from || at >= to) continue;
        void* again = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                             -1, 0);
        if (again == MAP_FAILED) break;
        part.cut.store(true);
        return;  // the read is made again, now of zeros
    }
    if (earlier_bus_action.sa_flags & SA_SIGINFO) {
        earlier_bus_action.sa_sigaction(signal, info, context);
    } else if (earlier_bus_action.sa_handler != SIG_DFL && earlier_bus_action.sa_handler != SIG_IGN) {
        earlier_bus_action.sa_handler(signal);
    } else {
        ::signal(SIGBUS, SIG_DFL);  // ends the process as it would have
        ::raise(SIGBUS);
    }
}

// The slot of a fresh part; -1 when every slot is taken (the part is then unguarded).
int guard_part(void* at, std::size_t bytes) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &earlier_bus_action);
    });
    const auto from = reinterpret_cast<std::uintptr_t>(at);
    for (int i = 0; i < part_slots; ++i) {
        std::uintptr_t free_slot = 0;
        if (mapped_parts[i].from.compare_exchange_strong(free_slot, from)) {
            mapped_parts[i].cut.store(false);
            mapped_parts[i].to.store(from + bytes);
            return i;
        }
    }
    return -1;
}

void release_part(int slot) {
    if (slot < 0) return;
    mapped_parts[slot].to.store(0);
    mapped_parts[slot].from.store(0);
}

}  // namespace

ReplaySource::ReplaySource(Recording recording) : recording_(std::move(recording)) {}

ReplaySource::~ReplaySource() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
}

void ReplaySource::start() {
    origin_ = recording_.origin ? recording_.origin() : 0;
    limit_ = recording_.duration > 0 ? static_cast<std::uint64_t>(recording_.duration * recording_.rate)
                                     : std::numeric_limits<std::uint64_t>::max();
    fd_ = ::open(recording_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("Cannot open IQ input");
    struct stat info {};
    mapped_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    if (!mapped_) raw_.resize(2 * recording_.block_pairs * blocks_a_read);
}

void ReplaySource::unmap() {
    if (window_ && part_slot_ >= 0 && mapped_parts[part_slot_].cut.load()) cut_ = true;
    release_part(std::exchange(part_slot_, -1));
    if (window_) ::munmap(window_, window_bytes_);
    window_ = nullptr;
    window_bytes_ = 0;
}

// Up to `bytes` of a pipe into raw_, fewer only at its end.
std::size_t ReplaySource::read_up_to(std::size_t bytes) {
    auto* to = reinterpret_cast<char*>(raw_.data());
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(fd_, to + got, bytes - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(recording_.read_failed);
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void ReplaySource::refill() {
    // Whole blocks: only the recording's end comes inside one.
    const std::uint64_t block = recording_.block_pairs;
    const std::uint64_t room =
        mapped_ ? std::max<std::uint64_t>(1, recording_.map_bytes / 4 / block) * block : raw_.size() / 2;
    const std::uint64_t want = std::min<std::uint64_t>(room, limit_ - pairs_);
    std::uint64_t got = 0;
    if (mapped_) {
        unmap();
        // The size as it is now: a part mapped past the file's end would fault when read.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw std::runtime_error(recording_.read_failed);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        got = std::min<std::uint64_t>(want * 4, size > offset_ ? size - offset_ : 0);
        if (got >= 4) {
            static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
            const std::uint64_t from = offset_ / page * page;
            const std::size_t bytes = static_cast<std::size_t>(offset_ - from + got / 4 * 4);
            void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, static_cast<off_t>(from));
            if (at == MAP_FAILED) throw std::runtime_error(recording_.read_failed);
            window_ = at;
            window_bytes_ = bytes;
            part_slot_ = guard_part(at, bytes);
            held_data_ = reinterpret_cast<const std::int16_t*>(static_cast<const char*>(at) + (offset_ - from));
        }
    } else {
        got = read_up_to(static_cast<std::size_t>(want * 4));
        held_data_ = raw_.data();
    }
    held_ = static_cast<std::size_t>(got / 4);
    offset_ += got / 4 * 4;
    taken_ = 0;
    torn_ = got % 4 != 0;
    file_end_ = got < want * 4;
}

bool ReplaySource::next(std::vector<IQBlock>& blocks) {
    if (taken_ == held_ && !file_end_) refill();
    // The file was cut short under a part: the last block read zeros where it went.
    if (cut_ || (part_slot_ >= 0 && mapped_parts[part_slot_].cut.load())) {
        cut_ = true;
        throw std::runtime_error(recording_.read_failed);
    }
    const std::uint64_t want = std::min<std::uint64_t>(recording_.block_pairs, limit_ - pairs_);
    std::size_t n = held_ - taken_;
    if (n >= want) {
        n = static_cast<std::size_t>(want);
    } else {
        // The recording ends inside this block.
        if (torn_) throw std::runtime_error(recording_.torn_pair);
        ended_ = true;
        if (n == 0) return false;
    }
    blocks.resize(1);
    IQBlock& block = blocks.front();
    block.time = origin_ + static_cast<double>(pairs_) / recording_.rate;
    if (recording_.pcm_blocks) {
        block.samples.clear();
        block.pcm = held_data_ + 2 * taken_;
        block.pcm_pairs = n;
        pairs_ += n;
        taken_ += n;
        return true;
    }
    block.pcm = nullptr;
    block.pcm_pairs = 0;
    block.samples.resize(n);
    // The recording is little-endian, as is every machine this builds for.
    pcm16_pairs_to_iq(held_data_ + 2 * taken_, n, block.samples.data());
    pairs_ += n;
    taken_ += n;
    return true;
}
