#include "http/cookies/NetCookie.h"

#include <cmath>
#include <utility>

#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "name=value" added to a "; "-separated attribute text, when the value is not empty.
void AppendAttribute(std::string& VText, const std::string& AName, const std::string& AValue) {
  if (AValue.empty()) {
    return;
  }
  if (!VText.empty()) {
    VText += "; ";
  }
  VText += AName;
  VText += '=';
  VText += AValue;
}

void AppendFlag(std::string& VText, const char* AFlag) {
  if (!VText.empty()) {
    VText += "; ";
  }
  VText += AFlag;
}

// Whether the attribute list holds an entry that is exactly AFlag (flags are upper-cased
// by ParseCookie).
bool HasFlag(const TStringList& AList, const std::string& AFlag) {
  for (const std::string& entry : AList.Lines()) {
    if (entry == AFlag) {
      return true;
    }
  }
  return false;
}

// A decimal number: an optional sign and digits only, within 64 bits.
bool TryDecimal64(const std::string& AText, std::int64_t& AValue) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < AText.size() && (AText[pos] == '-' || AText[pos] == '+')) {
    negative = AText[pos] == '-';
    ++pos;
  }
  if (pos == AText.size()) {
    return false;
  }
  // Accumulate toward the negative side, which holds one more value than the positive.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t value = 0;
  for (; pos < AText.size(); ++pos) {
    const char c = AText[pos];
    if (c < '0' || c > '9') {
      return false;
    }
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) {
      return false;
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) {
      return false;
    }
    value = -value;
  }
  AValue = value;
  return true;
}

// An IP address text: a dotted quad, or anything with a ":" (an IPv6 literal).
bool IsIPAddressHost(const std::string& AHost) {
  return IsDottedQuad(AHost) || AHost.find(':') != std::string::npos;
}

// Takes ACookie out of the domain index: from its own domain's list when it is there, or
// else from whichever list holds it (its name or domain may have changed since it was
// stored). The caller holds the index lock for writing.
void RemoveFromIndex(TNetCookieList& AIndex, const TNetNetscapeCookie* ACookie) {
  const std::int32_t own = AIndex.IndexOf(ACookie->Domain);
  if (own >= 0) {
    if (TNetCookieList* list = AIndex.ListAt(own)) {
      const std::int32_t i = list->IndexOfObject(ACookie);
      if (i >= 0) {
        list->Delete(i);
        return;
      }
    }
  }
  for (std::int32_t d = 0; d < AIndex.Count(); ++d) {
    if (TNetCookieList* list = AIndex.ListAt(d)) {
      const std::int32_t i = list->IndexOfObject(ACookie);
      if (i >= 0) {
        list->Delete(i);
        return;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TNetNetscapeCookie

TNetNetscapeCookie::TNetNetscapeCookie(TCollection* ACollection) : TCollectionItem(ACollection) {}

TNetNetscapeCookie::~TNetNetscapeCookie() {
  if (auto* cookies = dynamic_cast<TNetCookies*>(Collection())) {
    // Re-entrant: the collection may be freeing this cookie under the write lock. The cookie
    // leaves the collection's list under the lock too, as another thread may be adding one.
    TNetCookieIndexGuard access(*cookies, true);
    RemoveFromIndex(access.Index(), this);
    SetCollection(nullptr);
  }
}

void TNetNetscapeCookie::Assign(const TPersistent* ASource) {
  const auto* source = dynamic_cast<const TNetCookieRFC2109*>(ASource);
  if (source == nullptr) {
    return;
  }
  // A server cookie refreshes its Expires while composing; that is the only change.
  auto* composer = const_cast<TNetCookieRFC2109*>(source);
  ParseCookie(composer->ServerCookieText());
  // The composed text does not carry everything: a cookie without a value has no "name=",
  // so its first attribute would be read as its name; an RFC 2109 cookie leaves out its
  // expiry; the RFC 2965 attributes are not written. So the fields are taken over as they
  // are.
  CookieName = source->CookieName;
  Value = source->Value;
  Path = source->Path;
  Domain = source->Domain;
  Secure = source->Secure;
  FExpires = source->Expires();
  Dialect = source->Dialect;
  if (auto* self = dynamic_cast<TNetCookieRFC2109*>(this)) {
    self->MaxAge = source->MaxAge;
    self->Version = source->Version;
    self->Comment = source->Comment;
  }
  const auto* source2965 = dynamic_cast<const TNetCookieRFC2965*>(source);
  auto* self2965 = dynamic_cast<TNetCookieRFC2965*>(this);
  if (source2965 != nullptr && self2965 != nullptr) {
    self2965->CommentURL = source2965->CommentURL;
    self2965->Discard = source2965->Discard;
    self2965->PortList = source2965->PortList;
  }
}

void TNetNetscapeCookie::ParseCookie(const std::string& AText) {
  if (AText == SourceText) {
    return;
  }
  SourceText = AText;

  TStringList list;
  if (AText.find(';') == std::string::npos) {
    list.SetText(AText);
  } else {
    std::string rest = AText;
    while (rest.find(';') != std::string::npos) {
      list.Add(Trim(CutToken(rest, ";")));
    }
    if (!rest.empty()) {
      list.Add(Trim(rest));
    }
  }

  CookieName.clear();
  Value.clear();
  if (!list.IsEmpty()) {
    const std::string& first = list[0];
    const std::size_t eq = first.find('=');
    if (eq != std::string::npos) {
      CookieName = first.substr(0, eq);
      Value = first.substr(eq + 1);
    }
    list.Delete(0);
  }

  // NAME=value with the value of the first entry of that name; flags upper-cased whole.
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    const std::string entry = list[i];
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      list.Put(i, UpperCase(entry));
    } else {
      const std::string name = entry.substr(0, eq);
      list.Put(i, UpperCase(name) + "=" + list.Values(name));
    }
  }

  ApplyAttributes(list);
}

std::string TNetNetscapeCookie::ComposeCookie() {
  std::string text;
  AppendAttribute(text, CookieName, Value);
  AppendAttribute(text, "path", Path);
  if (Dialect == TNetCookieDialect::cdNetscape) {
    AppendAttribute(text, "expires", FExpires);
  }
  AppendAttribute(text, "domain", Domain);
  if (Secure) {
    AppendFlag(text, "secure");
  }
  return text;
}

void TNetNetscapeCookie::AssignExpires(const std::string& AText) {
  FExpires = AText;
}

std::string TNetNetscapeCookie::ServerCookieText() {
  return ComposeCookie();
}

std::string TNetNetscapeCookie::ClientCookieText() const {
  return CookieName + "=" + Value;
}

void TNetNetscapeCookie::ApplyAttributes(const TStringList& AList) {
  std::string path = AList.Values("PATH");
  if (!path.empty() && path.front() == '"') {
    path.erase(0, 1);
  }
  if (!path.empty() && path.back() == '"') {
    path.pop_back();
  }
  Path = path;
  AssignExpires(AList.Values("EXPIRES"));
  Domain = AList.Values("DOMAIN");
  Secure = HasFlag(AList, "SECURE");
}

bool TNetNetscapeCookie::MatchesHost(const std::string& AServerHost) const {
  return CookieDomainMatches(AServerHost, Domain);
}

// ---------------------------------------------------------------------------------------
// TNetCookieRFC2109

TNetCookieRFC2109::TNetCookieRFC2109(TCollection* ACollection) : TNetNetscapeCookie(ACollection) {
  Dialect = TNetCookieDialect::cdRFC2109;
}

std::string TNetCookieRFC2109::ComposeCookie() {
  std::string text = TNetNetscapeCookie::ComposeCookie();
  if (MaxAge >= 0 && FExpires.empty()) {
    AppendAttribute(text, "max-age", IntToStr(MaxAge));
  }
  AppendAttribute(text, "comment", Comment);
  AppendAttribute(text, "version", Version);
  return text;
}

void TNetCookieRFC2109::AssignExpires(const std::string& AText) {
  if (!AText.empty()) {
    try {
      const double seconds = std::trunc((InternetDateToLocal(AText) - Now()) * kSecsPerDay);
      // A parsed date lies within the calendar, far inside 64 bits of seconds.
      if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e18) {
        MaxAge = static_cast<std::int64_t>(seconds);
      }
    } catch (const Exception&) {
      // The local zone is unknown: MaxAge stays as it was.
    }
  }
  TNetNetscapeCookie::AssignExpires(AText);
}

void TNetCookieRFC2109::ApplyAttributes(const TStringList& AList) {
  TNetNetscapeCookie::ApplyAttributes(AList);
  std::int64_t maxAge = -1;
  MaxAge = TryDecimal64(AList.Values("MAX-AGE"), maxAge) ? maxAge : -1;
  Version = AList.Values("VERSION");
  Comment = AList.Values("COMMENT");
  if (FExpires.empty()) {
    Dialect = TNetCookieDialect::cdNetscape;
    if (MaxAge >= 0) {
      AssignExpires(FormatInternetDate(Now() + static_cast<double>(MaxAge) / kSecsPerDay));
    }
  }
}

// ---------------------------------------------------------------------------------------
// TNetCookieRFC2965

TNetCookieRFC2965::TNetCookieRFC2965(TCollection* ACollection) : TNetCookieRFC2109(ACollection) {
  Dialect = TNetCookieDialect::cdRFC2965;
}

void TNetCookieRFC2965::SetPortAt(std::int32_t AIndex, std::int32_t AValue) {
  if (AIndex < 0 || AIndex > static_cast<std::int32_t>(PortList.size())) {
    throw ENetException("Index out of range.");
  }
  if (AIndex == static_cast<std::int32_t>(PortList.size())) {
    PortList.push_back(AValue);
  } else {
    PortList[static_cast<std::size_t>(AIndex)] = AValue;
  }
}

void TNetCookieRFC2965::ApplyAttributes(const TStringList& AList) {
  TNetCookieRFC2109::ApplyAttributes(AList);
  CommentURL = AList.Values("CommentURL");
  Discard = HasFlag(AList, "DISCARD");

  const std::string ports = AList.Values("Port");
  if (ports.empty()) {
    PortList = {80};
    return;
  }
  if (ports.size() < 2 || ports.front() != '"' || ports.back() != '"') {
    return;  // not a quoted list: the ports stay as they were
  }
  // Commas and blanks separate the parts; a part that is not a number is skipped, so a
  // malformed list never fails the answer that carried it.
  PortList.clear();
  std::string part;
  auto takePart = [&] {
    std::int32_t port = 0;
    if (!part.empty() && TryStrToInt(part, port)) {
      SetPortAt(static_cast<std::int32_t>(PortList.size()), port);
    }
    part.clear();
  };
  for (std::size_t i = 1; i + 1 < ports.size(); ++i) {
    const char c = ports[i];
    if (c == ',' || static_cast<unsigned char>(c) <= ' ') {
      takePart();
    } else {
      part += c;
    }
  }
  takePart();
  if (PortList.empty()) {
    PortList = {80};
  }
}

// ---------------------------------------------------------------------------------------
// TNetServerCookie

TNetServerCookie::TNetServerCookie(TCollection* ACollection) : TNetCookieRFC2109(ACollection) {
  Dialect = TNetCookieDialect::cdNetscape;
}

std::string TNetServerCookie::ComposeCookie() {
  if (MaxAge >= 0) {
    const TDateTime gmt = Now() + static_cast<double>(MaxAge) / kSecsPerDay + LocalTimeZoneBias();
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t msec = 0;
    DecodeDate(gmt, year, month, day);
    DecodeTime(gmt, hour, minute, second, msec);
    const int weekDay = DayOfWeek(gmt);
    const char* dayName = weekDay >= 1 && weekDay <= 7 ? kDayNames[weekDay - 1] : "";
    const char* monthName = month >= 1 && month <= 12 ? kMonthNames[month - 1] : "";
    FExpires = Format("%s, %d-%s-%d %02d:%02d:%02d GMT", dayName, day, monthName, year, hour,
                      minute, second);
  }
  return TNetCookieRFC2109::ComposeCookie();
}

// ---------------------------------------------------------------------------------------
// TNetCookieList

TNetCookieRFC2109* TNetCookieList::CookieAt(std::int32_t AIndex) const {
  return dynamic_cast<TNetCookieRFC2109*>(Objects(AIndex));
}

TNetCookieList* TNetCookieList::ListAt(std::int32_t AIndex) const {
  return dynamic_cast<TNetCookieList*>(Objects(AIndex));
}

// ---------------------------------------------------------------------------------------
// TNetCookies

TNetCookies::TNetCookies(TObject* AOwner)
    : TOwnedCollection(AOwner,
                       [](TCollection* ACollection) -> TCollectionItem* {
                         return new TNetCookieRFC2109(ACollection);
                       }),
      FDomainIndex(std::make_unique<TNetCookieList>()) {}

TNetCookies::~TNetCookies() {
  // Each cookie takes itself out of the index while the index still exists.
  Clear();
  for (std::int32_t i = 0; i < FDomainIndex->Count(); ++i) {
    delete FDomainIndex->ListAt(i);
  }
  FDomainIndex.reset();
}

TNetCookieRFC2109* TNetCookies::NewCookie() {
  // Joining the collection's list goes under the lock, beside cookies that leave it.
  TReadWriteLockGuard guard(FIndexLock, true);
  return new TNetCookieRFC2109(this);
}

TNetCookieRFC2965* TNetCookies::NewCookie2965() {
  TReadWriteLockGuard guard(FIndexLock, true);
  return new TNetCookieRFC2965(this);
}

TNetCookieRFC2109* TNetCookies::AddFromText(const std::string& AText) {
  TNetCookieRFC2109* cookie = NewCookie();
  cookie->ParseCookie(AText);
  return cookie;
}

void TNetCookies::StoreCookie(TNetCookieRFC2109* ACookie) {
  TReadWriteLockGuard guard(FIndexLock, true);
  TNetCookieList* domainList = nullptr;
  const std::int32_t d = FDomainIndex->IndexOf(ACookie->Domain);
  if (d >= 0) {
    domainList = FDomainIndex->ListAt(d);
  } else {
    auto created = std::make_unique<TNetCookieList>();
    FDomainIndex->AddObject(ACookie->Domain, created.get());
    domainList = created.release();
  }
  const std::int32_t c = domainList->IndexOf(ACookie->CookieName);
  if (c >= 0) {
    TNetCookieRFC2109* stored = domainList->CookieAt(c);
    if (stored == ACookie) {
      return;  // stored already
    }
    stored->Assign(ACookie);
    delete ACookie;  // its destructor takes the write lock once more
    return;
  }

  // Room for a new cookie. Each per-domain list is in the order of storing (a cookie is
  // only ever appended, with the next StoreOrder), so its first cookie is its oldest.
  if (MaxCookiesPerDomain > 0) {
    while (domainList->Count() >= MaxCookiesPerDomain) {
      if (TNetCookieRFC2109* oldest = domainList->CookieAt(0)) {
        delete oldest;  // its destructor takes its entry out of the list
      } else {
        domainList->Delete(0);
      }
    }
  }
  if (MaxCookies > 0) {
    std::int64_t stored = 0;
    for (std::int32_t i = 0; i < FDomainIndex->Count(); ++i) {
      if (const TNetCookieList* list = FDomainIndex->ListAt(i)) {
        stored += list->Count();
      }
    }
    for (; stored >= MaxCookies; --stored) {
      FreeOldestCookie(domainList);
    }
  }
  ACookie->FStoreOrder = ++FStoreCount;
  domainList->AddObject(ACookie->CookieName, ACookie);
}

void TNetCookies::FreeOldestCookie(const TNetCookieList* AKeep) {
  // The oldest cookie of each domain is the first of its list.
  std::int32_t oldestDomain = -1;
  std::uint64_t oldestOrder = 0;
  for (std::int32_t i = 0; i < FDomainIndex->Count(); ++i) {
    const TNetCookieList* list = FDomainIndex->ListAt(i);
    if (list == nullptr || list->IsEmpty()) {
      continue;
    }
    const TNetCookieRFC2109* first = list->CookieAt(0);
    const std::uint64_t order = first != nullptr ? first->StoreOrder() : 0;
    if (oldestDomain < 0 || order < oldestOrder) {
      oldestDomain = i;
      oldestOrder = order;
    }
  }
  if (oldestDomain < 0) {
    return;
  }
  TNetCookieList* list = FDomainIndex->ListAt(oldestDomain);
  if (TNetCookieRFC2109* oldest = list->CookieAt(0)) {
    delete oldest;  // its destructor takes its entry out of the list
  } else {
    list->Delete(0);
  }
  if (list->IsEmpty() && list != AKeep) {
    FDomainIndex->Delete(oldestDomain);
    delete list;
  }
}

TNetCookieRFC2109* TNetCookies::CookieAt(std::int32_t AIndex) const {
  return dynamic_cast<TNetCookieRFC2109*>(Items(AIndex));
}

std::int32_t TNetCookies::FindCookieIndex(std::int32_t AFirst, const std::string& AName) const {
  for (std::int32_t i = AFirst < 0 ? 0 : AFirst; i < Count(); ++i) {
    const auto* cookie = dynamic_cast<const TNetNetscapeCookie*>(Items(i));
    if (cookie != nullptr && SameText(cookie->CookieName, AName)) {
      return i;
    }
  }
  return -1;
}

TNetCookieList& TNetCookies::LockDomainIndex(bool AForWrite) {
  if (AForWrite) {
    FIndexLock.BeginWrite();
  } else {
    FIndexLock.BeginRead();
  }
  return *FDomainIndex;
}

void TNetCookies::UnlockDomainIndex(bool AForWrite) {
  if (AForWrite) {
    FIndexLock.EndWrite();
  } else {
    FIndexLock.EndRead();
  }
}

// ---------------------------------------------------------------------------------------
// TNetServerCookies

TNetServerCookie* TNetServerCookies::NewServerCookie() {
  TNetCookieIndexGuard guard(*this, true);
  return new TNetServerCookie(this);
}

// ---------------------------------------------------------------------------------------
// Matching rules

bool CookieDomainMatches(const std::string& AHost, const std::string& ADomain) {
  const std::string domain =
      !ADomain.empty() && ADomain.front() == '.' ? ADomain.substr(1) : ADomain;
  if (domain.empty() || AHost.empty()) {
    return false;
  }
  if (IsIPAddressHost(AHost)) {
    return AHost == domain;
  }
  if (SameText(AHost, domain)) {
    return true;
  }
  return AHost.size() > domain.size() && AHost[AHost.size() - domain.size() - 1] == '.' &&
         SameText(std::string_view(AHost).substr(AHost.size() - domain.size()), domain);
}

std::string DefaultCookiePath(const std::string& ARequestPath) {
  if (ARequestPath.empty() || ARequestPath.front() != '/') {
    return "/";
  }
  const std::size_t last = ARequestPath.rfind('/');
  return last == 0 ? std::string("/") : ARequestPath.substr(0, last);
}
