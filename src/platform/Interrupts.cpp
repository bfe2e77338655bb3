#include "platform/Interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace brisa::platform {

void watchInterrupts(std::atomic<int>& count) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process; it only ever waits.
    std::thread([set, &count] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) count.fetch_add(1);
        }
    }).detach();
}

}  // namespace brisa::platform
