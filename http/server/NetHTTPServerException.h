#ifndef HTTP_SERVER_NETHTTPSERVEREXCEPTION_H
#define HTTP_SERVER_NETHTTPSERVEREXCEPTION_H

#include "util/NetException.h"

// The exceptions of the HTTP server, with their fixed texts.

class ENetHTTPServerError : public ENetException {
 public:
  using ENetException::ENetException;
};

// A second WriteHeader on one response record.
class ENetHTTPHeaderAlreadyWritten : public ENetHTTPServerError {
 public:
  ENetHTTPHeaderAlreadyWritten() : ENetHTTPServerError("Header has already been written.") {}
};

// A request line without a blank (an empty line too).
class ENetHTTPErrorParsingCommand : public ENetHTTPServerError {
 public:
  ENetHTTPErrorParsingCommand() : ENetHTTPServerError("Error in parsing command.") {}
};

// An Authorization header whose scheme is not Basic.
class ENetHTTPUnsupportedAuthorisationScheme : public ENetHTTPServerError {
 public:
  ENetHTTPUnsupportedAuthorisationScheme()
      : ENetHTTPServerError("Unsupported authorization scheme.") {}
};

// Switching sessions on or off while the server is active.
class ENetHTTPCannotSwitchSessionStateWhenActive : public ENetHTTPServerError {
 public:
  ENetHTTPCannotSwitchSessionStateWhenActive()
      : ENetHTTPServerError("Cannot change session state when the server is active.") {}
};

#endif  // HTTP_SERVER_NETHTTPSERVEREXCEPTION_H
