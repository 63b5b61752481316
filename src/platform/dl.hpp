#pragma once
// Run-time library loading with one failure text per thread. The failure texts are
// the user's sentences ("<name>: cannot load (<reason>)", "<symbol>: not found").
namespace platform {

// Loads a library by name (system search) or by path; flags are ignored.
void* dlopen(const char* name, int flags = 0);
// Address of a symbol, or null with "<name>: not found" pending.
void* dlsym(void* module, const char* name);
// The pending failure text of this thread, or null; valid until the next call.
const char* dlerror();
void dlclose(void* module);

}  // namespace platform
