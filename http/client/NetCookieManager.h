#ifndef HTTP_CLIENT_NETCOOKIEMANAGER_H
#define HTTP_CLIENT_NETCOOKIEMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/cookies/NetCookie.h"
#include "net/sockets/NetBaseComponent.h"

class TNetURI;

// Told when a manager has made its store (OnCreate) or is about to free it (OnDestroy).
using TOnManagerEvent = std::function<void(TObject* ASender, TNetCookies* ACookieCollection)>;
// Told of each cookie that passed the host check; clearing VAccept drops it.
using TOnNewCookieEvent =
    std::function<void(TObject* ASender, TNetCookieRFC2109* ACookie, bool& VAccept)>;

// The HTTP client's cookie store: takes the "Set-Cookie" and "Set-Cookie2" values of the
// answers, keeps them by domain, and gives the "Cookie" text for each request.
//
// Thread rule: TakeCookie, TakeCookie2, CookiesForURL, CookiesFor and RemoveExpiredCookies
// may run on several threads at once (several clients that share one store): the store's
// index lock orders the changes of the store with each other and with the selection. The
// cookie being taken in is that thread's own until it is stored; OnNewCookie is called on the
// thread that takes the cookie in.
class TNetCookieManager : public TNetBaseComponent {
 public:
  // The bounds of the store, as browsers keep theirs: at most kMaxCookiesPerDomain cookies
  // under one domain and kMaxCookies in all (when a bound is reached, the cookie stored
  // longest ago goes first), and no cookie whose received text (name, value and
  // attributes) is longer than kMaxCookieSize bytes.
  static constexpr std::int32_t kMaxCookiesPerDomain = 180;
  static constexpr std::int32_t kMaxCookies = 3000;
  static constexpr std::int32_t kMaxCookieSize = 4096;

  // Makes CookieStore with the bounds above, then fires OnCreate (AOnCreate is set first,
  // so that a creator can hear it).
  explicit TNetCookieManager(TComponent* AOwner = nullptr, TOnManagerEvent AOnCreate = {});
  // RemoveExpiredCookies, fires OnDestroy, then frees CookieStore.
  ~TNetCookieManager() override;

  TOnManagerEvent OnCreate;
  TOnManagerEvent OnDestroy;
  TOnNewCookieEvent OnNewCookie;

  TNetCookies& CookieStore() { return *FCookieStore; }

  // A "Set-Cookie" value received from AHost for a request of ARequestPath: a new cookie in
  // the store, then the intake (AcceptCookie). With AGeneration, the store's Generation when
  // that request began, a cookie that comes after the store started again since then is
  // dropped: it belongs to the store as it was.
  void TakeCookie(const std::string& AText, const std::string& AHost,
                  const std::string& ARequestPath = "",
                  std::optional<std::uint64_t> AGeneration = std::nullopt);
  // A "Set-Cookie2" value: the same with an RFC 2965 cookie.
  void TakeCookie2(const std::string& AText, const std::string& AHost,
                   const std::string& ARequestPath = "",
                   std::optional<std::uint64_t> AGeneration = std::nullopt);

  // How many times the store has started again empty (RemoveAllCookies).
  std::uint64_t Generation() const { return FGeneration.load(); }

  // The "Cookie" text for a request of AURL (its Host, and its Path, which ends at the last
  // "/"): the unexpired cookies whose domain fits the host, whose path begins the URL's
  // path, that have a value, and that are not secure unless ASecure; longer paths first,
  // joined by "; ". Empty when nothing applies.
  std::string CookiesForURL(const TNetURI& AURL, bool ASecure);
  // The same for a host and a path given as texts.
  std::string CookiesFor(const std::string& AHost, const std::string& APath, bool ASecure);

  // Frees every stored cookie whose Expires lies before now.
  void RemoveExpiredCookies();
  // Frees every stored cookie: the store starts again empty, in a new Generation.
  void RemoveAllCookies();

 protected:
  virtual void NotifyCreate();
  virtual void NotifyDestroy();
  // Fires OnNewCookie with VAccept true; the result is VAccept.
  virtual bool NotifyNewCookie(TNetCookieRFC2109* ACookie);

  // Parses AText into ACookie (a cookie of the store), fills in a missing Domain (the host)
  // and Path (the request's default path), checks the domain against the host, asks
  // OnNewCookie and stores the cookie; a cookie that is not taken is freed. A text longer
  // than kMaxCookieSize is not parsed: the cookie is freed and a stored one of the same
  // name stays as it was.
  void AcceptCookie(TNetCookieRFC2109* ACookie, const std::string& AText, const std::string& AHost,
                    const std::string& ARequestPath,
                    std::optional<std::uint64_t> AGeneration = std::nullopt);

 private:
  // Frees every stored cookie for which AWhich is true, under the store's index lock.
  void RemoveCookiesIf(const std::function<bool(TNetCookieRFC2109& ACookie)>& AWhich);

  std::unique_ptr<TNetCookies> FCookieStore;  // owned
  // Taken around a new generation and around storing a cookie of a given one, so that no
  // cookie of an earlier generation lands after the store started again.
  std::mutex FGenerationLock;
  std::atomic<std::uint64_t> FGeneration{0};
};

#endif  // HTTP_CLIENT_NETCOOKIEMANAGER_H
