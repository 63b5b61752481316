#pragma once
// The listening modes a person tunes by ear (the desktop program's console, the web SDR's
// listeners) and the engine audio channel each one asks for.
#include <optional>
#include <string_view>

#include "engine/core/audio_channel.hpp"

enum class ListeningMode { USB, LSB, CW, AM, FM, FM_W };

// "USB", "LSB", "CW", "AM", "FM", "FM-W".
const char* listening_mode_name(ListeningMode mode);
// The mode of exactly that name, else none.
std::optional<ListeningMode> listening_mode(std::string_view name);

// Modulation, frequency, bandwidth and low cut of the channel that plays `mode` at
// `frequency` with the passband `width` asked for, held to the mode's widest (CW 2000 Hz
// heard as a 700 Hz tone, AM 10 kHz, FM 8 to 10 kHz or up to 200 kHz beyond 30 kHz, FM-W
// 25 kHz, SSB 5 kHz with the low cut leaving 200 Hz). Its id, rate, gain and where it
// plays are the caller's.
AudioChannel listening_channel(ListeningMode mode, double frequency, double width, double low_cut);
