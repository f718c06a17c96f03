// POSIX thread creation with pthread attributes.
#include "platform/ThreadStart.h"

#include <climits>
#include <unistd.h>

namespace qv {

bool CreateThreadWithStack(std::size_t stackSize, ThreadEntry entry, void* argument, pthread_t& thread)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum < PTHREAD_STACK_MIN)
        minimum = PTHREAD_STACK_MIN;
    if (stackSize < static_cast<std::size_t>(minimum))
        stackSize = static_cast<std::size_t>(minimum);
    // Linux maps thread stacks lazily, so this is a reservation in the same sense as on Windows.
    pthread_attr_setstacksize(&attributes, stackSize);
    const bool started = pthread_create(&thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void JoinThread(pthread_t thread)
{
    pthread_join(thread, nullptr);
}

void DetachThread(pthread_t thread)
{
    pthread_detach(thread);
}

}  // namespace qv
