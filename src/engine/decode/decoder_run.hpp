#pragma once
// One decoder run's files and command line: the period WAV (12 kHz PCM16 mono) and the
// arguments of jt9, wsprd and tovrek.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"

// "yymmdd_HHMMSS.wav" of the period start (seconds dropped to whole); WSPR "yymmdd_HHMM.wav".
std::string period_wav_name(double start, DigitalMode mode);

// The whole file: the 44-byte header and one 16-bit sample (x * 32767, ties to even) per value.
std::string period_wav_bytes(const std::vector<float>& audio);

// Creates or replaces the file and writes it; throws "Cannot create decoder WAV file ...",
// "Cannot write decoder WAV file ..." or "Decoder interval too long for a WAV file".
void write_period_wav(const std::filesystem::path& path, const std::vector<float>& audio);

// Arguments after the program path; `bandwidth` is the decoder channel bandwidth option.
std::vector<std::string> decoder_arguments(DigitalMode mode, double start, double dial, int depth, double bandwidth,
                                           const std::string& wav_name);
