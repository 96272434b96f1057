#include "http/messages/NetAuthentication.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/messages/NetCoderMIME.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "tests/support/NetAssert.h"

// A scheme class of its own for the registry test (outside the anonymous namespace, so
// that its class name is plain).
class TTestScheme : public TNetBasicAuthentication {};

namespace {

TNetAuthAction Next(TNetAuthentication& AScheme) {
  return AScheme.NextAction();
}

TEST(NetBasicAuthentication, HeaderValueCarriesUserAndPassword) {
  TNetBasicAuthentication basic;
  EXPECT_EQ(basic.HeaderValue(), "Basic Og==");  // a single colon
  basic.SetAuthUser("Aladdin");
  basic.SetAuthPassword("open sesame");
  EXPECT_EQ(basic.HeaderValue(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic.Values().GetHeader("USERNAME"), "Aladdin");
  basic.SetAuthPassword("");
  EXPECT_EQ(basic.Values().IndexOfHeader("Password"), -1);
  EXPECT_EQ(basic.StepCount(), 1);
  EXPECT_FALSE(basic.KeepsConnection());
}

TEST(NetBasicAuthentication, LongPasswordComesBackAsSet) {
  TNetBasicAuthentication basic;
  basic.SetAuthUser("u");
  const std::string password = std::string(60, 'p') + ", " + std::string(60, 'q');
  basic.SetAuthPassword(password);
  EXPECT_EQ(basic.AuthPassword(), password);
  EXPECT_EQ(QuickDecode(NetDecoderClass<TNetDecoderMIME>, basic.HeaderValue().substr(6)),
            "u:" + password);
}

TEST(NetBasicAuthentication, NextActionReadsTheChallenge) {
  TStringList challenge;
  challenge.Add("Digest realm=\"other\"");
  challenge.Add("Basic realm=\"Members only\", charset=\"UTF-8\"");
  {
    SCOPED_TRACE("no user name");
    TNetBasicAuthentication basic;
    basic.SetChallenge(challenge);
    EXPECT_EQ(Next(basic), TNetAuthAction::aaAskProgram);
    EXPECT_EQ(basic.RealmText, "Members only");
    EXPECT_EQ(basic.Values().GetHeader("charset"), "\"UTF-8\"");
  }
  {
    SCOPED_TRACE("with a user name, every time");
    TNetBasicAuthentication basic;
    basic.SetAuthUser("joe");
    basic.SetChallenge(challenge);
    EXPECT_EQ(Next(basic), TNetAuthAction::aaSendRequest);
    EXPECT_EQ(Next(basic), TNetAuthAction::aaSendRequest);
    basic.StepIndex = 1;
    EXPECT_EQ(Next(basic), TNetAuthAction::aaFail);
    basic.StepIndex = 2;
    EXPECT_EQ(Next(basic), TNetAuthAction::aaSendRequest);
    basic.ResetState();
    EXPECT_EQ(basic.StepIndex, 0);
  }
  {
    SCOPED_TRACE("no challenge");
    TNetBasicAuthentication basic;
    EXPECT_EQ(basic.FindChallenge("Basic"), "");
    EXPECT_EQ(Next(basic), TNetAuthAction::aaAskProgram);
    EXPECT_EQ(basic.RealmText, "");
  }
}

// A challenge parameter after two blanks must not turn into a continuation of the
// password line and so change the password that is sent.
TEST(NetBasicAuthentication, ChallengeParametersLeaveTheCredentialsAlone) {
  TNetBasicAuthentication basic;
  basic.SetAuthUser("joe");
  basic.SetAuthPassword("secret");
  TStringList challenge;
  challenge.Add("Basic realm=\"r\",  x=1, , y");
  basic.SetChallenge(challenge);
  EXPECT_EQ(Next(basic), TNetAuthAction::aaSendRequest);
  EXPECT_EQ(basic.AuthPassword(), "secret");
  EXPECT_EQ(basic.AuthUser(), "joe");
  EXPECT_EQ(basic.Values().GetHeader("x"), "1");

  // Nor can a challenge name the credentials itself: the program is asked for them.
  TNetBasicAuthentication asked;
  TStringList naming;
  naming.Add("Basic realm=\"r\", username=evil, Password=x");
  asked.SetChallenge(naming);
  EXPECT_EQ(Next(asked), TNetAuthAction::aaAskProgram);
  EXPECT_EQ(asked.AuthUser(), "");
  EXPECT_EQ(asked.AuthPassword(), "");
  EXPECT_EQ(asked.RealmText, "r");
}

// Only "name=value" is a parameter. Whatever else a challenge holds (a header line of its
// own, a name with blanks or separators in it) supplies no credentials, asked for or set.
TEST(NetBasicAuthentication, OnlyNameEqualsValueIsAParameter) {
  const char* const cases[] = {
      "Basic realm=\"r\", username: evil",
      "Basic username:evil, realm=\"r\"",
      "Basic realm=\"r\", Username : evil, password: x",
      "Basic realm=\"r\", username: evil=1",
      "Basic realm=\"r\", user\tname: evil, password:x=y",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    TStringList challenge;
    challenge.Add(line);
    TNetBasicAuthentication asked;
    asked.SetChallenge(challenge);
    EXPECT_EQ(Next(asked), TNetAuthAction::aaAskProgram);
    EXPECT_EQ(asked.AuthUser(), "");
    EXPECT_EQ(asked.AuthPassword(), "");

    TNetBasicAuthentication set;
    set.SetAuthUser("joe");
    set.SetAuthPassword("secret");
    set.SetChallenge(challenge);
    EXPECT_EQ(Next(set), TNetAuthAction::aaSendRequest);
    EXPECT_EQ(set.HeaderValue(), "Basic am9lOnNlY3JldA==");
  }

  // Blanks around the "=" belong to no part; a bare word is no parameter.
  TStringList challenge;
  challenge.Add("Basic realm = \"r s\", token68, charset= UTF-8");
  TNetBasicAuthentication basic;
  basic.SetChallenge(challenge);
  EXPECT_EQ(Next(basic), TNetAuthAction::aaAskProgram);
  EXPECT_EQ(basic.RealmText, "r s");
  EXPECT_EQ(basic.Values().GetHeader("charset"), "UTF-8");
  EXPECT_EQ(basic.Values().IndexOfHeader("token68"), -1);
}

TEST(NetAuthSchemes, BasicIsRegisteredAtStartUp) {
  const TNetAuthenticationClass basic = FindAuthScheme("bAsIc");
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->Create()->ClassName(), "TNetBasicAuthentication");
  EXPECT_EQ(FindAuthScheme("Digest"), nullptr);
  EXPECT_NET_RAISES(RegisterAuthScheme("basic", NetAuthenticationClass<TNetBasicAuthentication>()),
                    ENetAlreadyRegisteredAuthenticationMethod,
                    "This authentication method is already registered with class name "
                    "TNetBasicAuthentication.");
  EXPECT_EQ(FindAuthScheme("Basic"), basic);
}

TEST(NetAuthSchemes, RegistersOtherNamesOnce) {
  RegisterAuthScheme("X-Test-Scheme", NetAuthenticationClass<TTestScheme>());
  EXPECT_EQ(FindAuthScheme("x-test-scheme"), NetAuthenticationClass<TTestScheme>());
  EXPECT_NET_RAISES(RegisterAuthScheme("X-TEST-SCHEME", nullptr),
                    ENetAlreadyRegisteredAuthenticationMethod,
                    "This authentication method is already registered with class name "
                    "TTestScheme.");
}

// ---------------------------------------------------------------------------------
// The credentials headers that requests and proxy settings write.

TEST(NetHTTPHeaderCompose, AuthorizationComesLastFromTheRequestCredentials) {
  TNetHTTPRequest request(nullptr);
  request.Host = "h";
  request.Username = "Aladdin";
  request.Password = "open sesame";
  request.ComposeHeaders();
  EXPECT_EQ(request.HeaderLines().IndexOfHeader("Authorization"), -1);  // no Basic asked for
  EXPECT_EQ(request.Authentication, nullptr);

  request.BasicAuthentication = true;
  request.CustomHeaders().Add("Authorization: old");
  request.CustomHeaders().Add("X-After: 1");
  request.ComposeHeaders();
  EXPECT_EQ(request.HeaderLines().Lines(),
            (std::vector<std::string>{
                "Content-Type: text/html",
                "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "X-After: 1", "Host: h",
                "Accept: text/html, */*", "User-Agent: Mozilla/3.0 (compatible; Ostrel Library)"}));
  ASSERT_NE(request.Authentication, nullptr);
  EXPECT_EQ(request.HeaderLines().Text().find("open sesame"), std::string::npos);

  // The scheme object made the first time is kept and used again.
  request.Username = "other";
  request.ComposeHeaders();
  EXPECT_EQ(request.HeaderLines().GetHeader("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(NetHTTPHeaderCompose, AHeldSchemeWritesAuthorizationWithoutTheFlag) {
  TNetHTTPRequest request(nullptr);
  auto basic = std::make_unique<TNetBasicAuthentication>();
  basic->SetAuthUser("u");
  basic->SetAuthPassword("p");
  request.Authentication = std::move(basic);
  request.ComposeHeaders();
  EXPECT_EQ(request.HeaderLines().GetHeader("Authorization"), "Basic dTpw");
}

TEST(NetProxyConnectionInfo, ComposeProxyHeadersAddsTheProxyCredentials) {
  TNetHeaderList headers;
  headers.Add("Host: h");
  TNetProxyConnectionInfo proxy;
  proxy.ProxyUsername = "u";
  proxy.ProxyPassword = "p";
  proxy.ComposeProxyHeaders(headers);
  EXPECT_EQ(headers.Lines(), (std::vector<std::string>{"Host: h"}));  // neither held nor asked

  proxy.BasicAuthentication = true;
  proxy.ComposeProxyHeaders(headers);
  EXPECT_EQ(headers.Lines(),
            (std::vector<std::string>{"Host: h", "Proxy-Authorization: Basic dTpw"}));
  ASSERT_NE(proxy.Authentication, nullptr);

  // A new proxy drops the scheme object; the next one carries the new credentials.
  proxy.SetProxyServer("other");
  proxy.ProxyUsername = "v";
  proxy.ComposeProxyHeaders(headers);
  EXPECT_EQ(headers.GetHeader("Proxy-Authorization"), "Basic djpw");
  EXPECT_EQ(headers.Count(), 2);
}

}  // namespace
