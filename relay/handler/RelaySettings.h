#ifndef RELAY_HANDLER_RELAYSETTINGS_H
#define RELAY_HANDLER_RELAYSETTINGS_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// The window's initial values that the relay reads (all texts UTF-8).
inline constexpr const char* kDefaultCaption = "Пример веб-сервера анонимайзера";
// The local port the server listens on unless told otherwise: one that a user without
// administrator rights may listen on.
inline constexpr std::int32_t kDefaultLocalPort = 8888;
// The most browser connections the relay keeps open at once: what the machine affords (a held
// connection costs about 15 KiB resident and a thread stack of 256 KiB reserved, so 2048 of
// them about 30 MiB), enough that as many slow readers as the earlier cap of 512 leave room.
inline constexpr std::int32_t kDefaultMaxConnections = 2048;
inline constexpr const char* kDefaultTargetHost = "www.example.com";
inline constexpr const char* kDefaultTargetPort = "80";
// The first identity preset's (RelayIdentityPresets.h): the most common current browser.
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36";
// The one-line credit of the information page and the about box.
inline constexpr const char* kCreditText = "Ostrel 1.0 — ретранслятор HTTP-запросов на C++20";

// Where the Accept-Language sent to the target comes from.
enum class TAcceptLanguageChoice {
  alBrowser,  // the browser's own passes
  alPreset,   // the identity preset's, when the User-Agent is a preset's; else the browser's
  alSet,      // the text the user set
};

// The Accept-Language the relay sends, and where it comes from: never alPreset with no Value
// (a User-Agent of no preset falls back to the browser's, alBrowser).
struct TAcceptLanguageInForce {
  std::optional<std::string> Value;  // none: the browser's passes
  TAcceptLanguageChoice Source = TAcceptLanguageChoice::alBrowser;
};

// The main window's settings as the relay handler sees them, and its error box. The
// handler calls these on peer threads while the window thread may be changing the values,
// so every operation is thread safe, and each read returns the value current at the
// moment of the call. Texts are UTF-8, as the window toolkit holds them.
class TRelaySettings {
 public:
  TRelaySettings() = default;
  virtual ~TRelaySettings() = default;
  TRelaySettings(const TRelaySettings&) = delete;
  TRelaySettings& operator=(const TRelaySettings&) = delete;

  // True: relay mode, fetch from the target; false: information mode.
  virtual bool RelayMode() const = 0;
  // The target host, with "http://" or "https://" in front when it asks for a scheme.
  virtual std::string TargetHost() const = 0;
  // The target port, as typed.
  virtual std::string TargetPort() const = 0;
  // The User-Agent to send to the target.
  virtual std::string UserAgent() const = 0;
  // True (the default): in relay mode the browser is kept on the relay, the links of relayed
  // pages to the target's own origin lead to the relay and the pages ask the browser to load
  // nothing from any other host.
  virtual bool LinksConfined() const = 0;
  // The Accept-Language the user set, sent to the target with alSet; none: not set.
  virtual std::optional<std::string> AcceptLanguage() const { return std::nullopt; }
  // Where the Accept-Language comes from; by default the set text when there is one, else the
  // preset's.
  virtual TAcceptLanguageChoice AcceptLanguageChoice() const {
    return AcceptLanguage() ? TAcceptLanguageChoice::alSet : TAcceptLanguageChoice::alPreset;
  }
  // The main window's caption.
  virtual std::string Caption() const = 0;
  // Shows a modal error box titled ACaption with the system's text for AErrorCode; the
  // calling thread waits until the box is closed. Callable from any thread.
  virtual void ShowError(std::int32_t AErrorCode, const std::string& ACaption) = 0;
};

// A settings source that holds the values itself, for front-ends without a window and
// for tests. It starts with the window's initial values. Thread safe.
class TRelaySettingsStore : public TRelaySettings {
 public:
  using TShowErrorEvent = std::function<void(std::int32_t AErrorCode, const std::string& ACaption)>;

  TRelaySettingsStore() = default;

  bool RelayMode() const override;
  std::string TargetHost() const override;
  std::string TargetPort() const override;
  std::string UserAgent() const override;
  bool LinksConfined() const override;
  std::string Caption() const override;
  std::optional<std::string> AcceptLanguage() const override;
  TAcceptLanguageChoice AcceptLanguageChoice() const override;
  // Fires OnShowError when set; otherwise writes "<caption>: <system text>" to stderr.
  void ShowError(std::int32_t AErrorCode, const std::string& ACaption) override;

  void SetRelayMode(bool AValue);
  void SetTargetHost(const std::string& AValue);
  void SetTargetPort(const std::string& AValue);
  void SetUserAgent(const std::string& AValue);
  void SetLinksConfined(bool AValue);
  void SetCaption(const std::string& AValue);
  // Sets the text and the choice together: a text makes it alSet, none alPreset.
  void SetAcceptLanguage(std::optional<std::string> AValue);
  // AText is kept for alSet only.
  void SetAcceptLanguageChoice(TAcceptLanguageChoice AChoice, std::optional<std::string> AText);

  // Set before the store is shared between threads; fired on the calling thread.
  TShowErrorEvent OnShowError;

 private:
  mutable std::mutex FLock;  // guards the values below
  bool FRelayMode = true;
  bool FLinksConfined = true;
  std::string FTargetHost = kDefaultTargetHost;
  std::string FTargetPort = kDefaultTargetPort;
  std::string FUserAgent = kDefaultUserAgent;
  std::string FCaption = kDefaultCaption;
  std::optional<std::string> FAcceptLanguage;
  TAcceptLanguageChoice FAcceptLanguageChoice = TAcceptLanguageChoice::alPreset;
};

// The Accept-Language that ASettings make the relay send, read at the moment of the call: the
// set text, the preset's for a preset's User-Agent, or the browser's.
TAcceptLanguageInForce AcceptLanguageInForce(const TRelaySettings& ASettings);

// How the information page says where the Accept-Language comes from: "set", "the preset's",
// "the browser's".
const char* AcceptLanguageSourceText(TAcceptLanguageChoice ASource);

#endif  // RELAY_HANDLER_RELAYSETTINGS_H
