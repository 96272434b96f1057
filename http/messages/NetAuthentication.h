#ifndef HTTP_MESSAGES_NETAUTHENTICATION_H
#define HTTP_MESSAGES_NETAUTHENTICATION_H

// Authentication schemes: the objects that answer a server's (or a proxy's) challenge and
// produce the "Authorization" / "Proxy-Authorization" value, and the process-wide registry
// that maps a scheme name from a challenge to its class. "Basic" is always registered.

#include <cstdint>
#include <memory>
#include <string>

#include "http/messages/NetHeaderList.h"
#include "platform/Classes.h"
#include "util/NetException.h"

// What the client does next about a challenge.
enum class TNetAuthAction {
  aaAskProgram,   // the program must supply credentials
  aaSendRequest,  // send the request with the credentials
  aaFail,         // give up
};

// An authentication scheme. An object belongs to one request loop (one thread) at a time.
class TNetAuthentication : public TPersistent {
 public:
  TNetAuthentication();
  ~TNetAuthentication() override;

  std::int32_t StepIndex = 0;

  // Name/value settings: "Username", "Password" and the challenge parameters (owned).
  // Values are kept on one line each (never folded), so credentials come back as set.
  TNetHeaderList& Values() { return *FValues; }
  const TNetHeaderList& Values() const { return *FValues; }
  // A copy of the server's challenge lines; null until SetChallenge (owned).
  const TNetHeaderList* Challenge() const { return FChallenge.get(); }

  virtual std::int32_t StepCount() const { return 0; }

  std::string AuthUser() const { return FValues->GetHeader("username"); }
  // An empty text removes the setting.
  virtual void SetAuthUser(const std::string& AValue);
  std::string AuthPassword() const { return FValues->GetHeader("password"); }
  virtual void SetAuthPassword(const std::string& AValue);

  // Makes Challenge if needed and copies ALines into it.
  void SetChallenge(const TStringList& ALines);
  // The first challenge line that begins with AScheme (exact bytes), or "".
  std::string FindChallenge(const std::string& AScheme) const;

  TNetAuthAction NextAction() { return DecideNextAction(); }
  virtual void ResetState() {}
  // The value of the "Authorization" or "Proxy-Authorization" header.
  virtual std::string HeaderValue() = 0;
  virtual bool KeepsConnection() const = 0;

 protected:
  virtual TNetAuthAction DecideNextAction() = 0;

 private:
  std::unique_ptr<TNetHeaderList> FValues;
  std::unique_ptr<TNetHeaderList> FChallenge;
};

// The Basic scheme: user name and password in Base64, one step.
class TNetBasicAuthentication : public TNetAuthentication {
 public:
  TNetBasicAuthentication() = default;

  std::string RealmText;  // the realm of the last challenge, without its quotes

  std::int32_t StepCount() const override { return 1; }
  void ResetState() override;
  // "Basic " + Base64 of user name ":" password.
  std::string HeaderValue() override;
  bool KeepsConnection() const override { return false; }

 protected:
  // Reads the parameters of the "Basic" challenge into Values and RealmText, then: step 0
  // sends the request when a user name is set and asks the program otherwise; step 1 fails;
  // any later step sends.
  TNetAuthAction DecideNextAction() override;
};

// A scheme class: what the registry keeps for a scheme name.
struct TNetAuthenticationClassRec {
  std::unique_ptr<TNetAuthentication> (*Create)();
};
using TNetAuthenticationClass = const TNetAuthenticationClassRec*;

// The class of T: NetAuthenticationClass<TNetBasicAuthentication>().
template <class T>
TNetAuthenticationClass NetAuthenticationClass() {
  static const TNetAuthenticationClassRec rec{
      []() -> std::unique_ptr<TNetAuthentication> { return std::make_unique<T>(); }};
  return &rec;
}

// A scheme name registered twice (letter case ignored).
class ENetAlreadyRegisteredAuthenticationMethod : public ENetException {
 public:
  using ENetException::ENetException;
};

// Registers a scheme name. Raises ENetAlreadyRegisteredAuthenticationMethod "This
// authentication method is already registered with class name %s." (the class already
// registered) when the name is taken; the registry is then unchanged. Thread safe.
void RegisterAuthScheme(const std::string& AName, TNetAuthenticationClass AClass);
// The class registered for AName (letter case ignored), or null. Thread safe.
TNetAuthenticationClass FindAuthScheme(const std::string& AName);

#endif  // HTTP_MESSAGES_NETAUTHENTICATION_H
