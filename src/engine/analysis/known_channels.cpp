#include "engine/analysis/known_channels.hpp"
