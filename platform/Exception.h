#ifndef PLATFORM_EXCEPTION_H
#define PLATFORM_EXCEPTION_H

#include <stdexcept>
#include <string>

// The root of every exception that Ostrel raises. The message is a byte string.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& AMessage) : std::runtime_error(AMessage) {}
  std::string Message() const { return what(); }
};

// A text that does not convert to the value asked for.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A failed system call; ErrorCode is the system's error number (errno).
class EOSError : public Exception {
 public:
  EOSError(const std::string& AMessage, int AErrorCode)
      : Exception(AMessage), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Stream and list misuse, and failed stream reads or writes; ErrorCode is the system's error
// number (errno) when a system call failed, else 0.
class EStreamError : public Exception {
 public:
  explicit EStreamError(const std::string& AMessage, int AErrorCode = 0)
      : Exception(AMessage), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// A file that cannot be opened: "Cannot open file \"%s\". %s".
class EFOpenError : public EStreamError {
 public:
  EFOpenError(const std::string& AMessage, int AErrorCode) : EStreamError(AMessage, AErrorCode) {}
};

// An index outside a list: "List index out of bounds (%d)".
class EListError : public Exception {
 public:
  using Exception::Exception;
};

#endif  // PLATFORM_EXCEPTION_H
