#pragma once

namespace rtc {

enum class LogLevel { None, Fatal, Error, Warning, Info, Debug, Verbose };

// Sets how much the layer writes to standard error ("rtc: …" lines); nothing until called.
void InitLogger(LogLevel level);

}  // namespace rtc
