// fakeusb: a stand-in for libusb-1.0 holding scripted RX-888 units, loaded by the engine
// through --rx888-library exactly as the real library. It exports the libusb calls the
// engine makes, with libusb's own names and signatures.
//
// Environment:
//   FAKEUSB_SCRIPT   a script file; FAKEUSB the same lines inline, separated by ';'
//   FAKEUSB_JOURNAL  a file that gets one line per control transfer (and a few events)
// Script lines (key=value words; times in seconds):
//   device serial=S port=2-1.4 speed=5 mode=app|boot busy=1 open_error=N claim_error=N
//          model=4 firmware=2.2 id_bytes=4 boot_return=0.3
//     A unit. mode=boot is the FX3 boot loader (04b4:00f3): it takes the firmware chunks
//     (request 0xA0) and, boot_return seconds after the start request, comes back as the
//     application device (04b4:00f1); boot_start=stay ignores the start request,
//     boot_start=leave leaves the bus for good. busy=1 answers every open with LIBUSB_ERROR_BUSY.
//   signal pace=N tone=HZ:AMP noise=SIGMA clip=AT:LENGTH audio=WAV:DIAL:AMP:PERIOD
//     The bulk stream: N samples a second (0: as fast as taken; default the ADC clock the
//     unit was set to), tones and noise as fractions of full scale, clipping in stream
//     time, and a 12 kHz WAV moved up to DIAL and played from the first whole UTC multiple
//     of PERIOD seconds at least one second into the stream. One event call hands over at
//     most 8 transfers, in order: every one that is due (at pace 0, all that are queued).
//   signal iq=FILE:RATE:CENTER:AMP:ALIGN:OFFSET
//     A recording of little-endian 16-bit I,Q pairs at RATE, moved up to CENTER as real
//     samples and played from the first UTC time at least half a second into the stream
//     whose seconds, less OFFSET, are a multiple of ALIGN (a recording that begins at
//     hh:mm:13 plays at OFFSET 13 with ALIGN 15, so its periods fall on the UTC clock's).
//   fault at=T kind=timeout|stall|short|nodevice|overflow|error [unplug=N]
//     At stream time T: the unit stops sending (timeout: the queued transfers time out),
//     or one transfer ends with that status. unplug=N: the unit leaves the bus and comes
//     back N seconds later in its boot loader.
//   control request=0xb6 error=-9 [count=1] [skip=N]
//     That vendor request fails (after N that pass).
#include <libusb.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t block_samples = 131072;

struct Tone {
    double hz = 0, amp = 0;
};

struct Audio {
    std::vector<float> samples;  // 12 kHz
    double dial = 0, amp = 0, period = 15;
};

struct Recording {  // complex 16-bit I,Q pairs
    std::vector<std::int16_t> iq;
    double rate = 0, center = 0, amp = 1, align = 15, offset = 0;
};

struct Fault {
    double at = 0;
    std::string kind;
    double unplug = 0;
    bool done = false;
};

struct ControlFault {
    int request = 0, error = -9, count = 1, skip = 0;
};

struct Unit {
    std::string serial, port = "2-1";
    int bus = 2;
    std::vector<std::uint8_t> ports{1};
    int speed = 5;
    bool boot = false;
    bool busy = false;
    int open_error = 0, claim_error = 0;
    int model = 4, fw_major = 2, fw_minor = 2, id_bytes = 4;
    double boot_return = 0.3;
    std::string boot_start = "return";  // "stay": ignores the start; "leave": never comes back
    // Run time.
    bool present = true;
    int generation = 0;  // bumped whenever it leaves the bus; old handles then fail
    Clock::time_point returns_at{};
    bool returning = false, return_as_boot = false;
    std::uint64_t firmware_bytes = 0;
    std::uint32_t clock = 128000000;
    bool streaming = false;
    Clock::time_point quiet_since{};  // when it last stopped sending
};

struct Handle {
    int unit = 0;
    int generation = 0;
};

struct Device {  // one entry of a device list
    int unit = 0;
};

struct Pending {
    libusb_transfer* transfer;
    Clock::time_point submitted;
    bool cancelled = false;
};

struct State {
    std::vector<Unit> units;
    std::vector<Tone> tones;
    double noise = 0;
    double clip_at = -1, clip_length = 0;
    std::vector<Audio> audio;
    std::vector<Recording> recordings;
    double pace = -1;  // -1: the unit's clock
    std::vector<Fault> faults;
    std::vector<ControlFault> control_faults;
    std::deque<Pending> pending;
    int contexts = 0;
    // The stream of the unit that streams.
    int stream_unit = -1;
    std::uint64_t position = 0;  // samples sent since the script was read
    Clock::time_point pace_start{};
    std::uint64_t pace_base = 0;
    double wall_start = -1;  // UTC of sample 0 of this stream, as the engine reckons it
    std::vector<std::int16_t> noise_table;
    std::mt19937_64 random{7};
};

State& state() {
    static State s;
    return s;
}

// Every call takes it; held apart from State so a fresh script can replace the rest.
std::mutex& lock_of(State&) {
    static std::mutex m;
    return m;
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void journal(const std::string& line) {
    const char* file = std::getenv("FAKEUSB_JOURNAL");
    if (!file || !*file) return;
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
}

std::vector<float> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    // Find the "data" chunk of a 16-bit mono WAV.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

std::map<std::string, std::string> words(const std::string& line, std::string& head) {
    std::istringstream in(line);
    std::map<std::string, std::string> w;
    in >> head;
    for (std::string word; in >> word;) {
        auto eq = word.find('=');
        if (eq == std::string::npos) w[word] = std::string(1, '1');
        else if (w.count(word.substr(0, eq))) w[word.substr(0, eq)].append(" ").append(word, eq + 1);
        else w[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return w;
}

std::vector<std::string> split(const std::string& text, char c) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, c)) parts.push_back(part);
    return parts;
}

void load_script(State& s) {
    s = State{};
    std::string text;
    if (const char* file = std::getenv("FAKEUSB_SCRIPT"); file && *file) {
        std::ifstream in(file);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    } else if (const char* inline_text = std::getenv("FAKEUSB")) {
        text = inline_text;
        std::replace(text.begin(), text.end(), ';', '\n');
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string head;
        auto w = words(line, head);
        auto num = [&](const char* key, double fallback) { return w.count(key) ? std::stod(w[key]) : fallback; };
        if (head == "device") {
            Unit u;
            u.serial = w["serial"];
            if (w.count("port")) u.port = w["port"];
            auto dash = u.port.find('-');
            u.bus = std::atoi(u.port.substr(0, dash).c_str());
            u.ports.clear();
            for (const auto& p : split(u.port.substr(dash + 1), '.')) u.ports.push_back(static_cast<std::uint8_t>(std::atoi(p.c_str())));
            u.speed = static_cast<int>(num("speed", 5));
            u.boot = w["mode"] == "boot";
            u.busy = w.count("busy") && w["busy"] != "0";
            u.open_error = static_cast<int>(num("open_error", 0));
            u.claim_error = static_cast<int>(num("claim_error", 0));
            u.model = static_cast<int>(num("model", 4));
            if (w.count("firmware")) {
                auto parts = split(w["firmware"], '.');
                u.fw_major = std::atoi(parts[0].c_str());
                u.fw_minor = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 0;
            }
            u.id_bytes = static_cast<int>(num("id_bytes", 4));
            u.boot_return = num("boot_return", 0.3);
            if (w.count("boot_start")) u.boot_start = w["boot_start"];
            s.units.push_back(u);
        } else if (head == "signal") {
            if (w.count("pace")) s.pace = std::stod(w["pace"]);
            for (const auto& t : split(w["tone"], ' ')) {
                auto p = split(t, ':');
                if (p.size() == 2) s.tones.push_back({std::stod(p[0]), std::stod(p[1])});
            }
            s.noise = num("noise", s.noise);
            if (w.count("clip")) {
                auto p = split(w["clip"], ':');
                s.clip_at = std::stod(p[0]);
                s.clip_length = p.size() > 1 ? std::stod(p[1]) : 1;
            }
            for (const auto& a : split(w["audio"], ' ')) {
                auto p = split(a, ':');
                if (p.size() < 3) continue;
                Audio audio;
                audio.samples = read_wav(p[0]);
                audio.dial = std::stod(p[1]);
                audio.amp = std::stod(p[2]);
                audio.period = p.size() > 3 ? std::stod(p[3]) : 15;
                s.audio.push_back(std::move(audio));
            }
            for (const auto& r : split(w["iq"], ' ')) {
                auto p = split(r, ':');
                if (p.size() < 3) continue;
                Recording rec;
                std::ifstream in(p[0], std::ios::binary);
                std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                rec.iq.resize(bytes.size() / 2);
                std::memcpy(rec.iq.data(), bytes.data(), rec.iq.size() * 2);
                rec.rate = std::stod(p[1]);
                rec.center = std::stod(p[2]);
                rec.amp = p.size() > 3 ? std::stod(p[3]) : 1;
                rec.align = p.size() > 4 ? std::stod(p[4]) : 15;
                rec.offset = p.size() > 5 ? std::stod(p[5]) : 0;
                s.recordings.push_back(std::move(rec));
            }
        } else if (head == "fault") {
            Fault f;
            f.at = num("at", 0);
            f.kind = w["kind"];
            f.unplug = num("unplug", 0);
            s.faults.push_back(f);
        } else if (head == "control") {
            ControlFault c;
            c.request = static_cast<int>(std::strtol(w["request"].c_str(), nullptr, 0));
            c.error = static_cast<int>(num("error", -9));
            c.count = static_cast<int>(num("count", 1));
            c.skip = static_cast<int>(num("skip", 0));
            s.control_faults.push_back(c);
        }
    }
    if (s.noise > 0) {
        std::normal_distribution<double> gauss(0, s.noise * 32767);
        s.noise_table.resize(1 << 20);
        for (auto& v : s.noise_table) v = static_cast<std::int16_t>(std::clamp(std::lround(gauss(s.random)), -32000L, 32000L));
    }
}

// Units whose return time has come step back onto the bus.
void tick(State& s) {
    auto now = Clock::now();
    for (auto& u : s.units)
        if (!u.present && u.returning && now >= u.returns_at) {
            u.present = true;
            u.returning = false;
            u.boot = u.return_as_boot;
            u.streaming = false;
        }
}

void leave_bus(Unit& u, double seconds, bool as_boot) {
    u.present = false;
    ++u.generation;
    u.streaming = false;
    u.returning = true;
    u.return_as_boot = as_boot;
    u.returns_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Unit* unit_of(State& s, libusb_device_handle* h, bool& gone) {
    auto* handle = reinterpret_cast<Handle*>(h);
    Unit& u = s.units.at(handle->unit);
    gone = !u.present || u.generation != handle->generation;
    return &u;
}

void fill(State& s, const Unit& u, std::uint64_t first, unsigned char* out) {
    const double rate = u.clock;
    const bool clip = s.clip_at >= 0 && static_cast<double>(first) / rate >= s.clip_at &&
                      static_cast<double>(first) / rate < s.clip_at + s.clip_length;
    if (s.tones.empty() && s.audio.empty() && s.recordings.empty() && !clip) {
        // Noise alone is a copy from the table: the full-rate benchmark measures the radio,
        // not the stand-in's arithmetic.
        if (s.noise_table.empty()) std::memset(out, 0, 2 * block_samples);
        else std::memcpy(out, s.noise_table.data() + s.random() % (s.noise_table.size() - block_samples), 2 * block_samples);
        return;
    }
    std::vector<double> acc(block_samples, 0.0);
    for (const auto& t : s.tones) {
        const double w = 2 * M_PI * t.hz / rate;
        std::complex<double> rot(std::cos(w), std::sin(w));
        std::complex<double> z = std::polar(1.0, std::fmod(w * static_cast<double>(first), 2 * M_PI));
        const double a = t.amp * 32767;
        for (std::size_t i = 0; i < block_samples; ++i) {
            acc[i] += a * z.real();
            z *= rot;
        }
    }
    for (const auto& a : s.audio) {
        if (a.samples.empty() || s.wall_start < 0) continue;
        const double start = std::ceil((s.wall_start + 1) / a.period) * a.period;
        const double t0 = s.wall_start + static_cast<double>(first) / rate - start;
        const double t1 = t0 + static_cast<double>(block_samples) / rate;
        const double length = static_cast<double>(a.samples.size()) / 12000;
        if (t1 < 0 || t0 > length) continue;
        const double w = 2 * M_PI * a.dial / rate;
        std::complex<double> rot(std::cos(w), std::sin(w));
        std::complex<double> z = std::polar(1.0, std::fmod(w * static_cast<double>(first), 2 * M_PI));
        const double scale = a.amp * 32767;
        for (std::size_t i = 0; i < block_samples; ++i, z *= rot) {
            const double x = (t0 + static_cast<double>(i) / rate) * 12000;
            if (x < 0 || x + 1 >= static_cast<double>(a.samples.size())) continue;
            const auto j = static_cast<std::size_t>(x);
            const double f = x - static_cast<double>(j);
            acc[i] += scale * (a.samples[j] * (1 - f) + a.samples[j + 1] * f) * z.real();
        }
    }
    for (const auto& r : s.recordings) {
        if (r.iq.size() < 4 || s.wall_start < 0) continue;
        const double start = std::ceil((s.wall_start + 0.5 - r.offset) / r.align) * r.align + r.offset;
        const double t0 = s.wall_start + static_cast<double>(first) / rate - start;
        const double pairs = static_cast<double>(r.iq.size() / 2);
        if (t0 + static_cast<double>(block_samples) / rate < 0 || t0 * r.rate > pairs) continue;
        const double w = 2 * M_PI * r.center / rate;
        std::complex<double> rot(std::cos(w), std::sin(w));
        std::complex<double> z = std::polar(1.0, std::fmod(w * static_cast<double>(first), 2 * M_PI));
        const double scale = r.amp;
        const double step = r.rate / rate;
        double x = t0 * r.rate;
        for (std::size_t i = 0; i < block_samples; ++i, z *= rot, x += step) {
            if (x < 0 || x + 1 >= pairs) continue;
            const auto j = static_cast<std::size_t>(x);
            const double f = x - static_cast<double>(j);
            const double re = r.iq[2 * j] * (1 - f) + r.iq[2 * j + 2] * f;
            const double im = r.iq[2 * j + 1] * (1 - f) + r.iq[2 * j + 3] * f;
            acc[i] += scale * (re * z.real() - im * z.imag());
        }
    }
    const bool clipping = s.clip_at >= 0 && static_cast<double>(first) / rate >= s.clip_at &&
                          static_cast<double>(first) / rate < s.clip_at + s.clip_length;
    const std::size_t offset = s.noise_table.empty() ? 0 : s.random() % (s.noise_table.size() - block_samples);
    auto* samples = reinterpret_cast<std::int16_t*>(out);
    for (std::size_t i = 0; i < block_samples; ++i) {
        double v = acc[i] + (s.noise_table.empty() ? 0 : s.noise_table[offset + i]);
        if (clipping) v = (i & 1) ? 40000 : -40000;
        samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

}  // namespace

EXPORT int libusb_init(libusb_context** context) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    // The script is read afresh whenever nobody holds a context, so each test starts clean.
    if (s.contexts == 0) load_script(s);
    ++s.contexts;
    if (context) *context = reinterpret_cast<libusb_context*>(new int(0));
    return 0;
}

EXPORT void libusb_exit(libusb_context* context) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    --s.contexts;
    delete reinterpret_cast<int*>(context);
}

EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) { return 0; }

EXPORT void libusb_set_log_cb(libusb_context*, libusb_log_cb callback, int) {
    journal(callback ? "log callback set" : "log callback cleared");
}

EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case 0: return "LIBUSB_SUCCESS";
        case -1: return "LIBUSB_ERROR_IO";
        case -2: return "LIBUSB_ERROR_INVALID_PARAM";
        case -3: return "LIBUSB_ERROR_ACCESS";
        case -4: return "LIBUSB_ERROR_NO_DEVICE";
        case -5: return "LIBUSB_ERROR_NOT_FOUND";
        case -6: return "LIBUSB_ERROR_BUSY";
        case -7: return "LIBUSB_ERROR_TIMEOUT";
        case -8: return "LIBUSB_ERROR_OVERFLOW";
        case -9: return "LIBUSB_ERROR_PIPE";
        case -10: return "LIBUSB_ERROR_INTERRUPTED";
        case -11: return "LIBUSB_ERROR_NO_MEM";
        case -12: return "LIBUSB_ERROR_NOT_SUPPORTED";
        default: return "LIBUSB_ERROR_OTHER";
    }
}

EXPORT const libusb_version* libusb_get_version() {
    static const libusb_version v{1, 0, 26, 0, "", "fakeusb"};
    return &v;
}

EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    tick(s);
    std::vector<Device*> found;
    for (std::size_t i = 0; i < s.units.size(); ++i)
        if (s.units[i].present) found.push_back(new Device{static_cast<int>(i)});
    auto** out = new libusb_device*[found.size() + 1];
    for (std::size_t i = 0; i < found.size(); ++i) out[i] = reinterpret_cast<libusb_device*>(found[i]);
    out[found.size()] = nullptr;
    *list = out;
    return static_cast<ssize_t>(found.size());
}

EXPORT void libusb_free_device_list(libusb_device** list, int) {
    if (!list) return;
    for (auto** p = list; *p; ++p) delete reinterpret_cast<Device*>(*p);
    delete[] list;
}

EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* d) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    const Unit& u = s.units.at(reinterpret_cast<Device*>(device)->unit);
    std::memset(d, 0, sizeof *d);
    d->bLength = 18;
    d->bDescriptorType = 1;
    d->bcdUSB = u.speed >= 4 ? 0x0300 : 0x0200;
    d->idVendor = 0x04B4;
    d->idProduct = u.boot ? 0x00F3 : 0x00F1;
    d->iSerialNumber = u.serial.empty() ? 0 : 3;
    d->bNumConfigurations = 1;
    return 0;
}

EXPORT uint8_t libusb_get_bus_number(libusb_device* device) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    return static_cast<uint8_t>(s.units.at(reinterpret_cast<Device*>(device)->unit).bus);
}

EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* ports, int length) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    const auto& p = s.units.at(reinterpret_cast<Device*>(device)->unit).ports;
    if (static_cast<int>(p.size()) > length) return LIBUSB_ERROR_OVERFLOW;
    std::copy(p.begin(), p.end(), ports);
    return static_cast<int>(p.size());
}

EXPORT uint8_t libusb_get_device_address(libusb_device* device) {
    return static_cast<uint8_t>(reinterpret_cast<Device*>(device)->unit + 2);
}

EXPORT int libusb_get_device_speed(libusb_device* device) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    return s.units.at(reinterpret_cast<Device*>(device)->unit).speed;
}

EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    const int index = reinterpret_cast<Device*>(device)->unit;
    Unit& u = s.units.at(index);
    if (!u.present) return LIBUSB_ERROR_NO_DEVICE;
    if (u.busy) return LIBUSB_ERROR_BUSY;
    if (u.open_error) return u.open_error;
    *handle = reinterpret_cast<libusb_device_handle*>(new Handle{index, u.generation});
    journal("open " + std::to_string(index));
    return 0;
}

EXPORT void libusb_close(libusb_device_handle* handle) {
    journal("close " + std::to_string(reinterpret_cast<Handle*>(handle)->unit));
    delete reinterpret_cast<Handle*>(handle);
}

EXPORT int libusb_claim_interface(libusb_device_handle* h, int) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    bool gone;
    Unit* u = unit_of(s, h, gone);
    if (gone) return LIBUSB_ERROR_NO_DEVICE;
    return u->claim_error;
}

EXPORT int libusb_release_interface(libusb_device_handle*, int) { return 0; }

EXPORT int libusb_reset_device(libusb_device_handle* h) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    journal("reset");
    bool gone;
    unit_of(s, h, gone);
    return gone ? LIBUSB_ERROR_NOT_FOUND : 0;
}

EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data, int length) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    bool gone;
    Unit* u = unit_of(s, h, gone);
    if (gone) return LIBUSB_ERROR_NO_DEVICE;
    if (index != 3 || u->serial.empty()) return LIBUSB_ERROR_PIPE;
    int n = std::min<int>(length, static_cast<int>(u->serial.size()));
    std::memcpy(data, u->serial.data(), static_cast<std::size_t>(n));
    return n;
}

EXPORT int libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value,
                                   uint16_t index, unsigned char* data, uint16_t length, unsigned timeout) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    bool gone;
    Unit* u = unit_of(s, h, gone);
    {
        char line[160];
        std::snprintf(line, sizeof line, "control type=0x%02x request=0x%02x value=0x%04x index=0x%04x length=%u timeout=%u",
                      type, request, value, index, length, timeout);
        std::string text = line;
        if (type == 0x40 && length > 0 && length <= 8) {
            text += " data=";
            for (int i = 0; i < length; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, "%02x", data[i]);
                text += b;
            }
        }
        text += " unit=" + (u->serial.empty() ? u->port : u->serial) + (u->boot ? " boot" : "");
        journal(text);
    }
    if (gone) return LIBUSB_ERROR_NO_DEVICE;
    for (auto& f : s.control_faults)
        if (f.request == request && f.count > 0) {
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            --f.count;
            return f.error;
        }
    if (u->boot) {
        if (type != 0x40 || request != 0xA0) return LIBUSB_ERROR_PIPE;
        if (length > 0) {
            u->firmware_bytes += length;
            return length;
        }
        // The start request: the boot loader leaves the bus and the firmware comes up.
        if (u->boot_start == "stay") return 0;
        leave_bus(*u, u->boot_start == "leave" ? 1e9 : u->boot_return, false);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (type == 0xC0 && request == 0xAC) {
        unsigned char id[4] = {static_cast<unsigned char>(u->model), static_cast<unsigned char>(u->fw_major),
                               static_cast<unsigned char>(u->fw_minor), 0};
        int n = std::min<int>({u->id_bytes, 4, length});
        std::memcpy(data, id, static_cast<std::size_t>(n));
        return n;
    }
    if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR: the serial as UTF-16LE
        if ((value >> 8) != 3 || (value & 0xFF) != 3 || u->serial.empty()) return LIBUSB_ERROR_PIPE;
        int n = std::min<int>(length, static_cast<int>(2 + 2 * u->serial.size()));
        std::vector<unsigned char> d(2 + 2 * u->serial.size(), 0);
        d[0] = static_cast<unsigned char>(d.size());
        d[1] = 3;
        for (std::size_t i = 0; i < u->serial.size(); ++i) d[2 + 2 * i] = static_cast<unsigned char>(u->serial[i]);
        std::memcpy(data, d.data(), static_cast<std::size_t>(n));
        return n;
    }
    if (type != 0x40) return LIBUSB_ERROR_PIPE;
    std::uint32_t word = 0;
    if (length >= 4) std::memcpy(&word, data, 4);
    switch (request) {
        case 0xAA:
            u->streaming = true;
            s.stream_unit = static_cast<int>(reinterpret_cast<Handle*>(h)->unit);
            s.pace_start = Clock::now();
            s.pace_base = s.position;
            break;
        case 0xAB:
            if (u->streaming) u->quiet_since = Clock::now();
            u->streaming = false;
            break;
        case 0xB2: u->clock = word; break;
        default: break;
    }
    return length;
}

EXPORT libusb_transfer* libusb_alloc_transfer(int packets) {
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(packets)));
    return t;
}

EXPORT void libusb_free_transfer(libusb_transfer* t) { std::free(t); }

EXPORT int libusb_submit_transfer(libusb_transfer* t) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    bool gone;
    unit_of(s, t->dev_handle, gone);
    if (gone) return LIBUSB_ERROR_NO_DEVICE;
    s.pending.push_back({t, Clock::now(), false});
    return 0;
}

EXPORT int libusb_cancel_transfer(libusb_transfer* t) {
    State& s = state();
    std::lock_guard lock(lock_of(s));
    for (auto& p : s.pending)
        if (p.transfer == t) {
            p.cancelled = true;
            return 0;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

EXPORT int libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int*) {
    State& s = state();
    const auto limit = Clock::now() + std::chrono::microseconds(tv ? tv->tv_sec * 1000000 + tv->tv_usec : 0);
    for (;;) {
        std::vector<libusb_transfer*> done;
        Clock::time_point wake = limit;
        {
            std::lock_guard lock(lock_of(s));
            tick(s);
            const auto now = Clock::now();
            for (auto it = s.pending.begin(); it != s.pending.end();) {
                libusb_transfer* t = it->transfer;
                bool gone;
                Unit* u = unit_of(s, t->dev_handle, gone);
                if (it->cancelled || gone) {
                    t->status = it->cancelled ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_NO_DEVICE;
                    t->actual_length = 0;
                } else if (!u->streaming) {
                    // A transfer times out once the unit has been quiet for its whole time-out.
                    const auto due = std::max(it->submitted, u->quiet_since) + std::chrono::milliseconds(t->timeout);
                    if (now < due) {
                        wake = std::min(wake, due);
                        ++it;
                        continue;
                    }
                    t->status = LIBUSB_TRANSFER_TIMED_OUT;
                    t->actual_length = 0;
                } else {
                    const double pace = s.pace < 0 ? u->clock : s.pace;
                    if (pace > 0) {
                        const auto due = s.pace_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                            static_cast<double>(s.position + block_samples - s.pace_base) / pace));
                        if (now < due) {
                            wake = std::min(wake, due);
                            break;  // transfers complete in order
                        }
                    }
                    if (s.wall_start < 0) s.wall_start = wall_now() - static_cast<double>(block_samples) / u->clock;
                    const double at = static_cast<double>(s.position) / u->clock;
                    Fault* fault = nullptr;
                    for (auto& f : s.faults)
                        if (!f.done && at >= f.at) fault = &f;
                    if (fault) {
                        fault->done = true;
                        journal("fault " + fault->kind);
                        t->actual_length = 0;
                        if (fault->unplug > 0) {
                            leave_bus(*u, fault->unplug, true);
                            t->status = LIBUSB_TRANSFER_NO_DEVICE;
                        } else if (fault->kind == "timeout") {
                            u->streaming = false;
                            u->quiet_since = now;  // the queued transfers time out one by one
                            ++it;
                            continue;
                        } else {
                            u->streaming = false;
                            t->status = fault->kind == "stall"      ? LIBUSB_TRANSFER_STALL
                                        : fault->kind == "short"    ? LIBUSB_TRANSFER_COMPLETED
                                        : fault->kind == "nodevice" ? LIBUSB_TRANSFER_NO_DEVICE
                                        : fault->kind == "overflow" ? LIBUSB_TRANSFER_OVERFLOW
                                                                    : LIBUSB_TRANSFER_ERROR;
                            if (fault->kind == "short") t->actual_length = t->length - 1;
                        }
                    } else {
                        fill(s, *u, s.position, t->buffer);
                        s.position += block_samples;
                        t->status = LIBUSB_TRANSFER_COMPLETED;
                        t->actual_length = t->length;
                    }
                }
                done.push_back(t);
                it = s.pending.erase(it);
                if (done.size() >= 8) break;
            }
        }
        for (auto* t : done) t->callback(t);
        if (!done.empty()) return 0;
        if (Clock::now() >= limit) return 0;
        std::this_thread::sleep_until(std::min(wake, limit));
    }
}
