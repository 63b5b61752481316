#pragma once
// The project's WebRTC layer: data-channel peer connections for the web SDR's listeners.
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"
#include "rtc/log.hpp"
#include "rtc/peer_connection.hpp"
