#pragma once
// The user's saved choices in activity.ini: read as the desktop allows, written whole and
// owner-only.
#include <glib.h>

#include <functional>
#include <string>

#include "gui/support/desktop.hpp"

namespace support_gui {

std::string activity_path();
// A boolean of a key file; `fallback` when the file, its group or its key is missing.
bool key_file_bool(const std::string& path, const std::string& group, const std::string& key,
                   bool fallback);
// A string of a key file; "" when the file, its group or its key is missing.
std::string key_file_string(const std::string& path, const std::string& group,
                            const std::string& key);
// A saved choice; `fallback` when the desktop keeps no choices or the file has none.
bool saved_bool(const Desktop& desktop, const std::string& group, const std::string& key,
                bool fallback);
// Loads a key file (errors ignored), lets `edit` change it and writes it whole, 0600; the
// failure's text, or "".
std::string edit_key_file(const std::string& path, const std::function<void(GKeyFile*)>& edit);

}  // namespace support_gui
