#pragma once
// The control socket's audio channel commands: STATUS, CLEAR, REMOVE id, SET spec and
// ADD spec, answered from and applied to the live audio hub.
#include <string>

class LiveAudio;

// "OK" (or the STATUS text) on success; throws the user's sentence otherwise, and
// "Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ..." for any other request.
std::string audio_command(LiveAudio& hub, const std::string& request);
// "OK capture=<centre>,span=<0.9 x width>[,decoders=...][,share=off],features=fm" and one
// line per audio channel with its specification.
std::string audio_status_text(const LiveAudio& hub);
// "OK capture=<centre>,span=<0.9 x width>", both with six decimals.
std::string capture_status_head(double centre, double width);
