#include "engine/radio/library.hpp"

#include "platform/dl.hpp"

Library::~Library() { platform::dlclose(handle_); }

void* Library::symbol(const char* name) const { return platform::dlsym(handle_, name); }
