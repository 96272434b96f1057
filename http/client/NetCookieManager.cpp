/*
 * Takes cookie texts from replies into a store it owns and gives back the matching ones as one
 * "name=value; name=value" string. Both take methods create the cookie through the store and share
 * one path that parses it, fills in a missing domain or path, checks the host, asks the handler
 * and only then stores it. Lookups drop expired cookies first, then gather and order the rest.
 * Every removal goes through one walk over the index with its own test. A generation counter ties
 * storing to clearing: a cookie carrying an older generation than the current one is dropped.
 */
#include "http/client/NetCookieManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "http/messages/NetURI.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

TNetCookieManager::TNetCookieManager(TComponent* AOwner, TOnManagerEvent AOnCreate)
    : TNetBaseComponent(AOwner),
      OnCreate(std::move(AOnCreate)),
      FCookieStore(std::make_unique<TNetCookies>(this)) {
  // The caps are set before the handler runs, so cookies it loads into the store already fall
  // under them.
  FCookieStore->MaxCookies = kMaxCookies;
  FCookieStore->MaxCookiesPerDomain = kMaxCookiesPerDomain;
  NotifyCreate();
}

// The handler runs while the store still exists and after expired cookies are gone, so one that
// saves the cookies does not get stale ones.
TNetCookieManager::~TNetCookieManager() {
  RemoveExpiredCookies();
  NotifyDestroy();
  FCookieStore.reset();
}

void TNetCookieManager::NotifyCreate() {
  if (OnCreate) {
    OnCreate(this, FCookieStore.get());
  }
}

void TNetCookieManager::NotifyDestroy() {
  if (OnDestroy) {
    OnDestroy(this, FCookieStore.get());
  }
}

// With no handler set, the cookie is accepted.
bool TNetCookieManager::NotifyNewCookie(TNetCookieRFC2109* ACookie) {
  bool accept = true;
  if (OnNewCookie) {
    OnNewCookie(this, ACookie, accept);
  }
  return accept;
}

void TNetCookieManager::TakeCookie(const std::string& AText, const std::string& AHost,
                                   const std::string& ARequestPath,
                                   std::optional<std::uint64_t> AGeneration) {
  AcceptCookie(FCookieStore->NewCookie(), AText, AHost, ARequestPath, AGeneration);
}

void TNetCookieManager::TakeCookie2(const std::string& AText, const std::string& AHost,
                                    const std::string& ARequestPath,
                                    std::optional<std::uint64_t> AGeneration) {
  AcceptCookie(FCookieStore->NewCookie2965(), AText, AHost, ARequestPath, AGeneration);
}

// Owns ACookie from the call on: each way out either deletes it or hands it to the store.
void TNetCookieManager::AcceptCookie(TNetCookieRFC2109* ACookie, const std::string& AText,
                                     const std::string& AHost, const std::string& ARequestPath,
                                     std::optional<std::uint64_t> AGeneration) {
  if (AText.size() > static_cast<std::size_t>(kMaxCookieSize)) {
    delete ACookie;
    return;
  }
  bool accept = false;
  try {
    ACookie->ParseCookie(AText);
    if (ACookie->Domain.empty()) {
      // Filled in before the host check, so a cookie without a domain is matched against the host
      // that sent it.
      ACookie->Domain = AHost;
    }
    // A cookie that names no path (or one that cannot begin a request path) belongs to the
    // directory of the request that set it.
    if (ACookie->Path.empty() || ACookie->Path.front() != '/') {
      ACookie->Path = DefaultCookiePath(ARequestPath);
    }
    // The handler is asked only about cookies that match the host. It runs before the lock below
    // is taken, so it may itself clear the cookies.
    accept = ACookie->MatchesHost(AHost) && NotifyNewCookie(ACookie);
  } catch (...) {
    delete ACookie;
    throw;
  }
  if (!accept) {
    delete ACookie;
    return;
  }
  // Held across both the comparison and the store, so a clear cannot slip in between. For example,
  // a cookie taken with generation 3 is dropped once a clear has made it 4; without a generation
  // the comparison is skipped.
  std::scoped_lock lock(FGenerationLock);
  if (AGeneration && *AGeneration != FGeneration.load()) {
    delete ACookie;
    return;
  }
  FCookieStore->StoreCookie(ACookie);
}

std::string TNetCookieManager::CookiesForURL(const TNetURI& AURL, bool ASecure) {
  return CookiesFor(AURL.Host, AURL.Path, ASecure);
}

std::string TNetCookieManager::CookiesFor(const std::string& AHost, const std::string& APath,
                                          bool ASecure) {
  RemoveExpiredCookies();

  struct TCandidate {
    std::string Path;
    std::string Text;  // name=value
  };
  // Sorted by path without regard to letter case; a candidate goes before those with an
  // equal path that are there already.
  std::vector<TCandidate> sorted;
  {
    TNetCookieIndexGuard guard(*FCookieStore, false);
    TNetCookieList& index = guard.Index();
    for (std::int32_t d = 0; d < index.Count(); ++d) {
      const TNetCookieList* domainList = index.ListAt(d);
      if (domainList == nullptr || !CookieDomainMatches(AHost, index[d])) {
        continue;
      }
      for (std::int32_t c = domainList->Count() - 1; c >= 0; --c) {
        const TNetCookieRFC2109* cookie = domainList->CookieAt(c);
        if (cookie == nullptr || cookie->Path.empty() || !APath.starts_with(cookie->Path) ||
            (cookie->Secure && !ASecure) || cookie->Value.empty()) {
          continue;
        }
        // Paths here are all prefixes of APath, so text order is also length order. A list of A
        // "/", B "/docs", C "/" is walked C, B, A and gives A, C, B here, which goes out as B, C,
        // A.
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), cookie->Path,
                                         [](const TCandidate& AEntry, const std::string& APathKey) {
                                           return CompareText(AEntry.Path, APathKey) < 0;
                                         });
        sorted.insert(at, TCandidate{cookie->Path, cookie->ClientCookieText()});
      }
    }
  }

  // From the last to the first: longer paths come first.
  std::string result;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if (!result.empty()) {
      result += "; ";
    }
    result += it->Text;
  }
  return result;
}

void TNetCookieManager::RemoveExpiredCookies() {
  const TDateTime now = Now();
  RemoveCookiesIf([now](TNetCookieRFC2109& ACookie) {
    // A cookie without an expiry date is kept.
    return !ACookie.Expires().empty() && InternetDateToLocal(ACookie.Expires()) < now;
  });
}

void TNetCookieManager::RemoveAllCookies() {
  std::scoped_lock lock(FGenerationLock);
  // Raised under the lock that storing takes, so a cookie is either stored before the clear and
  // removed by it, or refused after it.
  ++FGeneration;
  RemoveCookiesIf([](TNetCookieRFC2109&) { return true; });
}

void TNetCookieManager::RemoveCookiesIf(
    const std::function<bool(TNetCookieRFC2109& ACookie)>& AWhich) {
  TNetCookieIndexGuard guard(*FCookieStore, true);
  TNetCookieList& index = guard.Index();
  for (std::int32_t d = 0; d < index.Count(); ++d) {
    TNetCookieList* domainList = index.ListAt(d);
    if (domainList == nullptr) {
      continue;
    }
    // From the end: a freed cookie takes its own entry out of the list.
    for (std::int32_t c = domainList->Count() - 1; c >= 0; --c) {
      // Count is read anew because a delete may have shrunk the list to c entries or fewer.
      if (c >= domainList->Count()) {
        continue;
      }
      TNetCookieRFC2109* cookie = domainList->CookieAt(c);
      if (cookie != nullptr && AWhich(*cookie)) {
        delete cookie;
      }
    }
  }
}
