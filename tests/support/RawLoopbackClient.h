#ifndef TESTS_SUPPORT_RAWLOOPBACKCLIENT_H
#define TESTS_SUPPORT_RAWLOOPBACKCLIENT_H

// A plain blocking client on 127.0.0.1, written on raw sockets so that the client side
// shares nothing with the code under test. Every wait is bounded.

#include <cstdint>
#include <string>

class TRawLoopbackClient {
 public:
  // Connects to 127.0.0.1:APort (a failed connect is a test failure; Connected() tells
  // whether it worked). ATimeoutMs bounds each receive of ReadLine, ReadAll and
  // ServerClosed, and each blocking send.
  explicit TRawLoopbackClient(std::int32_t APort, int ATimeoutMs = 5000);
  ~TRawLoopbackClient();
  TRawLoopbackClient(const TRawLoopbackClient&) = delete;
  TRawLoopbackClient& operator=(const TRawLoopbackClient&) = delete;

  bool Connected() const { return FConnected; }

  // False when the server has gone (the bytes could not all be sent).
  bool Send(const std::string& ABytes);
  // Ends our sending direction.
  void ShutdownSend();
  // Closes with a reset.
  void Reset();
  void Close();

  // Up to and without the next LF (a CR before it goes too); "<eof>" when the server closes
  // first, "<timeout>" when nothing comes in time.
  std::string ReadLine();
  // Everything until the server closes (what is buffered included).
  std::string ReadAll();
  // True when the server has closed the connection (within the receive time-out).
  bool ServerClosed();

  // One reply: the head up to the empty line and a body of its Content-Length, or its
  // chunks up to the last one and its trailer when the head says "Transfer-Encoding:
  // chunked" (as they came, framing and all); none without either. "" when the connection
  // closes or time runs out first, so a chunked body without its last chunk gives "".
  std::string ReadResponse(int ATimeoutMs = 3000);
  // Everything until the server closes; Closed() tells whether it did within the time.
  std::string ReadUntilClose(int ATimeoutMs = 3000);
  bool Closed() const { return FClosed; }
  // Whether the server ended the connection with a reset rather than an orderly close.
  bool WasReset() const { return FReset; }

 private:
  // Bytes received (appended to FPending) within ATimeoutMs; 0 at the end, -1 on time-out
  // or error (an error ends the connection too).
  int ReceiveSome(int ATimeoutMs);
  // Receives into FPending; false on close or time-out.
  bool ReceiveMore(int ATimeoutMs);

  int FHandle = -1;
  int FTimeoutMs;
  bool FConnected = false;
  bool FClosed = false;
  bool FReset = false;
  std::string FPending;
};

#endif  // TESTS_SUPPORT_RAWLOOPBACKCLIENT_H
