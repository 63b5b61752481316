#pragma once
// What the RX-888 tests share: the stand-in libusb with its script and journal, a private
// state folder and USB lock, and engine options for one unit.
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "platform/usb_log.hpp"
#include "support/fx3_images.hpp"
#include "support/test_support.hpp"

namespace rx888_test {

inline std::string fakeusb() { return std::string(MORLITH_LIB_DIR) + "/fakeusb.so"; }

class Stand {
public:
    explicit Stand(const std::string& script)
        : script_("FAKEUSB", script),
          journal_("FAKEUSB_JOURNAL", (dir_ / "journal.txt").string()),
          lock_("MORLITH_USB_LOCK", (dir_ / "usb.lock").string()),
          state_("LOCALAPPDATA", dir_.path().string()),
          root_("MORLITH_USB_ROOT", (dir_ / "root").string()),
          backend_("MORLITH_USB_BACKEND", std::nullopt) {}

    // The control transfers so far, one line each.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::istringstream in(testing_support::read_file(dir_ / "journal.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string usb_log() const {
        return testing_support::read_file(platform::usb_log::file());
    }
    const testing_support::TempDir& dir() const { return dir_; }

    Options options() const {
        Options o;
        o.backend = "rx888";
        o.wideband = true;
        o.rx888_library = fakeusb();
        o.sample_rate = 8000000;
        o.frequency = 14000000;
        o.rx888_recovery = 130;
        return o;
    }

private:
    testing_support::TempDir dir_;
    testing_support::ScopedEnv script_, journal_, lock_, state_, root_, backend_;
};

// The journal lines of vendor requests (type 0x40/0xc0), without the unit's name.
inline std::vector<std::string> requests(const std::vector<std::string>& journal) {
    std::vector<std::string> out;
    for (const auto& line : journal)
        if (line.rfind("control ", 0) == 0) out.push_back(line.substr(0, line.find(" unit=")));
    return out;
}

}  // namespace rx888_test
