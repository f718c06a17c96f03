// Starting, joining and detaching operating-system threads with a stack reservation.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace qv {

using ThreadEntry = void* (*)(void*);

// Thread safe. Starts entry(argument) on a new thread whose stack is stackSize bytes (raised to
// the platform minimum); false when the system refuses.
bool CreateThreadWithStack(std::size_t stackSize, ThreadEntry entry, void* argument, pthread_t& thread);

// Waits for a thread that has ended or is about to end and releases it.
void JoinThread(pthread_t thread);

// Releases a thread that is still running; the system reclaims it when it ends.
void DetachThread(pthread_t thread);

}  // namespace qv
