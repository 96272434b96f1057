#include "http/client/NetCookieManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/messages/NetURI.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "tests/support/NetAssert.h"
#include "util/NetGlobal.h"

namespace {

const std::string kPast = "Thu, 01 Jan 1970 00:00:00 GMT";

std::string InADay() {
  return FormatInternetDate(Now() + 1);
}

// The "Cookie" text for a URL, as the client asks for it.
std::string CookieText(TNetCookieManager& AManager, const std::string& AURL, bool ASecure = false) {
  return AManager.CookiesForURL(TNetURI(AURL), ASecure);
}

// Stored cookies, domain by domain, as "domain: name=value".
std::vector<std::string> StoredCookies(TNetCookieManager& AManager) {
  std::vector<std::string> result;
  TNetCookieIndexGuard guard(AManager.CookieStore(), false);
  for (std::int32_t d = 0; d < guard.Index().Count(); ++d) {
    const TNetCookieList* domainList = guard.Index().ListAt(d);
    for (std::int32_t c = 0; c < domainList->Count(); ++c) {
      result.push_back(guard.Index()[d] + ": " + domainList->CookieAt(c)->ClientCookieText());
    }
  }
  return result;
}

TEST(NetCookieManagerIntake, DomainOfTheCookieMustFitTheHost) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    bool stored;
  };
  const Case cases[] = {
      {"parent domain with a dot", "SID=1; path=/; domain=.b.c", "a.b.c", true},
      {"parent domain without a dot", "SID=1; path=/; domain=b.c", "a.b.c", true},
      {"the host itself with a dot", "SID=1; path=/; domain=.example.com", "example.com", true},
      {"letter case aside", "SID=1; path=/; domain=.Example.COM", "WWW.example.com", true},
      {"no domain: the host", "SID=1; path=/", "a.b.c", true},
      {"a sibling's domain", "SID=1; path=/; domain=x.b.c", "a.b.c", false},
      {"a name that merely ends alike", "SID=1; path=/; domain=bank.com", "mybank.com", false},
      {"another site", "SID=1; path=/; domain=bank.com", "bank.com.evil.net", false},
      {"a longer domain than the host", "SID=1; path=/; domain=www.bank.com", "bank.com", false},
      {"an address only by equality", "SID=1; path=/; domain=10.0.0.1", "10.0.0.1", true},
      {"part of an address", "SID=1; path=/; domain=0.0.1", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetCookieManager manager;
    manager.TakeCookie(c.text, c.host, "/");
    EXPECT_EQ(manager.CookieStore().Count(), c.stored ? 1 : 0);
    EXPECT_EQ(StoredCookies(manager).size(), c.stored ? 1u : 0u);
  }
}

TEST(NetCookieManagerIntake, MissingDomainAndPathAreFilledIn) {
  TNetCookieManager manager;
  manager.TakeCookie("SID=abc", "a.b.c", "/shop/cart/view");
  manager.TakeCookie("odd=1; path=relative", "a.b.c", "/shop/list");
  ASSERT_EQ(manager.CookieStore().Count(), 2);
  EXPECT_EQ(manager.CookieStore().CookieAt(0)->Domain, "a.b.c");
  EXPECT_EQ(manager.CookieStore().CookieAt(0)->Path, "/shop/cart");
  EXPECT_EQ(manager.CookieStore().CookieAt(1)->Path, "/shop");
  // Without a request path the cookie belongs to the whole site.
  manager.TakeCookie("site=1", "a.b.c");
  EXPECT_EQ(manager.CookieStore().CookieAt(2)->Path, "/");

  EXPECT_EQ(CookieText(manager, "http://a.b.c/shop/cart/view"), "SID=abc; odd=1; site=1");
  EXPECT_EQ(CookieText(manager, "http://a.b.c/shop/cart/deeper/x"), "SID=abc; odd=1; site=1");
  EXPECT_EQ(CookieText(manager, "http://a.b.c/shop/index.html"), "odd=1; site=1");
  EXPECT_EQ(CookieText(manager, "http://a.b.c/"), "site=1");
}

TEST(NetCookieManagerSelection, HostMatching) {
  TNetCookieManager manager;
  manager.TakeCookie("dom=1; path=/; domain=.bank.com", "www.bank.com", "/");
  manager.TakeCookie("host=2; path=/", "bank.com", "/");
  struct Case {
    const char* url;
    const char* cookies;
  };
  const Case cases[] = {
      {"http://bank.com/", "dom=1; host=2"},
      {"http://www.bank.com/", "dom=1; host=2"},
      {"http://WWW.BANK.COM/", "dom=1; host=2"},
      {"http://mybank.com/", ""},
      {"http://bank.com.evil.net/", ""},
      {"http://xbank.com/", ""},
      {"http://bank.co/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CookieText(manager, c.url), c.cookies);
  }
}

TEST(NetCookieManagerSelection, WorkedCases) {
  TNetCookieManager manager;
  manager.TakeCookie("SID=abc; path=/; domain=.b.c", "a.b.c", "/");
  EXPECT_EQ(StoredCookies(manager), std::vector<std::string>{".b.c: SID=abc"});
  EXPECT_EQ(CookieText(manager, "http://a.b.c/x/page.html"), "SID=abc");
  EXPECT_EQ(CookieText(manager, "http://a.b.c:8080/x/"), "SID=abc");

  // A host's own cookie does not go to a host that merely contains its name.
  manager.TakeCookie("own=1; path=/", "a.b.c", "/");
  EXPECT_EQ(CookieText(manager, "http://a.b.c/"), "SID=abc; own=1");
  EXPECT_EQ(CookieText(manager, "http://xa.b.c/"), "SID=abc");

  // Stored, but never sent: an empty value; a secure cookie on a plain connection.
  manager.TakeCookie("empty=; path=/", "a.b.c", "/");
  manager.TakeCookie("sec=1; path=/; secure", "a.b.c", "/");
  EXPECT_EQ(manager.CookieStore().Count(), 4);
  EXPECT_EQ(CookieText(manager, "http://a.b.c/"), "SID=abc; own=1");
  EXPECT_EQ(CookieText(manager, "https://a.b.c/", true), "SID=abc; sec=1; own=1");

  // Nothing for a URL outside every path, or with an empty store.
  manager.TakeCookie("deep=1; path=/only/here/", "a.b.c", "/");
  EXPECT_EQ(CookieText(manager, "http://a.b.c/only/"), "SID=abc; own=1");
  TNetCookieManager empty;
  EXPECT_EQ(CookieText(empty, "http://a.b.c/"), "");
}

TEST(NetCookieManagerSelection, LongerPathsFirst) {
  TNetCookieManager manager;
  manager.TakeCookie("root=1; path=/", "h.com", "/");
  manager.TakeCookie("deep=3; path=/a/b/", "h.com", "/");
  manager.TakeCookie("mid=2; path=/a/", "h.com", "/");
  manager.TakeCookie("root2=4; path=/", "h.com", "/");
  manager.TakeCookie("dom=5; path=/A/; domain=.h.com", "h.com", "/");
  // The per-domain list is walked from its end, and a later find with an equal path goes
  // before the earlier ones, which the final walk from the end turns back.
  EXPECT_EQ(CookieText(manager, "http://h.com/a/b/c.html"), "deep=3; mid=2; root2=4; root=1");
  EXPECT_EQ(CookieText(manager, "http://h.com/A/x"), "dom=5; root2=4; root=1");
}

TEST(NetCookieManagerStore, SameNameAndDomainUpdatesInPlace) {
  TNetCookieManager manager;
  manager.TakeCookie("SID=old; path=/", "h.com", "/");
  manager.TakeCookie("lang=ru; path=/", "h.com", "/");
  TNetCookieRFC2109* stored = manager.CookieStore().CookieAt(0);
  manager.TakeCookie("SID=new; path=/", "h.com", "/");
  ASSERT_EQ(manager.CookieStore().Count(), 2);
  EXPECT_EQ(manager.CookieStore().CookieAt(0), stored);
  EXPECT_EQ(stored->Value, "new");
  EXPECT_EQ(StoredCookies(manager), (std::vector<std::string>{"h.com: SID=new", "h.com: lang=ru"}));

  // A cookie that the host check rejects leaves the stored one of that name alone.
  manager.TakeCookie("SID=evil; path=/; domain=h.com", "evil.net", "/");
  EXPECT_EQ(manager.CookieStore().Count(), 2);
  // Within one domain and path, the later stored cookie comes first.
  EXPECT_EQ(CookieText(manager, "http://h.com/"), "lang=ru; SID=new");
}

TEST(NetCookieManagerStore, AnUpdateKeepsItsExpiry) {
  TNetCookieManager manager;
  manager.TakeCookie("SID=1; path=/", "h.com", "/");
  const std::string future = InADay();
  manager.TakeCookie("SID=2; path=/; expires=" + future, "h.com", "/");
  ASSERT_EQ(manager.CookieStore().Count(), 1);
  EXPECT_EQ(manager.CookieStore().CookieAt(0)->Expires(), future);
  EXPECT_EQ(CookieText(manager, "http://h.com/"), "SID=2");

  // The usual way of deleting a cookie: an empty value that expired long ago.
  manager.TakeCookie("SID=; path=/; expires=" + kPast, "h.com", "/");
  EXPECT_EQ(CookieText(manager, "http://h.com/"), "");
  EXPECT_EQ(manager.CookieStore().Count(), 0);
  EXPECT_TRUE(StoredCookies(manager).empty());
}

TEST(NetCookieManagerStore, ExpiredCookiesGoBeforeTheNextCookieText) {
  TNetCookieManager manager;
  manager.TakeCookie("keep=1; path=/; expires=" + InADay(), "h.com", "/");
  manager.TakeCookie("old=2; path=/; expires=" + kPast, "h.com", "/");
  manager.TakeCookie("now=3; path=/; max-age=0", "h.com", "/");
  manager.TakeCookie("other=4; path=/; expires=" + kPast, "x.com", "/");
  EXPECT_EQ(manager.CookieStore().Count(), 4);
  Sleep(1100);  // past the whole second that max-age=0 was written with
  EXPECT_EQ(CookieText(manager, "http://h.com/"), "keep=1");
  EXPECT_EQ(manager.CookieStore().Count(), 1);
  EXPECT_EQ(StoredCookies(manager), std::vector<std::string>{"h.com: keep=1"});
}

TEST(NetCookieManagerStore, RFC2965Intake) {
  TNetCookieManager manager;
  // A malformed port list never fails the answer that carried it.
  manager.TakeCookie2("c2=1; Version=1; Path=/; Port=\"80,x\"", "h.com", "/");
  manager.TakeCookie2("c3=1; Version=1; Path=/; Port=\"abc\"; Discard", "h.com", "/");
  ASSERT_EQ(manager.CookieStore().Count(), 2);
  auto* first = dynamic_cast<TNetCookieRFC2965*>(manager.CookieStore().CookieAt(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->PortList, std::vector<std::int32_t>{80});
  EXPECT_EQ(CookieText(manager, "http://h.com/"), "c3=1; c2=1");
}

TEST(NetCookieManagerEvents, CreateNewCookieAndDestroy) {
  std::vector<std::string> heard;
  TNetCookies* createdStore = nullptr;
  {
    TNetCookieManager manager(nullptr, [&](TObject*, TNetCookies* ACookies) {
      createdStore = ACookies;
      heard.push_back("create");
    });
    EXPECT_EQ(createdStore, &manager.CookieStore());
    manager.OnNewCookie = [&](TObject* ASender, TNetCookieRFC2109* ACookie, bool& VAccept) {
      EXPECT_EQ(ASender, &manager);
      heard.push_back("new " + ACookie->CookieName);
      VAccept = ACookie->CookieName != "tracker";
    };
    manager.OnDestroy = [&](TObject*, TNetCookies* ACookies) {
      EXPECT_EQ(ACookies, createdStore);
      heard.push_back("destroy " + std::to_string(ACookies->Count()));
    };
    manager.TakeCookie("a=1; path=/", "h.com", "/");
    manager.TakeCookie("tracker=1; path=/", "h.com", "/");
    manager.TakeCookie("b=1; path=/; domain=other.com", "h.com", "/");  // not asked about
    manager.TakeCookie("gone=1; path=/; expires=" + kPast, "h.com", "/");
    EXPECT_EQ(manager.CookieStore().Count(), 2);
  }
  // The expired cookie is gone before OnDestroy.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"create", "new a", "new tracker", "new gone", "destroy 1"}));
}

// The domains of the index, in order (also those without a cookie).
std::vector<std::string> IndexedDomains(TNetCookieManager& AManager) {
  TNetCookieIndexGuard guard(AManager.CookieStore(), false);
  return guard.Index().Lines();
}

// A "Set-Cookie" value of exactly ASize bytes: AHead (name, value and attributes) followed
// by as many "x" as it takes.
std::string TextOfSize(const std::string& AHead, std::size_t ASize) {
  return AHead + std::string(ASize - AHead.size(), 'x');
}

// What the store keeps when one of its bounds is reached: each case takes its cookies, then
// every "domain: name=value" of `stored` is in the store and none of `gone`.
TEST(NetCookieManagerBounds, WhatStaysWhenABoundIsReached) {
  constexpr std::int32_t kPerDomain = TNetCookieManager::kMaxCookiesPerDomain;
  constexpr std::int32_t kAll = TNetCookieManager::kMaxCookies;
  constexpr std::size_t kSize = TNetCookieManager::kMaxCookieSize;
  static_assert(kPerDomain >= 50 && kPerDomain <= 180 && kAll == 3000 && kSize == 4096);
  static_assert(kAll % 20 == 0 && kAll / 20 < kPerDomain);

  const auto take = [](TNetCookieManager& AManager, const std::string& AName,
                       const std::string& AHost, const std::string& AValue = "1") {
    AManager.TakeCookie(AName + "=" + AValue + "; path=/", AHost, "/");
  };
  const std::string fits = TextOfSize("fits=", kSize - 8) + "; path=/";
  const std::string fits2 = TextOfSize("fits2=", kSize - 19) + "; Version=1; Path=/";
  struct Case {
    const char* name;
    std::function<void(TNetCookieManager&)> fill;
    std::int32_t count;  // cookies in the store afterwards
    std::vector<std::string> stored;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"a full domain loses its oldest cookie; an update keeps its age",
       [&](TNetCookieManager& AManager) {
         for (std::int32_t i = 0; i < kPerDomain; ++i) {
           take(AManager, "c" + std::to_string(i), "h.com");
         }
         take(AManager, "other", "x.com");
         take(AManager, "c0", "h.com", "2");  // an update: c0 is still the oldest
         take(AManager, "new", "h.com");
         take(AManager, "newer", "h.com");
       },
       kPerDomain + 1,
       {"h.com: c2=1", "h.com: c" + std::to_string(kPerDomain - 1) + "=1", "h.com: new=1",
        "h.com: newer=1", "x.com: other=1"},
       {"h.com: c0=2", "h.com: c1=1"}},
      {"a domain's limit counts its Set-Cookie2 cookies too",
       [&](TNetCookieManager& AManager) {
         AManager.TakeCookie2("v2=1; Version=1; Path=/", "h.com", "/");
         for (std::int32_t i = 1; i <= kPerDomain; ++i) {
           take(AManager, "c" + std::to_string(i), "h.com");
         }
         AManager.TakeCookie2("w2=1; Version=1; Path=/", "h.com", "/");
       },
       kPerDomain,
       {"h.com: c2=1", "h.com: w2=1"},
       {"h.com: v2=1", "h.com: c1=1"}},
      {"a full store loses the oldest cookie of any domain",
       [&](TNetCookieManager& AManager) {
         // Domain after domain, so the oldest cookies lie in different domains.
         for (std::int32_t i = 0; i < kAll / 20; ++i) {
           for (std::int32_t d = 0; d < 20; ++d) {
             take(AManager, "c" + std::to_string(i), "d" + std::to_string(d) + ".com");
           }
         }
         take(AManager, "late", "d19.com");
         take(AManager, "c0", "d1.com", "2");  // an update: d1's c0 is still the oldest
         take(AManager, "later", "new.com");
       },
       kAll,
       {"d0.com: c1=1", "d2.com: c0=1", "d19.com: late=1", "new.com: later=1"},
       {"d0.com: c0=1", "d1.com: c0=2"}},
      {"exactly the size limit is stored, one byte more is not",
       [&](TNetCookieManager& AManager) {
         AManager.TakeCookie(fits, "h.com", "/");
         AManager.TakeCookie2(fits2, "h.com", "/");
         AManager.TakeCookie(TextOfSize("over=", kSize + 1), "h.com", "/");
         AManager.TakeCookie2(TextOfSize("over2=1; Version=1; Path=/; Comment=", kSize + 1),
                              "h.com", "/");
         // The attributes count: a short name and value with a long comment.
         AManager.TakeCookie(TextOfSize("attr=1; path=/; comment=", kSize + 1), "h.com", "/");
       },
       2,
       {"h.com: " + fits.substr(0, fits.find(';')), "h.com: " + fits2.substr(0, fits2.find(';'))},
       {}},
      {"an oversize cookie leaves the stored one of its name as it was",
       [&](TNetCookieManager& AManager) {
         take(AManager, "SID", "h.com", "small");
         AManager.TakeCookie(TextOfSize("SID=", kSize + 1), "h.com", "/");
         AManager.TakeCookie2(TextOfSize("SID=", kSize + 1), "h.com", "/");
       },
       1,
       {"h.com: SID=small"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetCookieManager manager;
    c.fill(manager);
    EXPECT_EQ(manager.CookieStore().Count(), c.count);
    const std::vector<std::string> stored = StoredCookies(manager);
    EXPECT_EQ(static_cast<std::int32_t>(stored.size()), c.count);
    const auto isStored = [&](const std::string& ACookie) {
      return std::find(stored.begin(), stored.end(), ACookie) != stored.end();
    };
    for (const std::string& cookie : c.stored) {
      EXPECT_TRUE(isStored(cookie)) << cookie.substr(0, 40) << " is missing";
    }
    for (const std::string& cookie : c.gone) {
      EXPECT_FALSE(isStored(cookie)) << cookie << " is still stored";
    }
  }
}

// A domain whose last cookie makes room for another domain's leaves the index, so the index
// stays bounded by the cookies too.
TEST(NetCookieManagerBounds, AnEmptiedDomainLeavesTheIndex) {
  TNetCookieManager manager;
  manager.TakeCookie("first=1; path=/", "first.com", "/");
  for (std::int32_t i = 1; i < TNetCookieManager::kMaxCookies; ++i) {
    manager.TakeCookie("c" + std::to_string(i) + "=1; path=/",
                       "d" + std::to_string(i % 20) + ".com", "/");
  }
  ASSERT_EQ(IndexedDomains(manager).size(), 21u);
  manager.TakeCookie("late=1; path=/", "late.com", "/");
  const std::vector<std::string> domains = IndexedDomains(manager);
  EXPECT_TRUE(std::find(domains.begin(), domains.end(), "first.com") == domains.end());
  EXPECT_EQ(domains.size(), 21u);
  EXPECT_EQ(manager.CookieStore().Count(), TNetCookieManager::kMaxCookies);
  EXPECT_EQ(CookieText(manager, "http://late.com/"), "late=1");
  EXPECT_EQ(CookieText(manager, "http://first.com/"), "");
}

// A target that sets a new cookie on every answer: the store keeps the newest of them, and
// the "Cookie" line stays within the per-domain limit.
TEST(NetCookieManagerBounds, ManyCookiesFromOneTarget) {
  constexpr std::int32_t kPerDomain = TNetCookieManager::kMaxCookiesPerDomain;
  constexpr std::int32_t kTaken = 19000;
  TNetCookieManager manager;
  for (std::int32_t i = 0; i < kTaken; ++i) {
    const std::string n = std::to_string(i);
    manager.TakeCookie(std::string("c").append(n).append("=v").append(n).append("; path=/"),
                       "h.com", "/");
  }
  EXPECT_EQ(manager.CookieStore().Count(), kPerDomain);
  const std::string text = CookieText(manager, "http://h.com/page");
  const std::string last = "c" + std::to_string(kTaken - 1) + "=v" + std::to_string(kTaken - 1);
  EXPECT_LE(text.size(), static_cast<std::size_t>(kPerDomain) * (last.size() + 2));
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), kPerDomain);
  EXPECT_NE(text.find(last), std::string::npos);
  EXPECT_NE(text.find("c" + std::to_string(kTaken - kPerDomain) + "="), std::string::npos);
  EXPECT_EQ(text.find("c" + std::to_string(kTaken - kPerDomain - 1) + "="), std::string::npos);
}

// Inputs that fuzzing found, as (host, request path, "Set-Cookie" values; "2 " marks a
// "Set-Cookie2" value). After the intake every cookie of the store is in the index under a
// domain that fits the host, with a path that a request path can begin with.
TEST(NetCookieManagerFindings, IndexStaysWhole) {
  struct Case {
    const char* name;
    const char* host;
    const char* path;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Two cookies without a name or value: the update read the stored one's first
      // attribute as its name and lost its path.
      {"update by a cookie without a value",
       "a.b.c",
       "/",
       {"x=1; domain=bank.com", "y=2; domain=..b.c", "z=3; domain=.", "q=1; path=\"/quoted/\"",
        "lone=1; path=\"", "justaname", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNetCookieManager manager;
    for (const std::string& line : c.lines) {
      if (line.starts_with("2 ")) {
        manager.TakeCookie2(line.substr(2), c.host, c.path);
      } else {
        manager.TakeCookie(line, c.host, c.path);
      }
    }
    TNetCookieIndexGuard guard(manager.CookieStore(), false);
    std::int32_t indexed = 0;
    for (std::int32_t d = 0; d < guard.Index().Count(); ++d) {
      const TNetCookieList* domainList = guard.Index().ListAt(d);
      for (std::int32_t i = 0; i < domainList->Count(); ++i) {
        const TNetCookieRFC2109* cookie = domainList->CookieAt(i);
        ASSERT_NE(cookie, nullptr);
        EXPECT_EQ(cookie->Collection(), &manager.CookieStore());
        EXPECT_TRUE(CookieDomainMatches(c.host, cookie->Domain)) << cookie->Domain;
        EXPECT_TRUE(cookie->Path.starts_with("/")) << cookie->Path;
        ++indexed;
      }
    }
    EXPECT_EQ(indexed, manager.CookieStore().Count());
  }
}

// Several threads ask for cookie texts at once while stored cookies expire under them.
TEST(NetCookieManagerConcurrency, CookieTextsFromSeveralThreads) {
  TNetCookieManager manager;
  for (int i = 0; i < 20; ++i) {
    manager.TakeCookie("keep" + std::to_string(i) + "=1; path=/", "h.com", "/");
    manager.TakeCookie("old" + std::to_string(i) + "=1; path=/; expires=" + kPast, "h.com", "/");
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const std::string text = manager.CookiesFor("h.com", "/", false);
        if (text.find("old") != std::string::npos || text.find("keep19=1") == std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(manager.CookieStore().Count(), 20);
}

// Answers of several clients hand their cookies in while other clients ask for cookie texts:
// new cookies, updates of stored ones and cookies pushed out by the bound all change the store
// under the others. Every cookie of the collection stays in the index and the reverse.
TEST(NetCookieManagerConcurrency, IntakeBesideSelectionFromSeveralThreads) {
  TNetCookieManager manager;
  manager.CookieStore().MaxCookiesPerDomain = 16;
  constexpr int kTakers = 3;
  constexpr int kRounds = 300;
  std::atomic<int> takersLeft{kTakers};
  std::atomic<int> tooMany{0};
  std::vector<std::thread> threads;
  threads.reserve(kTakers);
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Ten names per thread: most cookies update a stored one, the rest push out the oldest.
        const std::string name = "t" + std::to_string(t) + "n" + std::to_string(i % 10);
        if (i % 2 == 0) {
          manager.TakeCookie(name + "=v" + std::to_string(i) + "; path=/", "h.com", "/");
        } else {
          manager.TakeCookie2(name + "=v" + std::to_string(i) + "; Version=1; Path=/", "h.com",
                              "/");
        }
      }
      --takersLeft;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100000 && takersLeft > 0; ++round) {
        const std::string text = manager.CookiesFor("h.com", "/", false);
        if (std::count(text.begin(), text.end(), '=') > 16) {
          ++tooMany;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(tooMany, 0);
  const std::vector<std::string> stored = StoredCookies(manager);
  EXPECT_EQ(stored.size(), 16u);
  EXPECT_EQ(manager.CookieStore().Count(), static_cast<std::int32_t>(stored.size()));
}

}  // namespace

// A cookie of an answer to a request that began before the store started again belongs to
// the store as it was: it is dropped, and one of the new generation is kept.
TEST(NetCookieManagerStore, ACookieOfAnEarlierGenerationIsDropped) {
  TNetCookieManager manager;
  const std::uint64_t before = manager.Generation();
  manager.TakeCookie("old=1", "site.test", "/", before);
  manager.RemoveAllCookies();
  EXPECT_EQ(manager.Generation(), before + 1);
  manager.TakeCookie("late=1", "site.test", "/", before);
  manager.TakeCookie2("late2=1", "site.test", "/", before);
  EXPECT_EQ(CookieText(manager, "http://site.test/"), "");
  manager.TakeCookie("new=1", "site.test", "/", manager.Generation());
  manager.TakeCookie("any=1", "site.test", "/");
  EXPECT_EQ(StoredCookies(manager),
            (std::vector<std::string>{"site.test: new=1", "site.test: any=1"}));
}
