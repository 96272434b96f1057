#ifndef HTTP_CLIENT_TESTS_SCRIPTEDTARGET_H
#define HTTP_CLIENT_TESTS_SCRIPTEDTARGET_H

// A scripted HTTP target on 127.0.0.1 for the answers that real servers do not give: it
// accepts connections one after the other on its own thread (or, made concurrent, serves
// each connection on a thread of its own), reads each request head and sends what the
// test's responder returns for it. It records every request head with the
// number of the connection it came on. Every wait is bounded; the destructor stops and
// joins.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the target does with one request.
struct TTargetReply {
  std::string Bytes;   // sent as they are
  bool Close = false;  // close the connection after sending
  bool Hang = false;   // after sending, keep the connection open and send nothing more
  bool Reset = false;  // after sending, close the connection with a reset
};

class TScriptedTarget {
 public:
  // AIndex counts the requests from 0 over all connections.
  using TResponder = std::function<TTargetReply(const std::string& ARequestHead, int AIndex)>;

  // AConcurrent: every connection is served on its own thread as soon as it is accepted, and
  // the responder may be called on several threads at once.
  explicit TScriptedTarget(TResponder AResponder, bool AConcurrent = false);
  ~TScriptedTarget();
  TScriptedTarget(const TScriptedTarget&) = delete;
  TScriptedTarget& operator=(const TScriptedTarget&) = delete;

  std::int32_t Port() const { return FPort; }
  // The request heads received so far (request line to the blank line, inclusive).
  std::vector<std::string> Requests() const;
  // The body of each request, as its Content-Length announced it ("" without one).
  std::vector<std::string> Bodies() const;
  // For each request, the number (from 1) of the connection that carried it.
  std::vector<int> RequestConnections() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  void Run();
  // Serves one accepted connection until the client closes it or the target stops.
  void Serve(int AHandle, int AConnection);
  // The Content-Length of a request head, or 0.
  static std::size_t AnnouncedLength(const std::string& AHead);

  TResponder FResponder;
  bool FConcurrent;
  int FListener = -1;
  std::int32_t FPort = 0;
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::vector<std::string> FRequests;  // guarded by FLock
  std::vector<std::string> FBodies;
  std::vector<int> FRequestConnections;
  int FConnections = 0;
  std::thread FThread;
  std::vector<std::thread> FServers;  // the concurrent connections' threads; Run's own
};

#endif  // HTTP_CLIENT_TESTS_SCRIPTEDTARGET_H
