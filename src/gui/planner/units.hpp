#pragma once
// Service-manager unit texts for receivers that run without the desktop window, their
// names, and the way back from a unit name to the receiver's serial.
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

std::string unit_argument(const std::string& text);
std::string unit_name(std::uint32_t uid);
std::string receiver_target_name(std::uint32_t uid);
std::string receiver_unit_name(std::uint32_t uid, const std::string& serial);
std::string user_receiver_target_name();
std::string user_receiver_unit_name(const std::string& serial);
std::string receiver_serial_from_unit(std::uint32_t uid, const std::string& name);
std::string receiver_serial_from_user_unit(const std::string& name);

std::string service_unit(std::uint32_t uid, std::uint32_t gid, const std::string& home,
                         const std::string& settings);
std::string receiver_service_unit(std::uint32_t uid, std::uint32_t gid, const std::string& home,
                                  const std::string& settings, const std::string& serial);
std::string receiver_target_unit(std::uint32_t uid, const std::vector<std::string>& serials);
std::string user_receiver_unit(std::uint32_t uid, const std::string& settings,
                               const std::string& serial);
std::string user_receiver_target(const std::vector<std::string>& serials);

}  // namespace launcher
