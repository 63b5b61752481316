#include "platform/thread.hpp"

#include <pthread.h>

namespace platform {

void name_this_thread(const std::string& name) {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
