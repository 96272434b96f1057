// Authentication challenges and byte ranges. The input is a header block: its
// "WWW-Authenticate" and "Proxy-Authenticate" values are the challenges that the client's
// schemes read, its "Content-Range" and "Range" values the ranges of a reply and a request.
// A challenge may set parameters of the scheme, but never the credentials: the answer to
// it carries the program's user name and password exactly, and without a user name set the
// scheme asks the program. A range read from a header holds no bound that the header did
// not give, and a request's range goes out and comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/FuzzWire.h"
#include "http/messages/NetAuthentication.h"
#include "http/messages/NetCoderMIME.h"
#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

void AnswerChallenges(const TStringList& AChallenges, const std::string& ABlock) {
  for (std::int32_t i = 0; i < AChallenges.Count(); ++i) {
    const std::string scheme = AChallenges[i].substr(0, AChallenges[i].find(' '));
    const TNetAuthenticationClass schemeClass = FindAuthScheme(scheme);
    if (schemeClass == nullptr) {
      continue;
    }
    for (const bool withUser : {false, true}) {
      std::unique_ptr<TNetAuthentication> auth = schemeClass->Create();
      if (withUser) {
        auth->SetAuthUser("user");
        auth->SetAuthPassword("pass");
      }
      auth->SetChallenge(AChallenges);
      const TNetAuthAction action = auth->NextAction();
      if (!withUser && action != TNetAuthAction::aaAskProgram) {
        FuzzFail("a challenge supplied the credentials", ABlock);
      }
      if (withUser) {
        const std::string expected =
            "Basic " + QuickEncode(NetEncoderClass<TNetEncoderMIME>, "user:pass");
        if (action != TNetAuthAction::aaSendRequest || auth->HeaderValue() != expected) {
          FuzzFail("a challenge changed the credentials: " + auth->HeaderValue(), ABlock);
        }
      }
      // The following steps of the same exchange.
      for (std::int32_t step = 1; step < 4; ++step) {
        auth->StepIndex = step;
        (void)auth->NextAction();
        (void)auth->HeaderValue();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string block(reinterpret_cast<const char*>(Data), Size);

  TNetHTTPResponse response(nullptr);
  response.HeaderLines().SetText(block);
  try {
    response.ParseHeaders();
  } catch (const EConvertError&) {
    // A malformed value that parsing reports.
  }
  AnswerChallenges(response.WWWAuthenticate(), block);
  AnswerChallenges(response.ProxyAuthenticate(), block);
  const std::string contentRange = response.HeaderLines().GetHeader("Content-Range");
  for (const std::uint32_t bound : {response.ContentRangeStart, response.ContentRangeEnd}) {
    if (bound != 0 && contentRange.find(std::to_string(bound)) == std::string::npos) {
      FuzzFail("a Content-Range bound the header does not hold: " + std::to_string(bound), block);
    }
  }

  TNetRequestHeaderInfo request;
  request.HeaderLines().SetText(block);
  try {
    request.ParseHeaders();
  } catch (const EConvertError&) {
    // As above.
  }
  const std::string range = request.HeaderLines().GetHeader("Range");
  for (const std::uint32_t bound : {request.ContentRangeStart, request.ContentRangeEnd}) {
    if (bound != 0 && range.find(std::to_string(bound)) == std::string::npos) {
      FuzzFail("a Range bound the header does not hold: " + std::to_string(bound), block);
    }
  }
  TNetRequestHeaderInfo again;
  request.ComposeHeaders();
  again.HeaderLines().SetText(request.HeaderLines().Text());
  again.ParseHeaders();
  if (again.ContentRangeStart != request.ContentRangeStart ||
      again.ContentRangeEnd != request.ContentRangeEnd) {
    FuzzFail("a Range that did not come back as it went out", block);
  }
  return 0;
}
