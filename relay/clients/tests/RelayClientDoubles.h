#ifndef RELAY_CLIENTS_TESTS_RELAYCLIENTDOUBLES_H
#define RELAY_CLIENTS_TESTS_RELAYCLIENTDOUBLES_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "platform/Classes.h"
#include "relay/clients/RelayClient.h"
#include "relay/clients/RelayClientPool.h"

// A relay client that records each fetch (GetToSink, PostToSink) with the request values it
// was sent with, and answers with Body or with whatever OnFetch does.
class TFakeRelayClient : public TRelayClient {
 public:
  struct TCall {
    std::string URL;
    std::string UserAgent, Accept, AcceptCharSet, AcceptEncoding, AcceptLanguage, Referer, Host;
    bool PoolFreeDuringCall;  // no client of Pool was taken during the call
    std::string Method = "GET";
    std::string PostedBody;  // a POST's body and Content-Type
    std::string ContentType;
  };

  TFakeRelayClient() { FResponse.StatusLine = "HTTP/1.1 200 OK"; }

  TNetHTTPRequest& Request() override { return FRequest; }
  TNetHTTPResponse& Response() override { return FResponse; }

  // Records the fetch of AURL and returns the body it answers with.
  std::string Fetch(const std::string& AURL) {
    const int inFlight = ++FInFlight;
    {
      std::scoped_lock lock(FLock);
      // What the request's head would say on the wire (the real client composes it so).
      FRequest.ComposeHeaders();
      const TNetHeaderList& sent = FRequest.HeaderLines();
      FCalls.push_back({AURL, sent.GetHeader("User-Agent"), sent.GetHeader("Accept"),
                        sent.GetHeader("Accept-Charset"), sent.GetHeader("Accept-Encoding"),
                        sent.GetHeader("Accept-Language"), sent.GetHeader("Referer"),
                        sent.GetHeader("Host"), Pool != nullptr && Pool->AllFree(), "GET", "", ""});
      if (inFlight > FMaxInFlight) {
        FMaxInFlight = inFlight;
      }
    }
    struct TLeave {
      std::atomic<int>& Count;
      ~TLeave() { --Count; }
    } leave{FInFlight};
    if (OnFetch) {
      return OnFetch(AURL);
    }
    return Body;
  }

  // Streams what Fetch returns: the head of Response (its length when it has one),
  // then the body in one piece, or whatever OnGetToSink does with the sink after the head.
  void GetToSink(const std::string& AURL, TNetHTTPBodySink& ASink) override {
    const std::string body = Fetch(AURL);
    MirrorTypedHead();
    const std::int64_t length = FResponse.ContentLength() >= 0 ? FResponse.ContentLength() : -1;
    if (ASink.HeadReceived(FResponse, length)) {
      if (OnGetToSink) {
        OnGetToSink(ASink);
      } else if (!body.empty()) {
        ASink.BodyReceived(body.data(), static_cast<std::int64_t>(body.size()));
      }
    }
  }

  // A GetToSink that records the POST, its body and its Content-Type.
  void PostToSink(const std::string& AURL, TStream& ASource, TNetHTTPBodySink& ASink) override {
    GetToSink(AURL, ASink);
    std::string body(static_cast<std::size_t>(ASource.Size()), '\0');
    ASource.SetPosition(0);
    ASource.Read(body.data(), static_cast<std::int64_t>(body.size()));
    std::scoped_lock lock(FLock);
    FCalls.back().Method = "POST";
    FCalls.back().PostedBody = body;
    FCalls.back().ContentType = FRequest.HeaderLines().GetHeader("Content-Type");
  }

  std::vector<TCall> Calls() const {
    std::scoped_lock lock(FLock);
    return FCalls;
  }
  int MaxInFlight() const {
    std::scoped_lock lock(FLock);
    return FMaxInFlight;
  }

  std::string Body = "body";
  // The pool the client is leased from, for PoolFreeDuringCall; set before use.
  const TRelayClientPool* Pool = nullptr;
  // Set before the client is shared between threads.
  std::function<std::string(const std::string& AURL)> OnFetch;
  std::function<void(TNetHTTPBodySink& ASink)> OnGetToSink;

 private:
  // The head lines of Response as the client would have read them, from its typed fields,
  // which the tests set.
  void MirrorTypedHead() {
    TNetHeaderList& lines = FResponse.HeaderLines();
    lines.Clear();
    const auto add = [&lines](const char* AName, const std::string& AValue) {
      if (!AValue.empty()) {
        lines.Add(std::string(AName) + ": " + AValue);
      }
    };
    add("Server", FResponse.Server);
    add("Content-Type", FResponse.ContentType);
    add("Content-Language", FResponse.ContentLanguage);
    add("Content-Version", FResponse.ContentVersion);
    add("Content-Encoding", FResponse.ContentEncoding);
    add("Location", FResponse.Location);
    if (FResponse.ContentLength() >= 0) {
      add("Content-Length", std::to_string(FResponse.ContentLength()));
    }
  }

  TNetHTTPRequest FRequest;
  TNetHTTPResponse FResponse;
  mutable std::mutex FLock;
  std::vector<TCall> FCalls;
  std::atomic<int> FInFlight{0};
  int FMaxInFlight = 0;
};

#endif  // RELAY_CLIENTS_TESTS_RELAYCLIENTDOUBLES_H
