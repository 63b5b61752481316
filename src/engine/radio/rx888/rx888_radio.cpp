/*
 * Opens one RX-888, checks its identity, programs it over USB vendor requests and answers the
 * control commands that change its settings while it streams. The constructor validates rate and
 * centre first, then tries each USB route in turn until open_device_once and configure both
 * succeed. Settings live in fields that configure can send again, so a reopened unit gets the
 * current values and not the start-up ones. control_lock_ guards the settings and the handle once
 * control requests can arrive, while retuning takes feed_lock_ and then raw_lock_ and changes host
 * state only.
 */
#include "engine/radio/rx888/rx888_radio.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/core/band_presets.hpp"
#include "engine/radio/rx888/cyusb3_route.hpp"
#include "engine/radio/radio_settings.hpp"
#include "engine/radio/rx888/firmware_load.hpp"
#include "engine/radio/rx888/fx3_image.hpp"
#include "engine/radio/rx888/rx888_problem.hpp"
#include "engine/radio/rx888/rx888_route.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "engine/radio/sample_queue.hpp"
#include "engine/receive/engine_choice.hpp"
#include "platform/usb_log.hpp"

namespace {

const char* const not_on_usb_tail =
    " is not on USB. Check that it is plugged in (a USB 3 port, usually blue), then press Refresh receivers.";
const char* const none_on_usb =
    "No RX-888 found on USB. Check that it is plugged in (a USB 3 port, usually blue), then press Refresh receivers.";

std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

namespace rx888_detail {

std::uint64_t backlog_blocks(double nominal_clock, double buffer_seconds, std::uint64_t physical_bytes) {
    const std::uint64_t block = Rx888Radio::block_bytes;
    std::uint64_t samples = sample_queue_detail::buffer_samples(nominal_clock, buffer_seconds, physical_bytes, 2);
    // One block is 131072 two-byte samples, or 256 KiB, so the 1 GiB cap below equals 4096 blocks
    // and a host with 8 GiB gets at most 2048.
    std::uint64_t blocks = samples / Rx888Radio::block_samples;
    // The engine's own queue holds as much again, so the radio keeps to a sixteenth of
    // the memory and never more than 1 GiB: a stalled engine cannot exhaust the host.
    if (physical_bytes > 0) blocks = std::min<std::uint64_t>(blocks, physical_bytes / 16 / block);
    blocks = std::min<std::uint64_t>(blocks, (1ull << 30) / block);
    // The floor comes last and so overrides the memory limits: 128 MiB of memory would allow 32
    // blocks, but the result is 64 (16 MiB).
    return std::max<std::uint64_t>(64, blocks);
}

}  // namespace rx888_detail

// The window counts as 0.45 of the rate on each side of the centre. With a 128 MHz clock and a 2
// MHz rate the margin is 0.9 MHz, so centres from 0.9 to 63.1 MHz pass. The return value is that
// upper limit.
double rx888_check_center(double adc, double center, double rate) {
    if (!(std::isfinite(adc) && adc >= 1000000 && adc <= 160000000))
        throw std::runtime_error("RX-888 ADC clock must be a finite 1..160 MHz value");
    const double margin = 0.45 * rate;
    if (!(std::isfinite(center) && center >= margin && center <= adc / 2 - margin))
        throw std::runtime_error(
            "RX-888 capture window does not fit the first Nyquist band; shift the center or widen/narrow the sample "
            "rate");
    return adc / 2 - margin;
}

// Bit 7 selects the high range, used from 0 dB up, and the low seven bits are a linear step within
// the range. A request of 0 dB gives 1 / 7.079458 / 0.055744 = 2.53, rounded to 3, so the code is
// 0x83; -8 dB gives 7.14 and the code 7. Above 34 dB the exponent is held at 1.7, which already
// lands on step 127.
unsigned rx888_vga_code(double g) {
    const bool high = g >= 0;
    const double x = std::pow(10.0, (g > 34 ? 1.7 : g / 20));
    long c = std::lround(x / ((high ? 6.079458 : 0) + 1) / 0.055744);
    c = std::max(0L, std::min(127L, c));
    return static_cast<unsigned>(c) | (high ? 0x80u : 0u);
}

double rx888_vga_gain(unsigned code) {
    const double product = ((code >> 7) * 6.079458 + 1) * ((code & 0x7F) * 0.055744);
    return product > 0 ? 20 * std::log10(product) : -120;
}

std::unique_ptr<Radio> open_rx888(const Options& options) { return std::make_unique<Rx888Radio>(options); }

Rx888Radio::Rx888Radio(const Options& options) : usb_(options.rx888_library), device_(usb_), options_(options) {
    nominal_clock_ = options.rx888_rate == "half" ? 64000000.0 : 128000000.0;
    // The ppm correction exists only in host arithmetic; configure sends the unit the nominal
    // clock. At 1 ppm the full rate counts as 128000128 Hz.
    adc_clock_ = (options.ppm / 1000000 + 1) * nominal_clock_;
    tuned_center_ = receiver_rf_frequency(options);
    // The distance between the frequency asked for and the centre tuned is fixed here, and
    // capture_center subtracts it from later requests.
    center_offset_ = options.frequency - tuned_center_;
    attenuation_ = options.rx888_attenuation;
    vga_gain_ = requested_gain_ = options.rx888_gain;
    const double rate = options.sample_rate;
    // Checked before the division, so llround below never sees an infinite, NaN or oversized
    // quotient.
    if (!std::isfinite(adc_clock_) || !std::isfinite(rate) || rate < 1)
        throw std::runtime_error("RX-888 capture needs a finite positive sample rate");
    // Rounding lets a nominal rate match a corrected clock: 128000128 / 2000000 gives 64. From
    // then on the real rate is adc_clock_ / decimation_, not the option. A power of two has a
    // single bit set, so 64 & 63 is 0 while 96 & 95 is 64 and is refused.
    const long long d = std::llround(adc_clock_ / rate);
    if (d < 2 || d > 256 || (d & (d - 1)) != 0)
        throw std::runtime_error("RX-888 output rate must be the ADC clock divided by a power of two (2..256)");
    decimation_ = static_cast<unsigned>(d);
    rx888_check_center(adc_clock_, tuned_center_, adc_clock_ / decimation_);
    backlog_limit_ = rx888_detail::backlog_blocks(nominal_clock_, options.buffer_seconds,
                                                  sample_queue_detail::physical_memory());
    platform::usb_log::write("receiver: starting (backend " + usb_.backend + ", serial \"" + options.serial + "\")");

    const std::string firmware = firmware_path();
    auto census_nodes = logged_census("receiver start");
    const auto routes = routes_of(usb_, census_nodes);
    platform::usb_log::write("receiver: routes " + route_list(routes));

    bool opened = false, loaded = false, tried = false;
    std::string kept_kind;
    std::exception_ptr kept;
    for (auto route : routes) {
        tried = true;
        try {
            if (route == rx888_route::Route::cyusb3) {
                const auto unit = open_cyusb3(options.serial);
                (void)unit;
                // Only a Cypress driver could have given a unit; this system has none.
                throw Rx888Problem("Streaming through the Cypress USB driver (cyusb3) is not available in this version",
                                   "error");
            }
            // open_device_once counts units in the start-up state but does not open them, so
            // firmware has to be loaded before it runs.
            if (!firmware.empty() && load_firmware(usb_, firmware, Deadline::none(), options.serial)) {
                loaded = true;
                settle(usb_, 10.0);
            }
            open_device_once();
            // Kept inside the try so that a unit which opens but cannot be programmed is closed
            // again and the next route gets its turn.
            configure();
            opened = true;
            break;
        } catch (const std::exception& e) {
            // open_device_once can throw with the handle already stored. Left there, it would make
            // the next attempt report multiple candidates.
            close_device();
            const auto* problem = dynamic_cast<const Rx888Problem*>(&e);
            const std::string kind = problem ? problem->kind : "error";
            platform::usb_log::write(std::string("receiver: route ") + rx888_route::route_name(route) + " failed (" +
                                     kind + "): " + e.what());
            // The first failure is the one reported; later ones reach only the log. exception_ptr
            // keeps the dynamic type, so a rethrown Rx888Problem still carries its kind.
            if (!kept) {
                kept = std::current_exception();
                kept_kind = kind;
            }
            // These causes do not depend on the route: the firmware file is the same for each one,
            // and so is the USB 2 link.
            if (kind == "firmware-missing" || kind == "firmware-damaged" || kind == "usb2") break;
        }
    }
    if (!opened) {
        if (kept) {
            const rx888_route::Node* node = rx888_route::principal(census_nodes);
            // Swaps the advice but keeps the kind, so callers that decide by kind behave as
            // before.
            if (node && route_specific(kept_kind)) {
                auto driver = rx888_route::classify(node->service);
                // Only a driver that keeps libusb out gets advice of its own.
                if (driver != rx888_route::Driver::none && driver != rx888_route::Driver::winusb)
                    throw Rx888Problem(rx888_route::unreachable_note(node, kept_kind, offer_of(usb_)), kept_kind);
            }
            std::rethrow_exception(kept);
        }
        (void)tried;
        // Reached only when routes was empty, since a route that was tried either opened the unit
        // or left an exception in kept.
        if (!options.serial.empty()) throw std::runtime_error("The RX-888 " + options.serial + not_on_usb_tail);
        throw std::runtime_error(none_on_usb);
    }
    const char* debug = std::getenv("MORLITH_USB_DEBUG");
    // Quietens libusb to warnings unless MORLITH_USB_DEBUG holds something that does not start
    // with 0. This comes after the opening, so messages from that phase are not affected.
    if (usb_.set_option && (!debug || debug[0] == '0' || debug[0] == 0))
        usb_.set_option(usb_.context, LIBUSB_OPTION_LOG_LEVEL, 2);

    std::ostringstream line;
    // Model and firmware can be fixed text because open_device_once refuses other units. ADC shows
    // the nominal clock, IQ the corrected one.
    line << "RX-888 MKII: model=4 firmware=2.2, ADC=" << (nominal_clock_ > 96e6 ? 128 : 64) << " MS/s ("
         << options.rx888_rate << "), IQ=" << adc_clock_ / decimation_ / 1000000 << " MS/s, center="
         << tuned_center_ / 1000000 << " MHz, atten=" << attenuation_ << " dB, VGA=" << vga_gain_ << " dB";
    if (options.rx888_bias_t) line << ", bias-tee ON";
    if (options.rx888_reference) line << ", external reference";
    line << (loaded ? "; firmware loaded by this driver" : "; no firmware changes by this driver") << "\n";
    // At 64 MS/s the first Nyquist band ends at 32 MHz and a signal at f above it shows up at 64 -
    // f: 40 MHz lands on 24 MHz.
    if (options.rx888_rate == "half")
        line << "RX-888 note: at the half rate 32-64 MHz folds onto HF, which the input filter does not prevent; if the "
                "upper bands are noisy or decode poorly, use --rx888-rate full (about twice the front-end CPU).\n";
    std::cerr << line.str() << std::flush;
}

// The order matters: libusb does not allow a handle to be closed while transfers are in flight, so
// stop() runs first and the device goes last.
Rx888Radio::~Rx888Radio() {
    stop();
    engine_.reset();
    close_device();
}

// An empty result means there is no firmware to load; callers then skip the load.
std::string Rx888Radio::firmware_path() const {
    return options_.rx888_firmware.empty() ? default_firmware() : options_.rx888_firmware;
}

void Rx888Radio::close_device() { device_.reset(); }

// Expects device_ to be empty and fills it with the one unit that matches the serial or USB port
// asked for, or with the only unit if none was asked for. It can throw after storing the handle,
// so the caller must call close_device on failure, as the constructor and reopen do.
void Rx888Radio::open_device_once() {
    DeviceList list(usb_);
    const std::string& wanted = options_.serial;
    int bootloaders = 0, refused = 0;
    libusb_device* chosen = nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor d{};
        usb_.check(usb_.get_device_descriptor(dev, &d), "read USB descriptor");
        if (d.idVendor != 0x04B4) continue;
        if (d.idProduct == 0x00F3) {
            ++bootloaders;
            continue;
        }
        if (d.idProduct != 0x00F1) continue;
        libusb_device_handle* h = nullptr;
        int rc = usb_.open(dev, &h);
        platform::usb_log::write("receiver: open " + usb_.describe(dev) + ": " +
                                 (rc >= 0 ? std::string("OK") : usb_.error_name(rc)) + " (" + usb_.backend + ")");
        if (rc < 0) {
            // The serial can't be read from a unit that won't open. With no selection the error is
            // reported at once; with one, the USB port is the remaining way to recognise the unit.
            // Otherwise the code is remembered in case no other unit matches.
            if (wanted.empty()) throw open_problem(usb_, rc, false);
            std::string p;
            try {
                p = usb_.path(dev);
            } catch (const std::exception&) {
            }
            if (p == wanted) throw open_problem(usb_, rc, false);
            refused = rc;
            continue;
        }
        std::string serial;
        // Index 0 means the unit has no serial string. An empty or unreadable serial is not an
        // error; such a unit can still be selected by its port.
        if (d.iSerialNumber != 0) {
            unsigned char text[256] = {};
            int n = usb_.get_string_descriptor_ascii(h, d.iSerialNumber, text, 255);
            if (n > 0) serial.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
        }
        if (!wanted.empty() && serial != wanted) {
            std::string p;
            try {
                p = usb_.path(dev);
            } catch (const std::exception&) {
            }
            if (p != wanted) {
                usb_.close(h);
                continue;
            }
        }
        if (device_.handle) {
            // Both units opened here are closed: neither stays held by this engine.
            usb_.close(h);
            device_.reset();
            throw std::runtime_error("Multiple RX-888 candidates; select --serial SERIAL_OR_USB_PORT");
        }
        device_.handle = h;
        chosen = dev;
        serial_ = serial;
    }
    if (!device_.handle) {
        platform::usb_log::write("receiver: no usable RX-888 application device (bootloaders " +
                                 std::to_string(bootloaders) + ", refused " +
                                 (refused ? usb_.error_name(refused) : std::string("none")) + ")");
        // A refused unit is reported ahead of start-up units and absence, because it may be the
        // wanted one whose serial could not be read.
        if (refused) throw open_problem(usb_, refused, false);
        if (bootloaders > 0) {
            if (firmware_path().empty())
                throw Rx888Problem("Morlith's RX-888 firmware file is missing, so the RX-888 cannot be started. "
                                   "Reinstall Morlith, then press Refresh receivers.",
                                   "needs-firmware");
            throw Rx888Problem("The RX-888 is still in its start-up state: its firmware did not load. " + replug_usb3,
                               "needs-firmware");
        }
        if (!wanted.empty()) throw std::runtime_error("The RX-888 " + wanted + not_on_usb_tail);
        throw std::runtime_error(none_on_usb);
    }
    const std::string description = usb_.describe(chosen);
    // The stream is two bytes per sample, so 128 MS/s needs 256 MB/s and the half rate 128 MB/s,
    // while USB 2 signals at 480 Mbit/s, or 60 MB/s.
    if (usb_.get_device_speed(chosen) < LIBUSB_SPEED_SUPER) {
        platform::usb_log::write("receiver: " + description + " is below SuperSpeed");
        throw Rx888Problem("The RX-888 is connected at USB 2 speed, which is too slow for it. " + replug_usb3, "usb2");
    }
    int rc = usb_.claim_interface(device_.handle, 0);
    if (rc < 0) {
        platform::usb_log::write("receiver: claim interface 0: " + usb_.error_name(rc));
        // The real error decides the advice: busy, access (permissions), gone, ...
        throw open_problem(usb_, rc, false);
    }
    device_.claimed = true;
    unsigned char id[4] = {};
    rc = usb_.control_transfer(device_.handle, 0xC0, 0xAC, 0, 0, id, 4, 1000);
    if (rc < 0) {
        platform::usb_log::write("receiver: firmware identity request: " + usb_.error_name(rc));
        throw Rx888Problem("The RX-888 is not answering. Unplug it, wait five seconds, plug it back in and press "
                           "Refresh receivers.",
                           "not-responding");
    }
    platform::usb_log::write("receiver: opened " + description + " serial \"" + serial_ + "\"; identity " +
                             std::to_string(rc) + " bytes: model " + std::to_string(id[0]) + ", firmware " +
                             std::to_string(id[1]) + "." + std::to_string(id[2]));
    // Runs before configure, so a unit with another model or firmware, or a short reply, has not
    // been written to.
    if (rc != 4 || id[0] != 4 || id[1] != 2 || id[2] != 2)
        throw std::runtime_error(
            "RX-888 native driver requires MKII model 4 and firmware 2.2; receiver was not reconfigured");
}

// Host-to-device vendor request, returning the byte count or a libusb error. A missing handle
// becomes an error code, so the writers below handle it like any other USB failure.
int Rx888Radio::vendor_request(std::uint8_t request, std::uint16_t value, std::uint16_t index, unsigned char* data,
                               std::uint16_t length, unsigned timeout) {
    if (!device_.handle) return LIBUSB_ERROR_NO_DEVICE;
    return usb_.control_transfer(device_.handle, 0x40, request, value, index, data, length, timeout);
}

void Rx888Radio::control_write(std::uint8_t request, std::uint32_t value) {
    // Least significant byte first, whatever the host's byte order: 64000000 is 0x03D09000 and
    // goes out as 00 90 D0 03.
    unsigned char data[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                             static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    int rc = vendor_request(request, 0, 0, data, 4, 3000);
    usb_.check(rc, "write firmware command");
    if (rc != 4) throw std::runtime_error("RX-888 short control write");
}

// The value and its number travel in the request's value and index fields; the single zero byte is
// only there as data, and its count confirms the write.
void Rx888Radio::argument(std::uint16_t number, std::uint16_t value) {
    unsigned char zero = 0;
    int rc = vendor_request(0xB6, value, number, &zero, 1, 1000);
    usb_.check(rc, "set HF gain");
    if (rc != 1) throw std::runtime_error("RX-888 short gain command");
}

// Repeats the identity read with a shorter timeout and checks only that four bytes came back, so
// it shows that the unit answers, not which unit it is.
bool Rx888Radio::probe() {
    if (!device_.handle) return false;
    unsigned char id[4] = {};
    return usb_.control_transfer(device_.handle, 0xC0, 0xAC, 0, 0, id, 4, 500) == 4;
}

// Sends the whole set from current fields, so attenuation and gain changed by RADIO SET survive a
// reset or replug.
void Rx888Radio::configure() {
    control_write(0xAB, 0);
    control_write(0xB2, options_.rx888_rate == "half" ? 64000000u : 128000000u);
    control_write(0xAD, options_.rx888_bias_t ? 0x10100u : 0x10000u);
    control_write(0xB8, 0);
    // The unit counts attenuation in half decibels: 10.5 dB is sent as 21 and the top value 31.5
    // dB as 63.
    argument(10, static_cast<std::uint16_t>(std::llround(2 * attenuation_)));
    const unsigned code = rx888_vga_code(requested_gain_);
    argument(11, static_cast<std::uint16_t>(code));
    // requested_gain_ stays untouched, so repeated calls start from the same request and rounding
    // does not build up.
    vga_gain_ = rx888_vga_gain(code);
}

double Rx888Radio::capture_center(double requested) const {
    const double value = requested - center_offset_;
    // Until raw_spectrum has made an engine there is no bin grid to round to. Afterwards the
    // centre snaps to whole bins: with a step of 100 Hz and no offset, 7100030 becomes 7100000.
    if (!engine_) return value;
    return static_cast<double>(std::llround(value / bin_step_)) * bin_step_;
}

std::shared_ptr<RawSpectrum> Rx888Radio::raw_spectrum(std::uint64_t frame, std::string& text) {
    engine_ = receive_engine(adc_clock_, frame, decimation_, options_.gpu, text);
    // The width of one bin: a 128 MHz clock, decimation 64 and a frame of 20000 give 100 Hz.
    bin_step_ = adc_clock_ / (static_cast<double>(decimation_) * static_cast<double>(frame));
    return engine_;
}

void Rx888Radio::check_retune(double center) { rx888_check_center(adc_clock_, center, adc_clock_ / decimation_); }

// Sends nothing to the unit; the centre is host state. The range check comes before the locks, so
// a bad centre leaves queued data alone. feed_lock_ is taken before raw_lock_, as in recover, and
// swapping them in one place could deadlock.
void Rx888Radio::retune(double center) {
    rx888_check_center(adc_clock_, center, adc_clock_ / decimation_);
    std::lock_guard feed(feed_lock_);
    if (stopped_) throw std::runtime_error("RX-888 receiver is not streaming");
    {
        std::lock_guard raw(raw_lock_);
        while (!raw_queue_.empty()) {
            // Buffers go back to the pool for reuse instead of being freed.
            pool_.push_back(std::move(raw_queue_.front().samples));
            raw_queue_.pop_front();
        }
    }
    // Blocks stamped with the earlier generation can now be told from those taken after the
    // retune.
    ++generation_;
    pending_discontinuity_ = true;
    tuned_center_ = center;
    if (queue_) queue_->discard();
}

std::string Rx888Radio::control(const std::string& request) {
    if (request == "RADIO DEVICE") return "OK DEVICE RX-888 MKII";
    if (request == "RADIO METER") {
        RadioMeterStatus m;
        m.levels = levels_.fast_status(iq_levels_now());
        m.overload = overload_.status();
        return radio_meter_text(m);
    }
    if (request == "RADIO OVERLOAD") return overload_status_text(overload_.status());
    if (request == "RADIO LEVELS") return iq_levels_text(levels_.status(iq_levels_now(), false));
    if (request == "RADIO LEVELS RESET") return iq_levels_text(levels_.status(iq_levels_now(), true));
    if (request == "RADIO STATUS") {
        std::lock_guard lock(control_lock_);
        // 96e6 lies between the two nominal clocks, so a ppm correction can't change the reported
        // rate. The gain shown is the applied one, not the requested one.
        char text[160];
        std::snprintf(text, sizeof text, "OK RADIO rx888-rate=%s,rx888-attenuation=%f,rx888-gain=%f",
                      adc_clock_ > 96e6 ? "full" : "half", attenuation_, vga_gain_);
        return text;
    }
    // rfind at position 0 is a prefix test. The prefix is 10 characters long, which is why the
    // settings start at substr(10).
    if (request.rfind("RADIO SET ", 0) != 0) return Radio::control(request);

    auto settings = parse_radio_settings(request.substr(10), true, false);
    std::lock_guard lock(control_lock_);
    if (stopped_) throw std::runtime_error("RX-888 receiver is not streaming");
    // Checked under control_lock_, which recovery also holds while it closes, reopens or programs
    // the unit.
    if (recovering_ || !device_.handle)
        throw std::runtime_error("RX-888 is recovering its stream; try again when reception resumes");
    const double old_attenuation = attenuation_;
    bool changed = false;
    if (auto it = settings.find("rx888-attenuation"); it != settings.end()) {
        double a = radio_number(it->second, 0, 31.5, false);
        if (a != attenuation_) {
            argument(10, static_cast<std::uint16_t>(std::llround(2 * a)));
            attenuation_ = a;
            changed = true;
        }
    }
    if (auto it = settings.find("rx888-gain"); it != settings.end()) {
        double g = radio_number(it->second, -8, 32, false);
        const unsigned code = rx888_vga_code(g);
        try {
            argument(11, static_cast<std::uint16_t>(code));
        } catch (const std::exception& e) {
            // If the gain write fails after the attenuator was changed, the old attenuation is
            // written back so the request does not stay half applied. Should that fail too,
            // attenuation_ keeps the new value and the message reports it.
            if (!changed) throw;
            try {
                argument(10, static_cast<std::uint16_t>(std::llround(2 * old_attenuation)));
                attenuation_ = old_attenuation;
            } catch (const std::exception&) {
                throw std::runtime_error(std::string(e.what()) + "; the attenuator stayed at " +
                                         number(attenuation_) + " dB");
            }
            throw;
        }
        requested_gain_ = g;
        vga_gain_ = rx888_vga_gain(code);
    }
    std::cerr << "RX-888: atten=" << attenuation_ << " dB, VGA=" << vga_gain_ << " dB" << std::endl;
    return "OK RADIO " + radio_settings_text(settings);
}
