#pragma once
// The control socket's analysis channel commands (the text after "ANALYZE "): STATUS,
// REMOVE id, SET spec and ADD spec, on the live audio hub's analysis channels.
#include <string>

#include "engine/live/scanner_commands.hpp"

class LiveAudio;

// "OK" or the status text; throws the user's sentence, and
// "Expected ANALYZE ADD, SET, REMOVE or STATUS" for any other text.
std::string analysis_command(LiveAudio& hub, const BandScanners& scanners, const std::string& text);
