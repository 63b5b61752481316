#pragma once
// Well-known places of the web SDR service and its broker, found by fixed rules so that
// neither needs a configuration file to find the other. Every folder comes from
// product_folders.hpp: the service's below the machine-wide data folder with its sockets
// in the run folder, the broker's in its user's own folders.
#include <filesystem>
#include <string>
#include <vector>

namespace platform::os {

struct ServicePlaces {
    std::string settings_file;
    std::string www;
    std::string owner_file;
    std::string broker_socket;
    std::string settings_socket;
};

struct BrokerPlaces {
    std::string base;
    std::string control;
    std::string audio;
    std::string local_data;
    std::string roaming_data;
    std::string engine;
    std::string null_file;
};

struct RtlDongle {
    std::string name;
    std::string serial;
};

// Each throws "cannot find the <variable> folder" when a folder cannot be found.
ServicePlaces service_places();
BrokerPlaces broker_places();
std::string settings_socket();
// The Opus library the broker loads at run time.
std::string opus_library();
// RTL-SDR dongles this layer knows of by itself: none (the broker lists them over USB).
std::vector<RtlDongle> rtl_dongles();
// The UTF-8 text of a path.
std::string text(const std::filesystem::path& path);

}  // namespace platform::os
