#include "platform/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {

void set_thread_name(const char* name) {
    std::string cut(name, std::min<std::size_t>(std::strlen(name), 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
