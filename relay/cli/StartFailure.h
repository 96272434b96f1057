#ifndef RELAY_CLI_STARTFAILURE_H
#define RELAY_CLI_STARTFAILURE_H

#include <cstdint>
#include <exception>
#include <string>

#include "relay/handler/RelayErrorText.h"

// The system error number behind a failed start of the server: EADDRINUSE for a bind that
// found the port in use, a socket error's own number, else what FailureErrorCode finds. Never an
// unrelated last error when the failure carries a number of its own, and never 0.
std::int32_t StartFailureCode(const std::exception_ptr& AFailure, std::int32_t ALastError);

// The text of a start that failed with AErrorCode while the server was to listen on APort:
// for a port in use, a sentence that names it and another to try, with the system's text
// after it in brackets; else the system's text, and for a refusal of rights on a port below
// 1024 (which only an administrator may listen on here) the way out: a port from 1024 up.
// The advice follows the error, not the port: a system that lets everyone listen on low
// ports never gets it.
std::string StartFailureText(std::int32_t AErrorCode, std::int32_t APort);

#endif  // RELAY_CLI_STARTFAILURE_H
