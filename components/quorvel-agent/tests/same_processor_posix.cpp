/*
 * Pins the given thread to the lowest-numbered processor in the calling thread's affinity mask, so
 * callers sharing one mask land together, and with behind makes it SCHED_IDLE; a failed or empty
 * mask lookup changes nothing.
 */
#include <pthread.h>
#include <sched.h>

#include "same_processor.hpp"

namespace quorvel::agent::testing {

void share_processor(std::thread& thread, bool behind) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed))
        ++first;
    if (first == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
    if (behind) {
        sched_param param{};
        pthread_setschedparam(thread.native_handle(), SCHED_IDLE, &param);
    }
}

}  // namespace quorvel::agent::testing
