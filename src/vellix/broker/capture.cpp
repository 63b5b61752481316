// The listeners' audio: a few threads, each waiting on the audio sockets of the listeners
// given to it, read what the engines write there, cut it into 40 ms chunks and send them
// encoded. A thread of its own per listener cost a station more to start, when many
// listeners tune at once, than the audio itself.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/local_socket.hpp"
#include "platform/thread.hpp"
#include "vellix/broker/audio.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/link.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

class CaptureThread;

struct AudioStream {
    AudioStream(int listener, int socket, std::string wanted, int sample_rate,
                std::shared_ptr<const std::atomic<bool>> gone_flag)
        : l(listener),
          audio(socket),
          rate(sample_rate),
          chunk(static_cast<std::size_t>(sample_rate / 25)),
          gone(std::move(gone_flag)),
          codec(std::move(wanted)) {}
    const int l;
    const int audio;
    const int rate;
    const std::size_t chunk;
    const std::shared_ptr<const std::atomic<bool>> gone;
    std::uint64_t key = 0;
    CaptureThread* thread = nullptr;

    // Held while the stream is read and by its stop, so that a stop waits for a read.
    std::mutex lock;
    bool stopped = false;
    bool accepting = false;  // the listening socket is watched
    int connection = -1;     // the engine's connection, watched while open
    std::string codec;
    // The chunk being filled, made on the first audio and left unfilled: only what
    // arrives touches it.
    std::unique_ptr<float[]> pending;
    std::size_t filled = 0;  // bytes
    std::uint32_t number = 0;
    Adpcm adpcm;
    void* encoder = nullptr;
};

namespace {

// Tells the socket of a stream's event apart: the listening socket or the connection.
std::uint64_t listening_key(const AudioStream& s) { return s.key * 2; }
std::uint64_t connection_key(const AudioStream& s) { return s.key * 2 + 1; }

std::atomic<std::uint64_t> next_key{1};

}  // namespace

class CaptureThread {
public:
    explicit CaptureThread(Broker& broker)
        : broker_(broker), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        watch(EPOLL_CTL_ADD, wake_, wake_key);
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    ~CaptureThread() {
        stop();
        ::close(wake_);
        ::close(epoll_);
    }

    // Joins the thread once the reads at hand are done.
    void stop() {
        if (!worker_.joinable()) return;
        worker_.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        worker_.join();
    }

    void add(const AudioStreamPtr& s) {
        ++load;
        {
            std::lock_guard hold(lock_);
            streams_[s->key] = s;
        }
        std::lock_guard hold(s->lock);
        s->accepting = watch(EPOLL_CTL_ADD, s->audio, listening_key(*s));
    }

    void remove(AudioStream& s) {
        {
            std::lock_guard hold(s.lock);
            if (s.stopped) return;
            s.stopped = true;
            if (s.accepting) unwatch(s.audio);
            s.accepting = false;
            if (s.connection >= 0) {
                unwatch(s.connection);
                platform::os::close_socket(s.connection);
                s.connection = -1;
            }
            if (s.encoder) broker_.opus.destroy(s.encoder);
            s.encoder = nullptr;
        }
        std::lock_guard hold(lock_);
        streams_.erase(s.key);
        --load;
    }

    std::atomic<int> load{0};

private:
    bool watch(int operation, int socket, std::uint64_t key) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        return ::epoll_ctl(epoll_, operation, socket, &event) == 0;
    }
    void unwatch(int socket) {
        epoll_event event{};
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, &event);
    }

    void run(const std::stop_token& stop) {
        platform::name_this_thread("audio-capture");
        epoll_event events[64];
        while (!stop.stop_requested()) {
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            if (n < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == wake_key) continue;
                AudioStreamPtr s;
                {
                    std::lock_guard hold(lock_);
                    auto it = streams_.find(key / 2);
                    if (it == streams_.end()) continue;
                    s = it->second;
                }
                std::lock_guard hold(s->lock);
                if (s->stopped) continue;
                if (*s->gone) quiet(*s);
                else if (key % 2 == 0 && s->accepting) take_engine(*s);
                else if (key % 2 == 1 && s->connection >= 0) read_engine(*s);
            }
            // The chunks of every stream that was ready go out together.
            broker_.send_frames(batch_);
            batch_.clear();
        }
    }

    // A listener that left reads nothing more; its stop closes what is open.
    void quiet(AudioStream& s) {
        if (s.accepting) unwatch(s.audio);
        s.accepting = false;
        if (s.connection >= 0) unwatch(s.connection);
    }

    // One engine connection at a time: the listening socket rests while it is open.
    void take_engine(AudioStream& s) {
        const int connection = platform::os::accept_socket(s.audio);
        if (connection < 0) return;
        unwatch(s.audio);
        s.accepting = false;
        s.connection = connection;
        if (!watch(EPOLL_CTL_ADD, connection, connection_key(s))) {
            end_engine(s);
            return;
        }
        timing("broker-engine-connected", s.l);
    }

    void end_engine(AudioStream& s) {
        // The engine closes a channel's connection only when it goes: discovery looks now.
        if (!*s.gone) broker_.recheck = true;
        unwatch(s.connection);
        platform::os::close_socket(s.connection);
        s.connection = -1;
        s.filled -= s.filled % 4;  // a sample cut by the engine's going is dropped
        s.accepting = watch(EPOLL_CTL_ADD, s.audio, listening_key(s));
    }

    void read_engine(AudioStream& s) {
        const long got = ::recv(s.connection, buffer_.get(), buffer_size, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) {
            end_engine(s);
            return;
        }
        if (!s.pending) s.pending.reset(new float[s.chunk]);
        char* bytes = reinterpret_cast<char*>(s.pending.get());
        const std::size_t whole = s.chunk * sizeof(float);
        const char* from = buffer_.get();
        std::size_t left = static_cast<std::size_t>(got);
        while (left > 0) {
            const std::size_t take = std::min(left, whole - s.filled);
            std::memcpy(bytes + s.filled, from, take);
            s.filled += take;
            from += take;
            left -= take;
            if (s.filled == whole) {
                send_chunk(s);
                s.filled = 0;
            }
        }
    }

    void send_chunk(AudioStream& s) {
        float* block = s.pending.get();
        level(block, s.chunk);
        std::string payload(4, '\0');
        for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((s.number >> (8 * i)) & 0xff);
        if (s.encoder) {
            const std::int32_t bytes = broker_.opus.encode_float(s.encoder, block, static_cast<int>(s.chunk), packet_,
                                                           sizeof packet_);
            if (bytes > 0) payload.append(reinterpret_cast<const char*>(packet_), static_cast<std::size_t>(bytes));
            batch(data_opus, s.l, payload);
        } else {
            ints_.resize(s.chunk);
            for (std::size_t i = 0; i < s.chunk; ++i) ints_[i] = pcm16(block[i]);
            if (s.codec == "adpcm") batch(data_adpcm, s.l, adpcm_payload(s.number, s.adpcm, ints_));
            else batch(data_pcm16, s.l, pcm16_payload(s.number, ints_));
        }
        if (s.number == 0) timing("broker-first-audio", s.l);
        ++s.number;
    }

    void batch(std::uint8_t kind, int l, std::string_view payload) {
        if (auto frame = data_frame(kind, static_cast<unsigned>(l) & 0xffff, payload)) batch_.append(*frame);
        if (batch_.size() >= batch_limit) {
            broker_.send_frames(batch_);
            batch_.clear();
        }
    }

    // The event of the wake-up descriptor; the streams' keys start at 1, so theirs at 2.
    static constexpr std::uint64_t wake_key = 0;
    Broker& broker_;
    const int epoll_;
    const int wake_;  // written to end the thread's wait
    std::mutex lock_;
    std::unordered_map<std::uint64_t, AudioStreamPtr> streams_;
    // Only the thread itself uses these.
    static constexpr std::size_t buffer_size = 65536;
    std::unique_ptr<char[]> buffer_{new char[buffer_size]};
    std::vector<std::int16_t> ints_;
    unsigned char packet_[4000];
    // Frames of this pass, written together when the pass ends or they fill this.
    static constexpr std::size_t batch_limit = 256 * 1024;
    std::string batch_;
    std::jthread worker_;  // last: started once the rest is there
};

// Two share the encoding on a busy station.
class CaptureThreads {
public:
    explicit CaptureThreads(Broker& broker) : threads_{std::make_unique<CaptureThread>(broker), std::make_unique<CaptureThread>(broker)} {}

    CaptureThread& least_loaded() {
        CaptureThread* best = threads_[0].get();
        for (const auto& t : threads_)
            if (t->load < best->load) best = t.get();
        return *best;
    }

    void stop() {
        for (const auto& t : threads_) t->stop();
    }

private:
    std::unique_ptr<CaptureThread> threads_[2];
};

std::shared_ptr<CaptureThreads> Broker::new_capture_threads(Broker& broker) {
    return std::make_shared<CaptureThreads>(broker);
}

void Broker::stop_capture_threads() { capture_->stop(); }

AudioStreamPtr Broker::start_capture(int l, int audio, const std::string& codec, int rate,
                             std::shared_ptr<const std::atomic<bool>> gone) {
    auto s = std::make_shared<AudioStream>(l, audio, codec, rate, std::move(gone));
    // Made here, on the listener's own thread: its fresh memory costs page faults that the
    // capture threads, shared by every listener, should not wait for.
    if (codec == "opus") {
        s->encoder = listener_opus_encoder(opus, rate);
        if (!s->encoder) s->codec = "pcm";
    }
    s->key = next_key++;
    s->thread = &capture_->least_loaded();
    s->thread->add(s);
    return s;
}

void Broker::stop_capture(const AudioStreamPtr& stream) {
    if (stream) stream->thread->remove(*stream);
}

}  // namespace vellix::broker
