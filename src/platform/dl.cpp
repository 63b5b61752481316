#include "platform/dl.hpp"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace {

thread_local std::string pending;
thread_local std::string returned;

}  // namespace

void* dlopen(const char* name, int) {
    void* module = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        pending = std::string(name) + ": cannot load (" + (reason ? reason : "unknown reason") + ")";
    }
    return module;
}

void* dlsym(void* module, const char* name) {
    ::dlerror();
    void* address = module ? ::dlsym(module, name) : nullptr;
    if (!address) pending = std::string(name) + ": not found";
    return address;
}

const char* dlerror() {
    returned = std::move(pending);
    pending.clear();
    return returned.empty() ? nullptr : returned.c_str();
}

void dlclose(void* module) {
    if (module) ::dlclose(module);
}

}  // namespace platform
