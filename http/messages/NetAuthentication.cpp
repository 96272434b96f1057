#include "http/messages/NetAuthentication.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "http/messages/NetCoderMIME.h"
#include "http/messages/NetHeaderList.h"
#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

// ---------------------------------------------------------------------------------
// TNetAuthentication

TNetAuthentication::TNetAuthentication() : FValues(std::make_unique<TNetHeaderList>()) {
  FValues->FoldOnWrite = false;
}

TNetAuthentication::~TNetAuthentication() = default;

void TNetAuthentication::SetAuthUser(const std::string& AValue) {
  FValues->SetHeader("Username", AValue);
}

void TNetAuthentication::SetAuthPassword(const std::string& AValue) {
  FValues->SetHeader("Password", AValue);
}

void TNetAuthentication::SetChallenge(const TStringList& ALines) {
  if (!FChallenge) {
    FChallenge = std::make_unique<TNetHeaderList>();
  }
  FChallenge->Assign(ALines);
}

std::string TNetAuthentication::FindChallenge(const std::string& AScheme) const {
  if (!FChallenge) {
    return std::string();
  }
  for (const std::string& line : FChallenge->Lines()) {
    if (line.compare(0, AScheme.size(), AScheme) == 0) {
      return line;
    }
  }
  return std::string();
}

// ---------------------------------------------------------------------------------
// TNetBasicAuthentication

void TNetBasicAuthentication::ResetState() {
  TNetAuthentication::ResetState();
  StepIndex = 0;
}

std::string TNetBasicAuthentication::HeaderValue() {
  return "Basic " +
         QuickEncode(NetEncoderClass<TNetEncoderMIME>, AuthUser() + ":" + AuthPassword());
}

TNetAuthAction TNetBasicAuthentication::DecideNextAction() {
  std::string L = FindChallenge("Basic");
  CutToken(L, " ");
  while (!L.empty()) {
    const std::string param = CutToken(L, ", ");
    // A parameter is a name, "=" and a value (blanks around the "=" allowed). Anything else
    // (a bare word, "name: value", a name with blanks or separators in it) carries no
    // setting, so it is dropped whole: kept as a line of Values it would read as a setting
    // of its own ("username: evil" as a user name), or as the continuation of the line
    // above it (a password, say) when it began with a blank.
    const std::size_t eq = param.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string name = Trim(std::string_view(param).substr(0, eq));
    if (!IsHTTPToken(name)) {
      continue;
    }
    // The credentials are the program's: a parameter that names them is not taken, or the
    // server would choose what is sent without the program being asked.
    if (SameText(name, "username") || SameText(name, "password")) {
      continue;
    }
    Values().Add(name + Values().Separator + Trim(std::string_view(param).substr(eq + 1)));
  }
  const std::string realm = Values().GetHeader("realm");
  RealmText = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : std::string();
  switch (StepIndex) {
    case 0:
      return AuthUser().empty() ? TNetAuthAction::aaAskProgram : TNetAuthAction::aaSendRequest;
    case 1:
      return TNetAuthAction::aaFail;
    default:
      return TNetAuthAction::aaSendRequest;
  }
}

// ---------------------------------------------------------------------------------
// The scheme registry

namespace {

// The object that an entry of the registry carries beside its scheme name.
struct TAuthListObject {
  TNetAuthenticationClass SchemeClass = nullptr;
};

struct TAuthSchemeEntry {
  std::string Name;
  TAuthListObject Object;
};

struct TAuthSchemes {
  std::mutex Lock;
  std::vector<TAuthSchemeEntry> Entries;
};

// Made on first use, whatever unit's start-up code asks first, with "Basic" already in it;
// freed at exit.
TAuthSchemes& AuthSchemes() {
  static TAuthSchemes schemes{{}, {{"Basic", {NetAuthenticationClass<TNetBasicAuthentication>()}}}};
  return schemes;
}

}  // namespace

void RegisterAuthScheme(const std::string& AName, TNetAuthenticationClass AClass) {
  TAuthSchemes& schemes = AuthSchemes();
  std::scoped_lock lock(schemes.Lock);
  for (const TAuthSchemeEntry& entry : schemes.Entries) {
    if (SameText(entry.Name, AName)) {
      const std::string className = entry.Object.SchemeClass != nullptr
                                        ? entry.Object.SchemeClass->Create()->ClassName()
                                        : "nil";
      throw ENetAlreadyRegisteredAuthenticationMethod(
          Format("This authentication method is already registered with class name %s.",
                 className.c_str()));
    }
  }
  schemes.Entries.push_back({AName, {AClass}});
}

TNetAuthenticationClass FindAuthScheme(const std::string& AName) {
  TAuthSchemes& schemes = AuthSchemes();
  std::scoped_lock lock(schemes.Lock);
  for (const TAuthSchemeEntry& entry : schemes.Entries) {
    if (SameText(entry.Name, AName)) {
      return entry.Object.SchemeClass;
    }
  }
  return nullptr;
}
