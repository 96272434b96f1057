#ifndef RELAY_CLIENTS_RELAYCLIENT_H
#define RELAY_CLIENTS_RELAYCLIENT_H

#include <string>

class TNetHTTPBodySink;
class TStream;
class TNetHTTPRequest;
class TNetHTTPResponse;
enum class TNetHTTPMethod;  // http/messages/NetHTTPHeaderInfo.h

// What the relay handler needs of the HTTP client that fetches from the target: the
// request record it sends, the response record of the last exchange, and a request of any
// method that streams the answer. A client is not safe for concurrent use; the handler uses
// one only while it holds it leased from the relay's client pool (TRelayClientPool).
class TRelayClient {
 public:
  TRelayClient() = default;
  virtual ~TRelayClient() = default;
  TRelayClient(const TRelayClient&) = delete;
  TRelayClient& operator=(const TRelayClient&) = delete;

  // The request record used by the next RequestToSink; it keeps its values between calls.
  virtual TNetHTTPRequest& Request() = 0;
  // The response record as the last exchange left it (not reset before a request).
  virtual TNetHTTPResponse& Response() = 0;
  // Sends a request of AMethod for AURL, with the body ASource when it is not null (sent
  // whole, from its start, with the request record's ContentType), and hands the final
  // answer to ASink as it arrives, whatever its status: its head once it is read, then its
  // body in pieces (see TNetCustomHTTP::RequestToSink, which also says which methods send a
  // body and that a HEAD's answer has none). Raises an Exception descendant on any failure
  // to get it: one before the head before ASink hears of it, one in the body after the head.
  virtual void RequestToSink(TNetHTTPMethod AMethod, const std::string& AURL, TStream* ASource,
                             TNetHTTPBodySink& ASink) = 0;
  // Closes the connection kept to the target, if any: the next fetch opens a new one. Only
  // by the holder of the client (see TRelayClientPool::DisconnectAll).
  virtual void Disconnect() {}
};

#endif  // RELAY_CLIENTS_RELAYCLIENT_H
