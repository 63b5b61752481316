#pragma once
#include <string_view>

namespace platform {

bool valid_utf8(std::string_view text);

}  // namespace platform
