#include "relay/handler/RelayHeaderPolicy.h"

#include <array>

#include "http/messages/NetHeaderList.h"
#include "relay/confine/RelayConfinement.h"
#include "relay/confine/RelayContentDecoder.h"

namespace {

using enum TRelayHeaderRule;
using TRequest = TNetRequestHeaderInfo;
using TAnswer = TNetResponseHeaderInfo;

// Toward the target.
constexpr std::array kRequestHeaders = {
    TRelayRequestHeader{"User-Agent", hrIdentity, &TRequest::UserAgent, nullptr},
    TRelayRequestHeader{"Accept", hrBrowser, &TRequest::Accept, "Accept"},
    TRelayRequestHeader{"Accept-Charset", hrBrowser, &TRequest::AcceptCharSet, "AcceptCharSet"},
    TRelayRequestHeader{"Accept-Encoding", hrCodings, &TRequest::AcceptEncoding, "AcceptEncoding"},
    TRelayRequestHeader{"Accept-Language", hrBrowser, &TRequest::AcceptLanguage, "AcceptLanguage"},
    TRelayRequestHeader{"Referer", hrReferer, &TRequest::Referer, "Referer"},
    TRelayRequestHeader{"Host", hrByClient, &TRequest::Host, "Host"},
    TRelayRequestHeader{"Content-Type", hrFormOnly, &TRequest::ContentType, nullptr},
    TRelayRequestHeader{"Cookie", hrByClient, nullptr, nullptr},
};

// Toward the browser.
constexpr std::array kAnswerHeaders = {
    TRelayAnswerHeader{"Server", hrTarget, &TAnswer::Server},
    TRelayAnswerHeader{"Content-Type", hrTarget, &TAnswer::ContentType},
    TRelayAnswerHeader{"Content-Language", hrTarget, &TAnswer::ContentLanguage},
    TRelayAnswerHeader{"Content-Version", hrTarget, &TAnswer::ContentVersion},
    TRelayAnswerHeader{"Content-Encoding", hrBodyCoding, &TAnswer::ContentEncoding},
    TRelayAnswerHeader{"Content-Length", hrBodyCoding, nullptr},
    TRelayAnswerHeader{"Location", hrRelocated, &TAnswer::Location},
    TRelayAnswerHeader{"Set-Cookie", hrByClient, nullptr},
    TRelayAnswerHeader{"Content-Security-Policy", hrRelayOwn, nullptr},
    TRelayAnswerHeader{"Referrer-Policy", hrRelayOwn, nullptr},
};

}  // namespace

std::span<const TRelayRequestHeader> RelayRequestHeaders() {
  return kRequestHeaders;
}

std::span<const TRelayAnswerHeader> RelayAnswerHeaders() {
  return kAnswerHeaders;
}

void PrepareTargetRequest(const TNetHTTPRequestInfo& ABrowser, const TRelayRequestValues& AValues,
                          TNetRequestHeaderInfo& ATargetRequest) {
  const TRequest& browser = ABrowser;
  for (const TRelayRequestHeader& header : kRequestHeaders) {
    if (header.Field == nullptr) {
      continue;
    }
    std::string value;
    switch (header.Rule) {
      case hrBrowser:
        value = browser.*header.Field;
        break;
      case hrIdentity:
        value = AValues.UserAgent;
        break;
      case hrCodings:
        // While links are kept on the relay, the target may answer only in a coding that the
        // relay can undo to read the links.
        value = AValues.Confined ? DecodableAcceptEncoding(browser.*header.Field)
                                 : browser.*header.Field;
        break;
      case hrReferer:
        value = AValues.Referer;
        break;
      case hrFormOnly:
        // The record's typed field has a default of its own; the browser's line is what it sent.
        value = AValues.Form ? ABrowser.HeaderLines().GetHeader(header.Name) : std::string();
        break;
      default:
        break;  // hrByClient: the client fills it in
    }
    ATargetRequest.*header.Field = std::move(value);
  }
}

void PassAnswerHeaders(const TNetResponseHeaderInfo& ATargetAnswer,
                       const TRelayAnswerValues& AValues, TNetHTTPResponseInfo& AReply) {
  TAnswer& reply = AReply;
  for (const TRelayAnswerHeader& header : kAnswerHeaders) {
    switch (header.Rule) {
      case hrTarget:
        reply.*header.Field = ATargetAnswer.*header.Field;
        break;
      case hrBodyCoding:
        if (header.Field != nullptr) {
          reply.*header.Field = AValues.WithBody && !AValues.BodyRewritten
                                    ? ATargetAnswer.*header.Field
                                    : std::string();
        } else {
          // A rewritten body ends with the close; one that is not sent has no length to give.
          AReply.SetContentLength(AValues.WithBody && !AValues.BodyRewritten ? AValues.BodyLength
                                                                             : -1);
        }
        break;
      case hrRelocated:
        reply.*header.Field = AValues.Location;
        break;
      default:
        break;  // hrByClient: the cookie store's; hrRelayOwn: SetRelayPolicyHeaders
    }
  }
  if (!AValues.WithBody) {
    reply.ContentType.clear();
  }
}

void SetRelayPolicyHeaders(TNetHTTPResponseInfo& AReply) {
  AReply.CustomHeaders().SetHeader("Content-Security-Policy", kRelayContentSecurityPolicy);
  AReply.CustomHeaders().SetHeader("Referrer-Policy", kRelayReferrerPolicy);
}
