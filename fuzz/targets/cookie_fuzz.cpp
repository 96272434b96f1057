// Cookie intake in both forms. The input is one "Set-Cookie" value per line; a line that
// starts with "2 " is a "Set-Cookie2" value. The first byte picks the host and the request
// path that sent them. Nothing of the intake may raise, every stored cookie must fit the host
// that sent it and be a live cookie of the store, and asking for cookie texts, expiring and
// freeing must stay within memory. The same lines also go through the server's side: parsed
// as a browser's cookies, and parsed and composed as the server's own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/client/NetCookieManager.h"
#include "http/cookies/NetCookie.h"

namespace {

const char* const kHosts[] = {"a.b.c", "b.c", "WWW.Example.COM", "10.0.0.1", "h", ""};
const char* const kPaths[] = {"/", "/a/b/page.html", "", "/a/"};

// Every entry of the domain index names a cookie of the store that fits the sending host.
void CheckIndex(TNetCookieManager& AManager, const std::string& AHost) {
  TNetCookies& store = AManager.CookieStore();
  TNetCookieIndexGuard guard(store, false);
  std::int32_t indexed = 0;
  for (std::int32_t d = 0; d < guard.Index().Count(); ++d) {
    const TNetCookieList* domainList = guard.Index().ListAt(d);
    if (domainList == nullptr) {
      std::abort();
    }
    for (std::int32_t c = 0; c < domainList->Count(); ++c) {
      const TNetCookieRFC2109* cookie = domainList->CookieAt(c);
      if (cookie == nullptr || cookie->Collection() != &store ||
          !CookieDomainMatches(AHost, cookie->Domain) || cookie->Path.empty() ||
          cookie->Path.front() != '/') {
        std::abort();
      }
      ++indexed;
    }
  }
  if (indexed != store.Count()) {
    std::abort();  // every cookie of the intake is indexed or freed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const std::string host = kHosts[Data[0] % std::size(kHosts)];
  const std::string path = kPaths[(Data[0] / std::size(kHosts)) % std::size(kPaths)];
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 1; i < Size; ++i) {
    const char c = static_cast<char>(Data[i]);
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);

  {
    TNetCookieManager manager;
    for (const std::string& text : lines) {
      if (text.starts_with("2 ")) {
        manager.TakeCookie2(text.substr(2), host, path);
      } else {
        manager.TakeCookie(text, host, path);
      }
    }
    CheckIndex(manager, host);
    for (const char* asked : kHosts) {
      manager.CookiesFor(asked, "/", false);
      manager.CookiesFor(asked, "/a/b/", true);
    }
    CheckIndex(manager, host);
  }

  TNetServerCookies browser;
  TNetServerCookies own;
  for (const std::string& text : lines) {
    browser.AddFromText(text);
    TNetServerCookie* cookie = own.NewServerCookie();
    cookie->ParseCookie(text);
    cookie->ServerCookieText();
  }
  browser.FindCookieIndex(0, "NETHTTPSESSIONID");
  return 0;
}
