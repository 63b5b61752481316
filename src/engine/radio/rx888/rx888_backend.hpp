#pragma once
// The RX-888's entry in the engine's backend table.
#include "engine/radio/backend.hpp"

Backend rx888_backend();
