#pragma once
// --self-test-live-audio: the card's live telemetry and settings, a live audio channel and
// the listening console against the engine on TELLOMAR_GUI_AUDIO_SOCKET; throws the first
// failed check's message.
class App;

void live_audio_self_test(App& app);
