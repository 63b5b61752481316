#include "engine/analysis/analysis_channel.hpp"
