#include "relay/window/RelayWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTableWidget>
#include <QThread>
#include <exception>
#include <iostream>

#include "platform/SysUtils.h"
#include "relay/PortText.h"
#include "relay/RelayAssembly.h"
#include "relay/RelayHandler.h"
#include "relay/RelayRequestLog.h"
#include "relay/RelayTarget.h"
#include "relay/StartFailure.h"
#include "relay/window/WindowLook.h"

TRelayWindow* RelayWindow = nullptr;

namespace {

// The window's style: the same on every desktop, with "•" in the password field.
class TRelayWindowStyle : public QProxyStyle {
 public:
  TRelayWindowStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  int styleHint(StyleHint AHint, const QStyleOption* AOption, const QWidget* AWidget,
                QStyleHintReturn* AReturn) const override {
    if (AHint == SH_LineEdit_PasswordCharacter) {
      return 0x2022;
    }
    return QProxyStyle::styleHint(AHint, AOption, AWidget, AReturn);
  }
};

QString Text(const char* AUtf8) {
  return QString::fromUtf8(AUtf8);
}

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

QLabel* MakeLabel(QWidget* AParent, const char* ACaption, int ALeft, int ATop) {
  auto* label = new QLabel(Text(ACaption), AParent);
  label->move(ALeft, ATop);
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* AParent, const std::string& AText, int ALeft, int ATop, int AWidth,
                    int AHeight, int AMaxLength = 32767) {
  auto* edit = new QLineEdit(AParent);
  edit->setGeometry(ALeft, ATop, AWidth, AHeight);
  edit->setMaxLength(AMaxLength);
  edit->setText(QString::fromStdString(AText));
  edit->setCursorPosition(0);  // a long text shows its beginning
  edit->setFrame(true);
  edit->setTextMargins(0, 0, 0, 0);
  return edit;
}

QCheckBox* MakeCheckBox(QWidget* AParent, const char* ACaption, int ALeft, int ATop, int AWidth,
                        int AHeight, bool AChecked) {
  auto* box = new QCheckBox(Text(ACaption), AParent);
  box->setGeometry(ALeft, ATop, AWidth, AHeight);
  box->setChecked(AChecked);
  return box;
}

}  // namespace

void TClickableImage::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(AEvent);
}

TRelayWindow::TRelayWindow(const TRelayOptions& AOptions, QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("RelayWindow"));
  setWindowTitle(Text(kDefaultCaption));
  // The settings keep their places on the left; the request log stands to their right.
  setFixedSize(1040, 345);
  setWindowIcon(QIcon(OstrelPicture(64)));
  CreateControls(AOptions);

  FAssembly = std::make_unique<TRelayAssembly>(*this, /*AWithAntiFreeze=*/true);
  FAssembly->SetBindAddress(AOptions.BindAddress);
  FAssembly->SetPort(AOptions.Port);
  FAssembly->CAFile = AOptions.CAFile;
  FAssembly->MaxConnections = AOptions.MaxConnections;
  FAssembly->AllowedHosts = AOptions.AllowedHosts;
  FAssembly->SetClientCount(ClientCountSpin->value());
  FTargetSecure = ReadTargetHost(AOptions.TargetHost).Secure;

  connect(ServerSwitch, &QCheckBox::toggled, this, [this] { ServerSwitchClick(); });
  connect(TargetHostEdit, &QLineEdit::textChanged, this, [this] { TargetHostEditChange(); });
  connect(TargetPortEdit, &QLineEdit::textChanged, this, [this] { TargetPortEditChange(); });
  connect(LocalPortEdit, &QLineEdit::textChanged, this, [this] { LocalPortEditChange(); });
  connect(SocksPortEdit, &QLineEdit::textChanged, this, [this] { SocksPortEditChange(); });
  connect(ClientCountSpin, &QSpinBox::valueChanged, this, [this] { ClientCountSpinChange(); });
  connect(AboutPicture, &TClickableImage::clicked, this, [this] { AboutPictureClick(); });
  connect(NewIdentityButton, &QPushButton::clicked, this, [this] { NewIdentityButtonClick(); });
  // Rows come from the peer threads: each is shown by the window thread, in order.
  FLogTicket = FAssembly->RequestLog().Subscribe([this](const TRelayLogRow& ARow) {
    QMetaObject::invokeMethod(
        this, [this, ARow] { AppendLogRow(ARow); }, Qt::QueuedConnection);
  });
  // The snapshot that the relay handler reads follows every control it reads.
  connect(RelayModeCheck, &QCheckBox::toggled, this, [this] { PublishSettings(); });
  connect(ConfineLinksCheck, &QCheckBox::toggled, this, [this] { PublishSettings(); });
  connect(TargetHostEdit, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(TargetPortEdit, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(UserAgentEdit, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(this, &QWidget::windowTitleChanged, this, [this] { PublishSettings(); });
  PublishSettings();
}

TRelayWindow::~TRelayWindow() {
  {
    // Every peer thread that waits for an error box goes on, and has left ShowError before
    // the window goes away.
    std::unique_lock lock(FErrorLock);
    FClosing = true;
    for (const std::shared_ptr<TErrorWait>& wait : FErrorWaits) {
      wait->Done = true;
    }
    FErrorWaits.clear();
    FErrorDone.notify_all();
    FErrorDone.wait(lock, [this] { return FErrorCallers == 0; });
  }
  FAssembly->RequestLog().Unsubscribe(FLogTicket);
  try {
    FAssembly->Stop();
  } catch (const std::exception& E) {
    std::cerr << kActiveErrorCaption << ": " << E.what() << std::endl;
  }
  FAssembly.reset();
  if (RelayWindow == this) {
    RelayWindow = nullptr;
  }
}

void TRelayWindow::CreateControls(const TRelayOptions& AOptions) {
  auto* style = new TRelayWindowStyle();
  style->setParent(this);
  QPalette palette;
  palette.setColor(QPalette::Window, kWindowColour);
  palette.setColor(QPalette::WindowText, kTextColour);
  palette.setColor(QPalette::Text, kTextColour);
  palette.setColor(QPalette::ButtonText, kTextColour);
  palette.setColor(QPalette::Base, kFieldColour);
  palette.setColor(QPalette::Button, kFieldColour);
  palette.setColor(QPalette::Disabled, QPalette::Text, kTextColour.darker(150));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, kTextColour.darker(150));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, kTextColour.darker(150));
  setPalette(palette);
  setAutoFillBackground(true);
  setFont(WindowFont());

  const bool socksChosen = AOptions.SocksVersion != TSocksVersion::svNoSocks;

  SocksGroup = new QGroupBox(Text(" Настройки socks-прокси: "), this);
  SocksGroup->setGeometry(16, 16, 369, 121);
  SocksVersionLabel = MakeLabel(SocksGroup, "вариант прокси:", 16, 24);
  SocksVersionCombo = new QComboBox(SocksGroup);
  SocksVersionCombo->setGeometry(121, 21, 72, 21);
  SocksVersionCombo->addItems({Text("НЕТ"), Text("socks 4"), Text("socks 4a"), Text("socks 5")});
  SocksVersionCombo->setCurrentIndex(static_cast<int>(AOptions.SocksVersion));
  SocksHostLabel = MakeLabel(SocksGroup, "ip/host прокси:", 16, 56);
  SocksHostEdit = MakeEdit(SocksGroup, AOptions.SocksHost, 112, 52, 81, 21);
  SocksPortLabel = MakeLabel(SocksGroup, "порт прокси:", 16, 88);
  SocksPortEdit = MakeEdit(SocksGroup, IntToStr(AOptions.SocksPort), 100, 85, 43, 21, 5);
  SocksColumnLine = new QFrame(SocksGroup);
  SocksColumnLine->setGeometry(208, 8, 1, 113);
  SocksColumnLine->setAutoFillBackground(true);
  {
    QPalette bevel = palette;
    bevel.setColor(QPalette::Window, kBevelColour);
    SocksColumnLine->setPalette(bevel);
  }
  SocksAuthCheck = MakeCheckBox(SocksGroup, "нужна авторизация:", 216, 24, 145, 17,
                                socksChosen && !AOptions.SocksUser.empty());
  SocksUserLabel = MakeLabel(SocksGroup, "логин:", 224, 56);
  SocksUserEdit = MakeEdit(SocksGroup, AOptions.SocksUser, 272, 53, 81, 21);
  SocksPasswordLabel = MakeLabel(SocksGroup, "пароль:", 224, 88);
  SocksPasswordEdit = MakeEdit(SocksGroup, AOptions.SocksPassword, 280, 85, 73, 21);
  SocksPasswordEdit->setEchoMode(QLineEdit::Password);

  ServerGroup = new QGroupBox(Text(" Настройки веб-сервера: "), this);
  ServerGroup->setGeometry(16, 152, 369, 153);
  RelayModeCheck =
      MakeCheckBox(ServerGroup, "заменить host и port на:", 16, 24, 169, 17, AOptions.RelayMode);
  TargetHostEdit = MakeEdit(ServerGroup, AOptions.TargetHost, 184, 21, 89, 21);
  TargetHostEdit->setToolTip(Text(kTargetHostHint));
  TargetColonLabel = MakeLabel(ServerGroup, ":", 278, 24);
  TargetPortEdit = MakeEdit(ServerGroup, AOptions.TargetPort, 288, 21, 43, 21, 5);
  UserAgentLabel = MakeLabel(ServerGroup, "отправляемый useragent:", 16, 56);
  UserAgentEdit = MakeEdit(ServerGroup, AOptions.UserAgent, 176, 53, 177, 21);
  ServerSwitch =
      MakeCheckBox(ServerGroup, "запустить веб-сервер на порту:", 16, 88, 209, 17, false);
  LocalPortEdit = MakeEdit(ServerGroup, IntToStr(AOptions.Port), 230, 85, 43, 21, 5);
  LampArrowLabel = MakeLabel(ServerGroup, "->", 275, 88);
  StatusLamp = new QLabel(ServerGroup);
  StatusLamp->setGeometry(292, 85, 21, 21);
  StatusLamp->setAlignment(Qt::AlignCenter);
  StatusLamp->setAutoFillBackground(true);
  AboutPicture = new TClickableImage(ServerGroup);
  AboutPicture->setGeometry(325, 79, 32, 32);
  AboutPicture->setPixmap(OstrelPicture(32));
  AboutPicture->setCursor(Qt::PointingHandCursor);
  // A fourth row, under the local port: how many requests go to the target at once.
  ClientCountLabel = MakeLabel(ServerGroup, "одновременных запросов к цели:", 16, 120);
  ClientCountSpin = new QSpinBox(ServerGroup);
  ClientCountSpin->setGeometry(230, 117, 43, 21);
  ClientCountSpin->setRange(kMinRelayClients, kMaxRelayClients);
  ClientCountSpin->setValue(AOptions.Clients);
  ClientCountSpin->setToolTip(Text(kClientsHint));
  ClientCountLabel->setToolTip(Text(kClientsHint));
  // Under the web server's group: whether the target's links stay on the relay.
  ConfineLinksCheck = MakeCheckBox(this, "не выпускать браузер с ретранслятора", 16, 313, 369, 17,
                                   AOptions.LinksConfined);
  ConfineLinksCheck->setToolTip(Text(kConfinedHint));
  CreateLogControls();

  // One style and the window font for every control; the exceptions follow.
  for (QWidget* child : findChildren<QWidget*>()) {
    child->setStyle(style);
    child->setFont(WindowFont());
  }
  style->setParent(this);
  setStyle(style);
  ServerGroup->setFont(GroupCaptionFont());
  SocksGroup->setFont(GroupCaptionFont());
  for (QWidget* child : ServerGroup->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  for (QWidget* child : SocksGroup->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  TargetColonLabel->setFont(ColonFont());
  TargetColonLabel->adjustSize();
  StatusLamp->setFont(LampFont());
  for (QLabel* label : std::initializer_list<QLabel*>{
           SocksHostLabel, SocksPortLabel, SocksUserLabel, SocksPasswordLabel, SocksVersionLabel,
           UserAgentLabel, LampArrowLabel, ClientCountLabel}) {
    label->adjustSize();
  }
  for (QWidget* field : std::initializer_list<QWidget*>{
           SocksVersionCombo, TargetHostEdit, TargetPortEdit, LocalPortEdit, SocksHostEdit,
           SocksPortEdit, SocksUserEdit, SocksPasswordEdit, UserAgentEdit, ClientCountSpin}) {
    SetFieldColour(field, kFieldColour);
  }
  RequestLogGroup->setFont(GroupCaptionFont());
  for (QWidget* child : RequestLogGroup->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  SetFieldColour(RequestLogTable, kFieldColour);
  SetLamp(false);
}

void TRelayWindow::CreateLogControls() {
  RequestLogGroup = new QGroupBox(Text(" Журнал запросов: "), this);
  RequestLogGroup->setGeometry(401, 16, 623, 314);
  RequestLogTable = new QTableWidget(0, lcCount, RequestLogGroup);
  RequestLogTable->setGeometry(8, 22, 607, 254);
  RequestLogTable->setHorizontalHeaderLabels({Text("время"), Text("адрес"), Text("метод"),
                                              Text("путь"), Text("режим"), Text("статус"),
                                              Text("байт"), Text("мс"), Text("причина")});
  RequestLogTable->verticalHeader()->setVisible(false);
  RequestLogTable->verticalHeader()->setDefaultSectionSize(18);
  RequestLogTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  RequestLogTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  RequestLogTable->setWordWrap(false);
  RequestLogTable->horizontalHeader()->setStretchLastSection(true);
  const int widths[lcCount] = {58, 68, 44, 92, 104, 44, 44, 34, 90};
  for (int column = 0; column < lcCount; ++column) {
    RequestLogTable->setColumnWidth(column, widths[column]);
  }
  NewIdentityButton = new QPushButton(Text("новая личность"), RequestLogGroup);
  NewIdentityButton->setGeometry(8, 284, 130, 23);
  NewIdentityButton->setToolTip(Text(kNewIdentityHint));
}

void TRelayWindow::AppendLogRow(const TRelayLogRow& ARow) {
  const char* mode = "";
  switch (ARow.Kind) {
    case TRelayLogKind::lkRelayed:
      mode = "ретрансляция";
      break;
    case TRelayLogKind::lkInformation:
      mode = "информация";
      break;
    case TRelayLogKind::lkRefused:
      mode = "отказ";
      break;
    case TRelayLogKind::lkFailure:
      mode = "сбой";
      break;
    case TRelayLogKind::lkNewIdentity:
      mode = "новая личность";
      break;
  }
  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ARow.Time.time_since_epoch()).count();
  const QString cells[lcCount] = {
      QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss")),
      QString::fromStdString(ARow.ClientAddress),
      QString::fromStdString(ARow.Method),
      QString::fromUtf8(ARow.Path.data(), static_cast<qsizetype>(ARow.Path.size())),
      Text(mode),
      ARow.Status != 0 ? QString::number(ARow.Status) : QString(),
      ARow.Bytes >= 0 ? QString::number(ARow.Bytes) : QString(),
      ARow.DurationMs >= 0 ? QString::number(ARow.DurationMs) : QString(),
      QString::fromUtf8(ARow.Reason.data(), static_cast<qsizetype>(ARow.Reason.size())),
  };
  // A view scrolled to its end follows the new rows; one scrolled back stays where it is.
  const bool atEnd = RequestLogTable->verticalScrollBar()->value() ==
                     RequestLogTable->verticalScrollBar()->maximum();
  while (RequestLogTable->rowCount() >= kLogRowsShown) {
    RequestLogTable->removeRow(0);
  }
  const int row = RequestLogTable->rowCount();
  RequestLogTable->insertRow(row);
  for (int column = 0; column < lcCount; ++column) {
    auto* item = new QTableWidgetItem(cells[column]);
    item->setToolTip(cells[column]);
    RequestLogTable->setItem(row, column, item);
  }
  if (atEnd) {
    RequestLogTable->scrollToBottom();
  }
}

void TRelayWindow::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  if (FCentred) {
    return;
  }
  FCentred = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

// The one place where the window's controls become the relay's settings.
void TRelayWindow::PublishSettings() {
  std::scoped_lock lock(FSettingsLock);
  FRelayMode = RelayModeCheck->isChecked();
  FLinksConfined = ConfineLinksCheck->isChecked();
  FTargetHost = Utf8(TargetHostEdit->text());
  FTargetPort = Utf8(TargetPortEdit->text());
  FUserAgent = Utf8(UserAgentEdit->text());
  FCaption = Utf8(windowTitle());
}

bool TRelayWindow::RelayMode() const {
  std::scoped_lock lock(FSettingsLock);
  return FRelayMode;
}

bool TRelayWindow::LinksConfined() const {
  std::scoped_lock lock(FSettingsLock);
  return FLinksConfined;
}

std::string TRelayWindow::TargetHost() const {
  std::scoped_lock lock(FSettingsLock);
  return FTargetHost;
}

std::string TRelayWindow::TargetPort() const {
  std::scoped_lock lock(FSettingsLock);
  return FTargetPort;
}

std::string TRelayWindow::UserAgent() const {
  std::scoped_lock lock(FSettingsLock);
  return FUserAgent;
}

std::string TRelayWindow::Caption() const {
  std::scoped_lock lock(FSettingsLock);
  return FCaption;
}

void TRelayWindow::SetFieldColour(QWidget* AField, const QColor& AColour) {
  QPalette palette = AField->palette();
  palette.setColor(QPalette::Base, AColour);
  palette.setColor(QPalette::Button, AColour);
  AField->setPalette(palette);
}

void TRelayWindow::SetLamp(bool AOn) {
  FLampOn = AOn;
  QPalette palette = StatusLamp->palette();
  palette.setColor(QPalette::Window, AOn ? kLampOnColour : kLampOffColour);
  palette.setColor(QPalette::WindowText, kLampTextColour);
  StatusLamp->setPalette(palette);
  StatusLamp->setText(AOn ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

void TRelayWindow::TargetHostEditChange() {
  const std::string text = Utf8(TargetHostEdit->text());
  SetFieldColour(TargetHostEdit, IsTargetHostText(text) ? kFieldColour : kInvalidColour);
  const bool secure = ReadTargetHost(text).Secure;
  if (secure != FTargetSecure) {
    FTargetSecure = secure;
    const QString from = secure ? QStringLiteral("80") : QStringLiteral("443");
    if (TargetPortEdit->text() == from) {
      TargetPortEdit->setText(secure ? QStringLiteral("443") : QStringLiteral("80"));
    }
  }
}

void TRelayWindow::TargetPortEditChange() {
  SetFieldColour(TargetPortEdit,
                 IsPortText(Utf8(TargetPortEdit->text())) ? kFieldColour : kInvalidColour);
}

void TRelayWindow::LocalPortEditChange() {
  std::int32_t port = 0;
  if (TryPortText(Utf8(LocalPortEdit->text()), port)) {
    SetFieldColour(LocalPortEdit, kFieldColour);
    // Read at the next start; the field is locked while the server listens.
    FAssembly->SetPort(port);
  } else {
    SetFieldColour(LocalPortEdit, kInvalidColour);
  }
}

void TRelayWindow::SocksPortEditChange() {
  SetFieldColour(SocksPortEdit,
                 IsPortText(Utf8(SocksPortEdit->text())) ? kFieldColour : kInvalidColour);
}

void TRelayWindow::ClientCountSpinChange() {
  // The spin box holds only numbers of its range.
  FAssembly->SetClientCount(ClientCountSpin->value());
}

void TRelayWindow::AboutPictureClick() {
  QMessageBox box(QMessageBox::Information, Text(kAboutCaption), Text(kCreditText), QMessageBox::Ok,
                  this);
  box.exec();
}

void TRelayWindow::NewIdentityButtonClick() {
  FAssembly->NewIdentity();
}

bool TRelayWindow::ApplySocksSettings(std::string* AReason) {
  std::int32_t port = 0;
  if (!TryPortText(Utf8(SocksPortEdit->text()), port)) {
    SetFieldColour(SocksPortEdit, kInvalidColour);
    if (AReason != nullptr) {
      *AReason =
          "The proxy port \"" + Utf8(SocksPortEdit->text()) + "\" is not a number from 1 to 65535.";
    }
    return false;
  }
  SetFieldColour(SocksPortEdit, kFieldColour);
  TRelaySocksSettings socks;
  socks.Port = port;
  socks.Host = Utf8(SocksHostEdit->text());
  socks.Authentication = SocksAuthCheck->isChecked();
  socks.Username = Utf8(SocksUserEdit->text());
  socks.Password = Utf8(SocksPasswordEdit->text());
  if (int item = SocksVersionCombo->currentIndex(); item >= 0 && item <= 3) {
    socks.Version = static_cast<TSocksVersion>(item);
  } else {
    socks.Version = FAssembly->SocksSettings().Version;
  }
  try {
    FAssembly->SetSocksSettings(socks);
  } catch (const std::exception& E) {
    SetFieldColour(SocksPortEdit, kInvalidColour);
    if (AReason != nullptr) {
      *AReason = E.what();
    }
    return false;
  }
  return true;
}

void TRelayWindow::LockServerControls(bool ALocked, bool ASocksToo) {
  // The SOCKS controls in the order they have always been locked in, then the local port.
  if (ASocksToo) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             SocksPortEdit, SocksHostEdit, SocksAuthCheck, SocksUserEdit, SocksPasswordEdit,
             SocksVersionCombo, SocksGroup}) {
      control->setEnabled(!ALocked);
    }
  }
  LocalPortEdit->setEnabled(!ALocked);
  ClientCountSpin->setEnabled(!ALocked);
}

void TRelayWindow::ServerSwitchClick() {
  SetLamp(false);
  if (!ServerSwitch->isChecked()) {
    StopServer();
    return;
  }
  StartServer();
}

void TRelayWindow::StartServer() {
  // The server listens on the port that the field shows.
  std::int32_t port = 0;
  if (!TryPortText(Utf8(LocalPortEdit->text()), port)) {
    SetFieldColour(LocalPortEdit, kInvalidColour);
    ServerSwitch->setChecked(false);
    ShowErrorText(kActiveErrorCaption, "The local port \"" + Utf8(LocalPortEdit->text()) +
                                           "\" is not a number from 1 to 65535.");
    return;
  }
  FAssembly->SetPort(port);
  // The SOCKS settings come first: a request must never go out directly while a proxy is
  // chosen, so with a proxy chosen and settings that cannot be applied the server stays
  // off. Without a proxy the server starts whatever the proxy fields hold.
  std::string reason;
  const bool proxyChosen = SocksVersionCombo->currentIndex() > 0;
  const bool socksApplied = ApplySocksSettings(&reason);
  if (!socksApplied && proxyChosen) {
    ServerSwitch->setChecked(false);
    ShowErrorText(kActiveErrorCaption, reason);
    return;
  }
  if (!socksApplied) {
    // No proxy is chosen: this run connects directly, whatever proxy an earlier run used.
    TRelaySocksSettings direct = FAssembly->SocksSettings();
    direct.Version = TSocksVersion::svNoSocks;
    FAssembly->SetSocksSettings(direct);
  }
  // The box shows the failure's own cause: a setting that cannot be applied by its
  // message, a system failure by the system's text for its own error number (with the way
  // out when a low port needs rights the user lacks), never an unrelated last error.
  std::string text;
  try {
    FAssembly->Start();
  } catch (const ERelayAssemblyError& E) {
    text = E.what();
  } catch (...) {
    text = StartFailureText(StartFailureCode(std::current_exception(), GetLastOSError()), port);
  }
  if (text.empty() && FAssembly->IsListening()) {
    // The settings that the run uses stay as they are until it stops: the SOCKS controls
    // when their settings were applied, and the local port.
    LockServerControls(true, socksApplied);
    SetLamp(true);
    return;
  }
  if (text.empty()) {
    text = SystemErrorText(ECANCELED);
  }
  // Unchecking runs this handler again: the lamp is red "OFF" before the box shows.
  ServerSwitch->setChecked(false);
  ShowErrorText(kActiveErrorCaption, text);
}

void TRelayWindow::StopServer() {
  ReleaseErrorWaiters();
  std::string failure;
  try {
    FAssembly->Stop();
  } catch (const std::exception& E) {
    failure = E.what();
  }
  if (failure.empty()) {
    // The stop has finished: every peer thread has ended, and the assembly has freed every
    // client only then.
    LockServerControls(false, true);
    return;
  }
  // The stop failed (a peer thread outlived the server's wait). The server no longer
  // listens, so the lamp stays red "OFF"; the switch stays on, so the user sees that the
  // stop is not done and can try it again by unticking it.
  {
    QSignalBlocker blocker(ServerSwitch);
    ServerSwitch->setChecked(true);
  }
  ShowErrorText(kActiveErrorCaption, failure);
}

void TRelayWindow::ShowError(std::int32_t AErrorCode, const std::string& ACaption) {
  ShowErrorText(ACaption, SystemErrorText(AErrorCode));
}

void TRelayWindow::ShowErrorText(const std::string& ACaption, const std::string& AText) {
  if (QThread::currentThread() == thread()) {
    RunErrorBox(ACaption, AText);
    return;
  }
  auto wait = std::make_shared<TErrorWait>();
  std::unique_lock lock(FErrorLock);
  if (FClosing) {
    lock.unlock();
    std::cerr << ACaption << ": " << AText << std::endl;
    return;
  }
  FErrorWaits.push_back(wait);
  ++FErrorCallers;
  // Posted under the lock: the destructor, which takes it too, cannot have begun.
  QMetaObject::invokeMethod(
      this,
      [this, wait, ACaption, AText] {
        {
          std::scoped_lock boxLock(FErrorLock);
          if (FClosing) {
            return;
          }
        }
        RunErrorBox(ACaption, AText);
        std::scoped_lock boxLock(FErrorLock);
        wait->Done = true;
        FErrorWaits.remove(wait);
        FErrorDone.notify_all();
      },
      Qt::QueuedConnection);
  FErrorDone.wait(lock, [&] { return wait->Done; });
  // The destructor waits until no caller is left in here.
  --FErrorCallers;
  FErrorDone.notify_all();
}

void TRelayWindow::RunErrorBox(const std::string& ACaption, const std::string& AText) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(ACaption),
                  QString::fromStdString(AText), QMessageBox::Ok, this);
  box.exec();
}

void TRelayWindow::ReleaseErrorWaiters() {
  std::scoped_lock lock(FErrorLock);
  for (const std::shared_ptr<TErrorWait>& wait : FErrorWaits) {
    wait->Done = true;
  }
  FErrorWaits.clear();
  FErrorDone.notify_all();
}

std::size_t TRelayWindow::WaitingForErrorBox() {
  std::scoped_lock lock(FErrorLock);
  return FErrorWaits.size();
}
