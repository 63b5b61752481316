// Live control of the SDRplay radio until the RADIO SET lists are in the tree.
#include <stdexcept>

#include "engine/radio/sdrplay_radio.hpp"

std::string SdrRadio::control(const std::string& request) {
    std::lock_guard lock(mutex_);
    if (request == "RADIO DEVICE") return "OK DEVICE SDRplay " + model_;
    throw std::runtime_error("Live SDRplay control is not available yet");
}

void SdrRadio::check_retune(double) { throw std::runtime_error("Live SDRplay retuning is not available yet"); }

void SdrRadio::retune(double) { throw std::runtime_error("Live SDRplay retuning is not available yet"); }
