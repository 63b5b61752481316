/*
 * Looks up symbols in a library loaded at run time and unloads it on destruction, so no address
 * obtained here may be used after that.
 */
#include "engine/radio/library.hpp"

#include <stdexcept>
#include <string>

#include "platform/dl.hpp"

Library::~Library() { platform::dlclose(handle_); }

void* Library::find(const char* name) const { return platform::dlsym(handle_, name); }

void* Library::symbol(const char* name) const {
    void* address = find(name);
    if (!address) {
        const char* why = platform::dlerror();
        throw std::runtime_error(why ? why : std::string(name) + ": not found");
    }
    return address;
}
