#ifndef HTTP_COOKIES_NETCOOKIE_H
#define HTTP_COOKIES_NETCOOKIE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Collection.h"
#include "platform/ReadWriteLock.h"

// The cookie model shared by both sides: a cookie is parsed from, and composed back into,
// the attribute syntax of Netscape cookies, RFC 2109 and RFC 2965. The HTTP server keeps
// the browser's cookies and its own in a TNetServerCookies per record; the client's cookie
// manager (NetCookieManager) keeps a TNetCookies with an index by domain.
//
// Thread rule: a cookie is parsed and changed by one thread at a time. In a TNetCookies, the
// domain index and the collection's list of cookies are shared: IndexLock guards both, so
// that making a cookie (NewCookie, NewCookie2965, NewServerCookie), storing it
// (StoreCookie), freeing a cookie (which leaves the index and the list), and reading or
// changing the index under TNetCookieIndexGuard may run on several threads at once. The
// collection's own list operations (Add, Insert, Delete, Clear, Items, Count, CookieAt,
// FindCookieIndex, Assign) are for one thread at a time, with no other use beside them.

// Which attribute syntax a cookie follows; it decides whether "expires" is written.
enum class TNetCookieDialect { cdNetscape, cdRFC2109, cdRFC2965 };

class TNetCookies;

// ---------------------------------------------------------------------------------------
// Cookie objects. Each is a collection item of a TNetCookies (or stands alone).

class TNetNetscapeCookie : public TCollectionItem {
 public:
  explicit TNetNetscapeCookie(TCollection* ACollection = nullptr);
  // In a TNetCookies: takes its index lock for writing, removes this cookie's entry from the
  // per-domain list and leaves the collection under it.
  ~TNetNetscapeCookie() override;

  // From a TNetCookieRFC2109 (or a subclass): parses its ServerCookieText (which becomes
  // SourceText), then takes over its fields as they are: the composed text of a cookie
  // without a value has no "name=", that of an RFC 2109 cookie no expiry, and neither
  // carries the RFC 2965 attributes. Any other source is ignored.
  void Assign(const TPersistent* ASource) override;

  std::string SourceText;  // the text last parsed
  std::string Domain;
  // An Internet date as received or composed; set through AssignExpires.
  const std::string& Expires() const { return FExpires; }
  std::string CookieName;
  std::string Path;
  bool Secure = false;
  std::string Value;
  TNetCookieDialect Dialect = TNetCookieDialect::cdNetscape;

  // Parses a cookie text ("name=value; attr=value; flag") unless it equals SourceText.
  void ParseCookie(const std::string& AText);

  // The attribute text: name=value, path, expires (Netscape dialect only), domain, secure.
  virtual std::string ComposeCookie();
  // The Expires setter.
  virtual void AssignExpires(const std::string& AText);
  // What a server writes after "Set-Cookie: ": ComposeCookie.
  virtual std::string ServerCookieText();
  // What a client writes in "Cookie": name=value.
  virtual std::string ClientCookieText() const;
  // Reads the normalised attribute list that ParseCookie makes.
  virtual void ApplyAttributes(const TStringList& AList);
  // Whether Domain fits the host that sent the cookie (see CookieDomainMatches).
  virtual bool MatchesHost(const std::string& AServerHost) const;

  // When its collection first stored it (StoreCookie), as a count: a cookie stored later has
  // a larger one. 0 while it is not stored. An update of the stored cookie keeps it, and
  // Assign does not copy it.
  std::uint64_t StoreOrder() const { return FStoreOrder; }

 protected:
  std::string FExpires;

 private:
  friend class TNetCookies;
  std::uint64_t FStoreOrder = 0;
};

class TNetCookieRFC2109 : public TNetNetscapeCookie {
 public:
  explicit TNetCookieRFC2109(TCollection* ACollection = nullptr);

  std::int64_t MaxAge = -1;  // seconds; -1 = none
  std::string Version;
  std::string Comment;

  // Adds "max-age" (when MaxAge >= 0 and there is no Expires), "comment" and "version".
  std::string ComposeCookie() override;
  // A date that converts also sets MaxAge to the whole seconds from now until then.
  void AssignExpires(const std::string& AText) override;
  // Adds MAX-AGE, VERSION and COMMENT; a cookie without Expires becomes a Netscape one,
  // whose lifetime (when MaxAge >= 0) is written as its Expires.
  void ApplyAttributes(const TStringList& AList) override;
};

class TNetCookieRFC2965 : public TNetCookieRFC2109 {
 public:
  explicit TNetCookieRFC2965(TCollection* ACollection = nullptr);

  std::string CommentURL;
  bool Discard = false;
  std::vector<std::int32_t> PortList;

  // Stores a port at AIndex, which is at most one past the end; any other index raises
  // ENetException "Index out of range.".
  void SetPortAt(std::int32_t AIndex, std::int32_t AValue);

  // Adds CommentURL, DISCARD and the ports of "Port": none or an empty quoted list gives
  // [80]; a quoted, comma-separated list gives its numbers (parts that are not numbers are
  // skipped); a value not in quotes leaves PortList as it was.
  void ApplyAttributes(const TStringList& AList) override;
};

// A cookie that the HTTP server sends; it writes its own "expires" from MaxAge.
class TNetServerCookie : public TNetCookieRFC2109 {
 public:
  explicit TNetServerCookie(TCollection* ACollection = nullptr);

  // With MaxAge >= 0, first sets Expires to now plus MaxAge seconds in GMT
  // ("Sun, 6-Nov-1994 08:49:37 GMT"); then as an RFC 2109 cookie.
  std::string ComposeCookie() override;
};

// ---------------------------------------------------------------------------------------
// Collections

// A string list whose entries carry objects: the domain index (domain text to its
// per-domain TNetCookieList, owned by the TNetCookies) and a per-domain list (cookie name
// to cookie, not owned: the collection owns the cookies). Look-ups ignore letter case.
class TNetCookieList : public TObject, public TStringList {
 public:
  // The object of entry AIndex as a cookie, or nullptr when it is none.
  TNetCookieRFC2109* CookieAt(std::int32_t AIndex) const;
  // The object of entry AIndex as a per-domain list, or nullptr when it is none.
  TNetCookieList* ListAt(std::int32_t AIndex) const;
};

// An owned collection of TNetCookieRFC2109 items with an index by domain.
class TNetCookies : public TOwnedCollection {
 public:
  explicit TNetCookies(TObject* AOwner = nullptr);
  // Clears the collection first (each cookie removes its own index entry), then frees the
  // per-domain lists and the index.
  ~TNetCookies() override;

  // A new empty cookie of that class in the collection (not in the index), added under the
  // index lock. Thread safe.
  TNetCookieRFC2109* NewCookie();
  TNetCookieRFC2965* NewCookie2965();
  // NewCookie, then ParseCookie(AText) on it; the cookie stays out of the index.
  TNetCookieRFC2109* AddFromText(const std::string& AText);
  // Enters a cookie of this collection into the index under its Domain and CookieName.
  // When a cookie of that domain and name is stored already, the stored one takes over
  // the new one's content (Assign) and keeps its place and its StoreOrder, and ACookie is
  // freed. A cookie of a new name first makes room within the bounds below: while its
  // domain holds MaxCookiesPerDomain cookies, the one of that domain stored longest ago is
  // freed; then, while the index holds MaxCookies, the one stored longest ago of any
  // domain. A domain whose last cookie is freed that way leaves the index.
  void StoreCookie(TNetCookieRFC2109* ACookie);

  // The bounds that StoreCookie keeps on the index; 0 is no bound.
  std::int32_t MaxCookies = 0;
  std::int32_t MaxCookiesPerDomain = 0;
  // The collection item at AIndex (nullptr for an item of another class); raises
  // EListError "List index out of bounds (%d)" outside the collection.
  TNetCookieRFC2109* CookieAt(std::int32_t AIndex) const;
  // The first index at or after AFirst whose CookieName equals AName (letter case
  // ignored); -1 when there is none or AFirst is past the end.
  std::int32_t FindCookieIndex(std::int32_t AFirst, const std::string& AName) const;

  // Take or release IndexLock for reading or writing. The thread that holds it for
  // writing may take it again for writing or reading. Thread safe.
  TNetCookieList& LockDomainIndex(bool AForWrite);
  void UnlockDomainIndex(bool AForWrite);
  // The lock that guards the domain index. Thread safe.
  TReadWriteLock& IndexLock() { return FIndexLock; }

 private:
  // Frees the cookie of the index that was stored longest ago, and drops its domain's list
  // when that leaves it empty, unless it is AKeep. The caller holds the index lock for
  // writing.
  void FreeOldestCookie(const TNetCookieList* AKeep);

  std::unique_ptr<TNetCookieList> FDomainIndex;  // owned, and so are its entries' lists
  TReadWriteLock FIndexLock;                     // guards FDomainIndex
  std::uint64_t FStoreCount = 0;                 // the last StoreOrder given; under FIndexLock
};

// Holds a collection's index lock (for reading or writing) for the life of the guard.
class TNetCookieIndexGuard {
 public:
  TNetCookieIndexGuard(TNetCookies& ACookies, bool AForWrite)
      : FCookies(ACookies), FForWrite(AForWrite), FIndex(ACookies.LockDomainIndex(AForWrite)) {}
  ~TNetCookieIndexGuard() { FCookies.UnlockDomainIndex(FForWrite); }
  TNetCookieIndexGuard(const TNetCookieIndexGuard&) = delete;
  TNetCookieIndexGuard& operator=(const TNetCookieIndexGuard&) = delete;

  TNetCookieList& Index() { return FIndex; }

 private:
  TNetCookies& FCookies;
  bool FForWrite;
  TNetCookieList& FIndex;
};

// The HTTP server's collection: the browser's cookies of a request, or the cookies that a
// response sets. Each server record (http/messages) makes its own and frees it with itself.
class TNetServerCookies : public TNetCookies {
 public:
  explicit TNetServerCookies(TObject* AOwner = nullptr) : TNetCookies(AOwner) {}

  // A new empty server cookie in the collection.
  TNetServerCookie* NewServerCookie();
};

// ---------------------------------------------------------------------------------------
// Matching rules (RFC 6265)

// Whether a cookie of ADomain belongs to AHost: one leading "." of ADomain is ignored;
// then the host equals the domain or ends in "." + domain, letter case ignored. A host
// that is an IP address fits only a domain that equals it. An empty domain fits nothing.
bool CookieDomainMatches(const std::string& AHost, const std::string& ADomain);

// The path of a cookie that names none: the directory of the request's path without its
// last "/" ("/a/b/page" and "/a/b/" give "/a/b"), or "/" when the path has a single "/",
// is empty or does not begin with "/".
std::string DefaultCookiePath(const std::string& ARequestPath);

#endif  // HTTP_COOKIES_NETCOOKIE_H
