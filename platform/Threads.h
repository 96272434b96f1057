#ifndef PLATFORM_THREADS_H
#define PLATFORM_THREADS_H

#include <thread>

// The identity of the thread that started the process (captured while the program starts,
// before main runs), and that of the calling thread.
std::thread::id MainThreadID();
std::thread::id CurrentThreadID();

#endif  // PLATFORM_THREADS_H
