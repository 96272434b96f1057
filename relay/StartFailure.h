#ifndef RELAY_STARTFAILURE_H
#define RELAY_STARTFAILURE_H

#include <cstdint>
#include <exception>

// The system error number behind a failed start of the server: EADDRINUSE for a bind that
// found the port in use, a socket error's own number, else what FailureErrorCode finds. Never an
// unrelated last error when the failure carries a number of its own, and never 0.
std::int32_t StartFailureCode(std::exception_ptr AFailure, std::int32_t ALastError);

#endif  // RELAY_STARTFAILURE_H
