// A program that links the cookie layer but uses none of its code: the server records must
// still carry cookie collections, also when made by the static objects of another unit.
// This file must not name any cookie class or function, or the linker would take the
// cookie unit in for that reason alone.

#include <gtest/gtest.h>

#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

// Made while the program starts, in no particular order relative to other units.
const bool gMakerAtStart = ServerCookiesMaker() != nullptr;
const bool gCookiesAtStart = [] {
  TNetHTTPRequestInfo request;
  return request.Cookies() != nullptr;
}();

TEST(NetServerCookiesLink, MakerIsInstalledBeforeAnyStaticObject) {
  EXPECT_TRUE(gMakerAtStart);
  EXPECT_TRUE(gCookiesAtStart);
}

TEST(NetServerCookiesLink, ServerRecordsCarryCookies) {
  TNetHTTPRequestInfo request;
  EXPECT_NE(request.Cookies(), nullptr);
  TNetHTTPResponseInfo response(nullptr);
  EXPECT_NE(response.Cookies(), nullptr);
}

}  // namespace
