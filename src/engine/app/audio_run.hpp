#pragma once
// The engine's legacy audio mode (--mode audio): one channel from the radio or an IQ
// recording to a WAV file or a sound device.
struct EngineRun;

void legacy_audio_run(const EngineRun& run);
