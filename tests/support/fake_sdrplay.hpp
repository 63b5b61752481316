#pragma once
// The test side of the SDRplay API stand-in (fake_sdrplay.cpp): loads it, scripts it,
// drives its callbacks and reads its journal. The engine code under test loads the same
// file through --api-library, so both share one copy of the library's state.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "engine/core/options.hpp"

namespace testing_support {

inline std::string fake_sdrplay_path() { return MORLITH_FAKE_SDRPLAY; }

// A wideband run on 20 m at 2 MS/s through the stand-in.
inline Options sdrplay_wideband() {
    Options o;
    o.api_library = fake_sdrplay_path();
    o.wideband = true;
    o.frequency = 14074000;
    o.sample_rate = 2000000;
    o.capture_width = 1536000;
    return o;
}

class FakeSdrplay {
public:
    FakeSdrplay() : handle_(::dlopen(MORLITH_FAKE_SDRPLAY, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("cannot load the SDRplay stand-in: ") + ::dlerror());
        bind(script_, "fake_sdrplay_script");
        bind(journal_, "fake_sdrplay_journal");
        bind(clear_, "fake_sdrplay_clear_journal");
        bind(stream_, "fake_sdrplay_stream");
        bind(event_, "fake_sdrplay_event");
        bind(value_, "fake_sdrplay_value");
    }
    ~FakeSdrplay() {
        script_("");
        ::dlclose(handle_);
    }
    FakeSdrplay(const FakeSdrplay&) = delete;
    FakeSdrplay& operator=(const FakeSdrplay&) = delete;

    // Replaces the scripted receivers and empties the journal.
    void script(const std::string& text) { script_(text.c_str()); }
    std::string journal() { return journal_(); }
    void clear_journal() { clear_(); }
    // Runs the stream callback with `count` samples; false when nothing streams.
    bool stream(unsigned first, unsigned count, bool reset = false, bool with_params = true) {
        return stream_(first, count, reset ? 1 : 0, with_params ? 1 : 0) == 0;
    }
    bool event(int kind, int tuner, bool with_params, unsigned value) {
        return event_(kind, tuner, with_params ? 1 : 0, value) == 0;
    }
    // A parameter field of the selected receiver ("rfHz", "LNAstate", "dx.antennaSel", ...).
    double value(const char* name) { return value_(name); }

private:
    template <typename F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(handle_, name));
        if (!f) throw std::runtime_error(std::string("SDRplay stand-in lacks ") + name);
    }

    void* handle_;
    void (*script_)(const char*) = nullptr;
    const char* (*journal_)() = nullptr;
    void (*clear_)() = nullptr;
    int (*stream_)(unsigned, unsigned, int, int) = nullptr;
    int (*event_)(int, int, int, unsigned) = nullptr;
    double (*value_)(const char*) = nullptr;
};

}  // namespace testing_support
