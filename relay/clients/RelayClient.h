#ifndef RELAY_CLIENTS_RELAYCLIENT_H
#define RELAY_CLIENTS_RELAYCLIENT_H

#include <string>

class TNetHTTPBodySink;
class TStream;
class TNetHTTPRequest;
class TNetHTTPResponse;

// What the relay handler needs of the HTTP client that fetches from the target: the
// request record it sends, the response record of the last exchange, and a GET or POST that
// streams the answer. A client is not safe for concurrent
// use; the handler uses one only while it holds it leased from the relay's client pool
// (TRelayClientPool).
class TRelayClient {
 public:
  TRelayClient() = default;
  virtual ~TRelayClient() = default;
  TRelayClient(const TRelayClient&) = delete;
  TRelayClient& operator=(const TRelayClient&) = delete;

  // The request record used by the next GetToSink or PostToSink; it keeps its values between calls.
  virtual TNetHTTPRequest& Request() = 0;
  // The response record as the last exchange left it (not reset before a request).
  virtual TNetHTTPResponse& Response() = 0;
  // Performs a GET of AURL and hands the final answer to ASink as it arrives, whatever its
  // status: its head once it is read, then its body in pieces (see
  // TNetCustomHTTP::GetToSink). Raises an Exception descendant on any failure to get it: one
  // before the head before ASink hears of it, one in the body after the head.
  virtual void GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink) = 0;
  // Performs a POST of AURL with the body ASource (sent whole, from its start, with the
  // request record's ContentType) and hands the answer to ASink as GetToSink does.
  virtual void PostToSink(const std::string& AURL, TStream& ASource, TNetHTTPBodySink& ASink) = 0;
  // Closes the connection kept to the target, if any: the next fetch opens a new one. Only
  // by the holder of the client (see TRelayClientPool::DisconnectAll).
  virtual void Disconnect() {}
};

#endif  // RELAY_CLIENTS_RELAYCLIENT_H
