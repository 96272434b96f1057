#ifndef HTTP_SERVER_NETHTTPSERVER_H
#define HTTP_SERVER_NETHTTPSERVER_H

#include "http/server/NetCustomHTTPServer.h"

// The HTTP server component that a window places: the custom server with nothing added (its
// settings and events, OnCommandGet and OnCreatePostStream among them, are the custom
// server's).
class TNetHTTPServer : public TNetCustomHTTPServer {
 public:
  explicit TNetHTTPServer(TComponent* AOwner = nullptr) : TNetCustomHTTPServer(AOwner) {}
};

#endif  // HTTP_SERVER_NETHTTPSERVER_H
