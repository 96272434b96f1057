#ifndef RELAY_WINDOW_RELAYWINDOW_H
#define RELAY_WINDOW_RELAYWINDOW_H

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/cli/PrivateBrowser.h"
#include "relay/cli/RelayConfigFile.h"
#include "relay/cli/RelayOptions.h"
#include "relay/handler/RelaySettings.h"
#include "relay/window/QtApplication.h"
#include "relay/window/RelayLogView.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QToolButton;
struct TRelayLogRow;
class TRelayAssembly;

// A picture that reports a click with the left button.
class TClickableImage : public QLabel {
  Q_OBJECT
 public:
  explicit TClickableImage(QWidget* AParent) : QLabel(AParent) {}

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

// The main window: the relay's settings, the switch that starts and stops the local server,
// the lamp that shows whether it listens, and, right of them, the request log with the button
// that gives the relay a new identity. The controls stand in layouts: the settings keep their
// size, and the log takes whatever room the window gains. The window owns the relay's network
// components through the relay assembly (the anti-freeze among them, pumping this window's
// events), and is the settings source that the relay handler reads on peer threads: the values
// it needs are published in a snapshot under a lock whenever a control changes, so a peer
// thread never touches a widget.
//
// Every text the window shows goes through tr(), in Russian; the translation installed when
// the window is made (WindowLanguage.h) gives its other language.
//
// Thread rule: the widgets and the handlers belong to the window (main) thread; the
// TRelaySettings operations are thread safe.
class TRelayWindow : public QWidget, public TRelaySettings {
  Q_OBJECT
 public:
  // The controls start from AOptions (the window's initial values unless the command line
  // gave others).
  explicit TRelayWindow(const TRelayOptions& AOptions = TRelayOptions(),
                        QWidget* AParent = nullptr);
  // Stops the server (a failure is swallowed: closing never fails) and releases every
  // peer thread that waits for an error box.
  ~TRelayWindow() override;

  // TRelaySettings. Thread safe.
  bool RelayMode() const override;
  bool LinksConfined() const override;
  // The Accept-Language text that the command line (--accept-language) or the last settings
  // file opened set; none: not set.
  std::optional<std::string> AcceptLanguage() const override;
  // The command line's choice (--accept-language, or a settings file's): the browser's, the
  // preset's or a text.
  TAcceptLanguageChoice AcceptLanguageChoice() const override;
  std::string TargetHost() const override;
  std::string TargetPort() const override;
  std::string UserAgent() const override;
  std::string Caption() const override;
  // A modal error box owned by the window, titled ACaption, with the system's text for
  // AErrorCode. From a peer thread the box is shown on the window thread and the caller
  // waits until it is closed (or the server is stopped, or the window goes away).
  void ShowError(std::int32_t AErrorCode, const std::string& ACaption) override;

  // Handlers. Main thread only.
  void ServerSwitchClick();
  // The target host field turns red when the relay cannot fetch from it (see
  // IsTargetHostText). When "https://" comes or goes before the host, a port field that holds
  // the other scheme's port (80, 443) follows; any other port stays as typed.
  void TargetHostEditChange();
  void TargetPortEditChange();
  void LocalPortEditChange();
  void SocksPortEditChange();
  // The number of relay clients, read at the next start; the field is locked while the
  // server runs.
  void ClientCountSpinChange();
  void AboutPictureClick();
  // A file chooser for the file of authorities; a file chosen goes into CAFileEdit.
  void CAFileButtonClick();
  // The relay's address, while it listens, in the browser (the desktop's) or on the clipboard.
  void OpenAddressButtonClick();
  void CopyAddressButtonClick();
  // A private browser sealed onto the relay (the first of Chromium and Firefox installed), in
  // place of one opened before; a failure shows an error box with its text.
  void PrivateBrowserButtonClick();
  // File choosers for a settings file, then OpenSettingsFile or SaveSettingsFile; a failure
  // shows an error box with its text.
  void OpenSettingsClick();
  void SaveSettingsClick();

  // Puts the settings of the settings file APath into the fields (a setting the file leaves
  // out gets its initial value), as the command line's --config would read them; the settings
  // that the window has no field for (--bind, --max-connections, ...) go to the relay and are
  // kept for a later save. Returns what is wrong with the file, empty when it was read; then
  // the fields are as they were. Not while the server runs.
  QString OpenSettingsFile(const QString& APath);
  // Writes the fields' settings to APath (the file is replaced whole, readable by its owner
  // alone). Returns what is wrong (a field that holds a bad value, a file that cannot be
  // written), empty when it was written. Nothing is written to disk but by this.
  QString SaveSettingsFile(const QString& APath);
  // The settings that the fields make, as a settings file names them, then the kept ones.
  std::vector<TRelayConfigSetting> FieldSettings();
  // A new identity toward the target (TRelayAssembly::NewIdentity).
  void NewIdentityButtonClick();
  // Checks the SOCKS settings of the controls and copies them into the relay's SOCKS
  // settings, which the next start uses. Returns false, with AReason set, when they are not
  // applied: the proxy port is not a port number (the field turns red), or the proxy's
  // settings cannot be used. The controls are locked by a start that succeeds.
  bool ApplySocksSettings(std::string* AReason = nullptr);

  // How many peer threads wait for an error box. Thread safe.
  std::size_t WaitingForErrorBox();

  // The address that a browser opens while the server listens: http://ADDRESS:PORT/ with the
  // bound address (127.0.0.1 for one that is every address's); empty while it does not listen.
  QString RelayAddress() const;

  // True while the lamp shows "ON".
  bool LampOn() const { return FLampOn; }
  TRelayAssembly& Assembly() { return *FAssembly; }

  // The controls; Qt owns them through their parents.
  QGroupBox* SocksGroup;
  QLabel* SocksVersionLabel;
  QComboBox* SocksVersionCombo;
  QLabel* SocksHostLabel;
  QLineEdit* SocksHostEdit;
  QLabel* SocksPortLabel;
  QLineEdit* SocksPortEdit;
  QFrame* SocksColumnLine;
  QCheckBox* SocksAuthCheck;
  QLabel* SocksUserLabel;
  QLineEdit* SocksUserEdit;
  QLabel* SocksPasswordLabel;
  QLineEdit* SocksPasswordEdit;

  QGroupBox* ServerGroup;
  QCheckBox* RelayModeCheck;
  QLineEdit* TargetHostEdit;
  QLabel* TargetColonLabel;
  QLineEdit* TargetPortEdit;
  QLabel* UserAgentLabel;
  // The User-Agent: a field that lists the identity presets by name; choosing one puts its
  // User-Agent in the field, and a text typed is sent as typed. UserAgentEdit is its text field.
  QComboBox* UserAgentCombo;
  QLineEdit* UserAgentEdit;
  QLabel* CAFileLabel;        // the file of authorities that an https target's certificate
  QLineEdit* CAFileEdit;      // must lead to; empty: the system's
  QPushButton* CAFileButton;  // a file chooser for it
  QCheckBox* ServerSwitch;
  QLineEdit* LocalPortEdit;
  QLabel* LampArrowLabel;
  QLabel* StatusLamp;
  TClickableImage* AboutPicture;
  QLabel* ClientCountLabel;
  QSpinBox* ClientCountSpin;       // how many relay clients fetch at once
  QCheckBox* ConfineLinksCheck;    // links of the target's pages are kept on the relay
  QGroupBox* RequestLogGroup;      // the request log
  TRelayLogView* RequestLogView;   // its table, filter and detail pane
  QTableWidget* RequestLogTable;   // RequestLogView's table: one row per request, the newest last
  QPushButton* NewIdentityButton;  // a new identity
  // Beside the button: whether the server runs and, while it listens, its address as a link,
  // with buttons that open it in the browser and copy it.
  QLabel* AddressLabel;
  QPushButton* OpenAddressButton;
  QPushButton* CopyAddressButton;
  QPushButton* PrivateBrowserButton;  // a private browser with the relay as its proxy
  // Beside the new identity: a menu that opens and saves a settings file.
  QToolButton* SettingsFileButton;
  QAction* OpenSettingsAction;
  QAction* SaveSettingsAction;

  // The window's size when it opens: the settings at their size, the log beside them. The
  // smallest size that it takes is what its controls need, no more than this.
  static constexpr QSize kOpeningSize{1040, 345};

  // The most rows RequestLogTable shows; the oldest go first.
  static constexpr int kLogRowsShown = TRelayLogView::kRowsShown;
  // RequestLogTable's columns: lcTime, lcAddress, ... (TRelayLogView's).
  using TLogColumn = TRelayLogView::TLogColumn;
  using enum TRelayLogView::TLogColumn;

  static constexpr const char* kCAFileHint = QT_TRANSLATE_NOOP(
      "TRelayWindow",
      "PEM-файл удостоверяющих центров, к которым должен вести сертификат цели https "
      "(--ca-file); пусто — хранилище системы.");
  static constexpr const char* kAboutCaption = QT_TRANSLATE_NOOP("TRelayWindow", "О программе");
  // The target host field's hint.
  static constexpr const char* kTargetHostHint =
      QT_TRANSLATE_NOOP("TRelayWindow",
                        "Хост цели: www.example.com или http://www.example.com — без шифрования, "
                        "https://www.example.com — по TLS (обычно с портом 443).");
  // The hint of the client number.
  static constexpr const char* kClientsHint = QT_TRANSLATE_NOOP(
      "TRelayWindow",
      "Сколько запросов браузера выполняются одновременно, каждый по своему соединению с целью "
      "(от 1 до 64).");
  static constexpr const char* kConfinedHint = QT_TRANSLATE_NOOP(
      "TRelayWindow",
      "Ссылки страниц цели ведут на ретранслятор, и браузер не уходит с него на сайт напрямую.");
  static constexpr const char* kNewIdentityHint = QT_TRANSLATE_NOOP(
      "TRelayWindow",
      "Забыть cookie цели и закрыть все соединения с ней: следующий запрос придёт от нового "
      "посетителя.");

 protected:
  void showEvent(QShowEvent* AEvent) override;

 private:
  // The settings that have no field, as the command line or the last settings file opened gave
  // them; written back by a save.
  std::vector<TRelayConfigSetting> FKeptSettings;
  struct TErrorWait {
    bool Done = false;
  };

  void CreateControls(const TRelayOptions& AOptions);
  void CreateLogControls();
  // Copies RelayModeCheck, ConfineLinksCheck, TargetHostEdit, TargetPortEdit, UserAgentEdit and the
  // caption into the snapshot that the TRelaySettings operations read (relay mode, links confined,
  // target host and port, User-Agent).
  void PublishSettings();
  void SetLamp(bool AOn);
  // AddressLabel and its buttons after the server has started or stopped.
  void ShowAddress();
  // What keeps the server from starting with the fields as they are: a sentence that names the
  // first field that holds a bad value and says what is wrong, which that field is shown red
  // for; empty when every field can be used.
  // ATargetAlways: the target's fields are checked in the information mode too (a saved file
  // must be one that can be read back).
  QString InvalidFieldText(bool ATargetAlways = false);
  // The fields, and the relay's settings that have no field, from AOptions.
  void ShowOptions(const TRelayOptions& AOptions);
  void SetFieldColour(QWidget* AField, const QColor& AColour);
  // Shows an error box with ACaption and AText; from a peer thread as ShowError says.
  void ShowErrorText(const std::string& ACaption, const std::string& AText);
  void RunErrorBox(const std::string& ACaption, const std::string& AText);
  // Lets every peer thread that waits for an error box go on.
  void ReleaseErrorWaiters();
  // Locks (or unlocks) the local port and client number fields and, with ASocksToo, the SOCKS
  // controls: they are locked while the server runs with their values.
  void LockServerControls(bool ALocked, bool ASocksToo);
  void StartServer();
  void StopServer();

  TQtApplication FApplication;
  std::unique_ptr<TRelayAssembly> FAssembly;
  std::int32_t FLogTicket = 0;  // the window's listener of the request log
  // The private browser opened from the window, while it runs; it ends with the server.
  std::unique_ptr<TPrivateBrowser> FPrivateBrowser;
  // Looks once a second whether the private browser has ended, so that its folder goes then.
  QTimer* FPrivateBrowserWatch = nullptr;
  bool FLampOn = false;
  bool FCentred = false;
  bool FTargetSecure = false;  // the target field asks for https

  mutable std::mutex FSettingsLock;  // guards the snapshot below
  bool FRelayMode = true;
  bool FLinksConfined = true;
  std::string FTargetHost;
  std::string FTargetPort;
  std::string FUserAgent;
  std::string FCaption;
  std::optional<std::string> FAcceptLanguage;
  TAcceptLanguageChoice FAcceptLanguageChoice = TAcceptLanguageChoice::alPreset;

  std::mutex FErrorLock;  // guards FErrorWaits, FErrorCallers and FClosing
  std::condition_variable FErrorDone;
  std::list<std::shared_ptr<TErrorWait>> FErrorWaits;
  int FErrorCallers = 0;  // peer threads inside ShowError
  bool FClosing = false;
};

// The program's window, from its creation to the end of the process.
extern TRelayWindow* RelayWindow;

#endif  // RELAY_WINDOW_RELAYWINDOW_H
