#pragma once
// Reading and writing the kernel's sysfs attributes (or a fixture tree standing in).
#include <filesystem>
#include <string>

namespace platform {

// The first line of an attribute, without its line end; empty when missing.
std::string sysfs_attribute(const std::filesystem::path& file);
// Writes an attribute; "" when done, else the error text.
std::string write_sysfs_attribute(const std::filesystem::path& file, const std::string& value);

}  // namespace platform
