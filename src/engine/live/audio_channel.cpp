#include "engine/live/audio_channel.hpp"
