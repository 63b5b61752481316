#include "engine/live/audio_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "engine/decode/pcm16_wav.hpp"
#include "engine/live/wave_out.hpp"
#include "platform/local_socket.hpp"
#include "platform/owned_file.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
    std::string whole = line + "\n";
    std::cerr << whole << std::flush;
}

bool has_parent_step(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- WAV file ----

WavFile::WavFile(const std::string& path, int rate, bool exclusive) : rate_(rate) {
    const std::string refusal = "Cannot open WAV output: " + path;
    if (path.empty()) throw std::runtime_error(refusal);
    if (exclusive && has_parent_step(path)) throw std::runtime_error(refusal + ": the path may not contain \"..\"");
    fd_ = platform::open_owned(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd_ < 0) throw std::runtime_error(refusal + ": " + platform::open_owned_error(errno));
    try {
        header();
    } catch (...) {
        ::close(fd_);
        throw std::runtime_error(refusal + ": cannot write its header");
    }
}

WavFile::~WavFile() {
    if (!finished_) {
        try {
            header();
        } catch (...) {
        }
    }
    ::close(fd_);
}

void WavFile::header() {
    const std::string h = wav::pcm16_header(data_ / 2, static_cast<std::uint32_t>(rate_));
    if (::pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
        throw std::runtime_error("Failed to write WAV header");
}

void WavFile::write(const float* samples, std::size_t count) {
    if (count == 0) return;
    const std::uint64_t room = ((1ULL << 32) - 37 - data_) / 2;
    if (count > room) throw std::runtime_error("WAV reached its 4 GiB size limit");
    std::string bytes;
    bytes.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Clamped, so a sample beyond full scale never wraps around.
        long v = std::lrintf(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        wav::append_sample(bytes, static_cast<std::int16_t>(v));
    }
    if (::lseek(fd_, 44 + static_cast<off_t>(data_), SEEK_SET) < 0 || !write_all(fd_, bytes.data(), bytes.size()))
        throw std::runtime_error("Failed writing WAV audio");
    data_ += static_cast<std::uint32_t>(bytes.size());
}

void WavFile::finish() {
    if (finished_) return;
    try {
        header();
    } catch (...) {
        throw std::runtime_error("Failed finalizing WAV audio");
    }
    finished_ = true;
}

// ---- Socket delivery ----

// Every socket output of the process is served by this one thread: a burst of new
// listener channels then starts no thread each. Sends never block, so one slow listener
// only waits for room on its own socket.
class SocketDelivery {
public:
    static SocketDelivery& one() {
        static SocketDelivery* const delivery = new SocketDelivery;  // its thread outlives static destruction
        return *delivery;
    }
    void add(Output* output) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            outputs_.push_back(output);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake();
    }
    // Once this returns, the thread no longer touches `output`.
    void remove(Output* output) {
        std::lock_guard<std::mutex> guard(lock_);
        std::erase(outputs_, output);
    }
    // A piece is ready at the next `wake_offered`.
    void offered() { offered_.store(true, std::memory_order_relaxed); }
    void wake_offered() {
        if (offered_.exchange(false)) wake();
    }
    void wake() {
        if (!woken_.exchange(true)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(event_, &one, sizeof one);
        }
    }

private:
    SocketDelivery() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (event_ < 0) throw std::runtime_error("Cannot start audio socket delivery");
    }
    void run() {
        platform::name_this_thread("audio:sockets");  // counted with the other audio threads
        std::vector<pollfd> waits;
        for (;;) {
            waits.assign(1, pollfd{event_, POLLIN, 0});
            auto now = Clock::now();
            // A part-filled piece still goes out within 40 ms, as it did when each output
            // waited for its own.
            auto next = now + std::chrono::milliseconds(40);
            woken_.store(false);
            bool idle;
            {
                std::lock_guard<std::mutex> guard(lock_);
                idle = outputs_.empty();
                for (Output* output : outputs_)
                    if (int fd = output->deliver(now, next); fd >= 0) waits.push_back(pollfd{fd, POLLOUT, 0});
            }
            // A listener that is behind is looked at again soon even without room, as a
            // flush or a stop must still be seen.
            if (waits.size() > 1) next = std::min(next, now + std::chrono::milliseconds(20));
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            ::poll(waits.data(), waits.size(), idle ? -1 : static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
            std::uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(event_, &drained, sizeof drained);
        }
    }
    const int event_;
    std::atomic<bool> woken_{false};
    std::atomic<bool> offered_{false};
    std::mutex lock_;
    std::vector<Output*> outputs_;
    std::thread thread_;
};

// ---- Output ----

Output::Output(AudioChannel channel) : channel_(std::move(channel)) {
    bound_ = static_cast<std::uint64_t>(channel_.audio_rate / 2);
    piece_ = static_cast<std::uint64_t>(channel_.audio_rate / 25);
    if (channel_.socket.empty() && !channel_.wav.empty())
        wav_ = std::make_unique<WavFile>(channel_.wav, channel_.audio_rate, true);
    delivered_generation_ = generation_.load();
    if (!channel_.socket.empty()) {
        SocketDelivery::one().add(this);
    } else {
        thread_ = std::thread([this] {
            platform::name_this_thread(("audio:" + channel_.id).substr(0, 15));
            run_file_or_device();
        });
    }
}

Output::~Output() {
    stop_.exchange(true);
    if (!channel_.socket.empty()) {
        SocketDelivery::one().remove(this);
        disconnect();
    }
    if (thread_.joinable()) thread_.join();
    if (auto n = dropped_.load(); n > 0) {
        std::ostringstream line;
        line << "Audio " << channel_.id << ": dropped " << n << " output samples (audio delivery fell behind)";
        say(line.str());
    }
}

void Output::offer(std::vector<float>&& block, bool later) {
    const std::uint64_t n = block.size();
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        dropped_ += n;
        return;
    }
    while (!queue_.empty() && queued_ + n > bound_) {
        dropped_ += queue_.front().size();
        queued_ -= queue_.front().size();
        queue_.pop_front();
    }
    if (n > bound_) {
        dropped_ += n - bound_;
        block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n - bound_));
    }
    queued_ += block.size();
    queue_.push_back(std::move(block));
    const bool piece = queued_ + carry_ >= piece_;
    guard.unlock();
    if (!piece) return;
    if (later && !channel_.socket.empty()) SocketDelivery::one().offered();
    else wake();
}

void Output::deliver_offered() { SocketDelivery::one().wake_offered(); }

void Output::wake() {
    if (!channel_.socket.empty()) SocketDelivery::one().wake();
}

void Output::flush() {
    generation_.fetch_add(1);
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (guard.owns_lock()) {
        queue_.clear();
        queued_ = 0;
    }
    if (guard.owns_lock()) guard.unlock();
    wake();
}

// The common step of every pass: a new generation flushes, then an exhausted local block
// is refilled from the queue. True when the local block has unsent samples.
bool Output::take(std::vector<float>& local, std::size_t& sent, int& generation, bool whole_queue) {
    const int now = generation_.load();
    if (now != generation) {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clear();
        queued_ = 0;
        carry_ = 0;
        local.clear();
        sent = 0;
        generation = now;
    }
    if (sent >= local.size()) {
        local.clear();
        sent = 0;
        std::lock_guard<std::mutex> guard(lock_);
        if (!queue_.empty()) {
            local = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= local.size();
        }
        for (; whole_queue && !queue_.empty(); queue_.pop_front()) {
            local.insert(local.end(), queue_.front().begin(), queue_.front().end());
            queued_ -= queue_.front().size();
        }
        if (piece_ > 0) carry_ = (carry_ + local.size()) % piece_;
    }
    return sent < local.size();
}

void Output::disconnect() {
    if (fd_ >= 0) platform::os::close_socket(fd_);
    fd_ = -1;
}

int Output::deliver(Clock::time_point now, Clock::time_point& next) {
    if (stop_.load()) return -1;
    const std::string& path = channel_.socket;
    if (fd_ < 0) {
        // Between connections the queue fills to its bound; the local block is kept.
        if (generation_.load() != delivered_generation_) take(local_, sent_, delivered_generation_);
        if (now < retry_) {
            next = std::min(next, retry_);
            return -1;
        }
        fd_ = platform::os::connect_local_nonblocking(path);
        retry_ = now + std::chrono::seconds(1);
        if (fd_ < 0) {
            if (!waiting_said_) say("Audio " + channel_.id + ": waiting for socket " + path);
            waiting_said_ = true;
            next = std::min(next, retry_);
            return -1;
        }
        // Only a listener of this account gets the audio, as on the control socket.
        if (platform::os::peer_account(fd_) != platform::os::own_account()) {
            disconnect();
            if (!refused_said_) say("Audio " + channel_.id + ": refused socket " + path + ": its listener runs as another account");
            refused_said_ = true;
            next = std::min(next, retry_);
            return -1;
        }
        refused_said_ = false;
        say("Audio " + channel_.id + ": ready; socket=" + path);
        waiting_said_ = false;
        // A new connection starts at a sample boundary.
        if (partial_ > 0) {
            ++sent_;
            partial_ = 0;
        }
    }
    // Audio goes out a whole piece (the listener's 40 ms) at a time, or what is queued once
    // 40 ms have passed without one: one wake-up in the listener per piece, not per frame.
    if (sent_ >= local_.size()) {
        bool ready;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ready = queued_ + carry_ >= piece_ || generation_.load() != delivered_generation_;
        }
        if (!ready && now < partial_due_) {
            next = std::min(next, partial_due_);
            return -1;
        }
    }
    const std::size_t piece = static_cast<std::size_t>(channel_.audio_rate / 25) * sizeof(float);
    while (take(local_, sent_, delivered_generation_, true)) {
        while (sent_ < local_.size()) {
            const char* bytes = reinterpret_cast<const char*>(local_.data() + sent_) + partial_;
            const std::size_t left = (local_.size() - sent_) * sizeof(float) - partial_;
            const long n = platform::os::send_no_signal(fd_, bytes, std::min(left, piece));
            if (n < 1) {
                // The listener is behind: its socket takes nothing now.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return fd_;
                // The rest of the block is dropped; the next connection starts with the next block.
                disconnect();
                local_.clear();
                sent_ = 0;
                partial_ = 0;
                next = std::min(next, retry_);
                return -1;
            }
            const std::size_t total = partial_ + static_cast<std::size_t>(n);
            sent_ += total / sizeof(float);
            partial_ = total % sizeof(float);
        }
    }
    partial_due_ = now + std::chrono::milliseconds(40);
    return -1;
}

void Output::run_file_or_device() {
    int generation = generation_.load();
    std::vector<float> local;
    std::size_t sent = 0;
    if (wav_) {
        while (!stop_.load()) {
            if (take(local, sent, generation)) {
                try {
                    wav_->write(local.data() + sent, local.size() - sent);
                } catch (const std::exception& e) {
                    say("Audio " + channel_.id + ": " + e.what());
                    break;
                }
                sent = local.size();
            }
            sleep_ms(2);
        }
        try {
            wav_->finish();
        } catch (const std::exception& e) {
            say("Audio " + channel_.id + ": " + e.what());
        }
        wav_.reset();
        return;
    }
    const bool system_default = channel_.sink.empty() || channel_.sink == "@DEFAULT_SINK@";
    std::unique_ptr<WaveOut> device;
    auto retry = Clock::now();
    while (!stop_.load()) {
        if (!device) {
            if (generation_.load() != generation) take(local, sent, generation);
            if (Clock::now() < retry) {
                sleep_ms(5);
                continue;
            }
            try {
                device = std::make_unique<WaveOut>(channel_.audio_rate, system_default ? std::string() : channel_.sink);
                say("Audio " + channel_.id + ": ready; output=" + (system_default ? "system default" : channel_.sink));
            } catch (const std::exception& e) {
                say("Audio " + channel_.id + ": " + e.what() + "; retrying");
                retry = Clock::now() + std::chrono::seconds(5);
                continue;
            }
        }
        if (take(local, sent, generation)) {
            try {
                sent += device->offer(local.data() + sent, local.size() - sent);
            } catch (const std::exception& e) {
                say("Audio " + channel_.id + ": " + e.what());
                device.reset();
                local.clear();
                sent = 0;
                retry = Clock::now() + std::chrono::seconds(5);
                continue;
            }
        }
        sleep_ms(2);
    }
}

// ---- AudioDSP ----

AudioDSP::AudioDSP(AudioChannel channel, double rate, double centre, std::shared_ptr<Output> output,
                   std::shared_ptr<SpectrumRows> engine, bool attach)
    : dsp_(channel, rate, centre, std::move(engine), attach), output_(std::move(output)) {
    if (!output_ && channel.enabled) output_ = std::make_shared<Output>(std::move(channel));
}

AudioDSP::~AudioDSP() { output_.reset(); }

AudioChannel AudioDSP::channel() const {
    AudioChannel c = dsp_.channel();
    c.gain = dsp_.gain();
    return c;
}

void AudioDSP::process(const SpectrumFrame& frame, bool later) {
    if (disabled_.load() || !output_) return;
    try {
        dsp_.extract(frame, block_);
        if (block_.empty()) return;
        output_->offer(std::vector<float>(block_), later);
    } catch (const std::exception& e) {
        disabled_.store(true);
        say("Audio " + dsp_.channel().id + ": disabled: " + e.what());
    }
}

void AudioDSP::reset() {
    dsp_.reset();
    if (output_) output_->flush();
}

}  // namespace live
