#ifndef PLATFORM_PROCESSLIMITS_H
#define PLATFORM_PROCESSLIMITS_H

#include <cstdint>

// The process's limit of open descriptors (the soft limit in force), or -1 when the system
// does not say or sets none.
std::int64_t OpenFileLimit();

// Raises the soft limit of open descriptors to the hard limit (a process may do so without
// privilege) and returns the soft limit in force afterwards, as OpenFileLimit. When the
// system refuses, the limit stays as it was.
std::int64_t RaiseOpenFileLimit();

#endif  // PLATFORM_PROCESSLIMITS_H
