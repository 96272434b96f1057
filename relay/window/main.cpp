#include "relay/window/main.h"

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
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/cli/StartFailure.h"
#include "relay/handler/RelayHandler.h"
#include "relay/origin/PortText.h"
#include "relay/origin/RelayTarget.h"
#include "relay/window/WindowLook.h"

TVelmar* Velmar = nullptr;

namespace {

// The window's style: the same on every desktop, with "•" in the password field.
class TVelmarStyle : public QProxyStyle {
 public:
  TVelmarStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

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

TVelmar::TVelmar(const TRelayOptions& AOptions, QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("Velmar"));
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
  FAssembly->SetClientCount(SpinBox1->value());
  FTargetSecure = ReadTargetHost(AOptions.TargetHost).Secure;

  connect(CheckBox2, &QCheckBox::toggled, this, [this] { CheckBox2Click(); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit1Change(); });
  connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
  connect(Edit3, &QLineEdit::textChanged, this, [this] { Edit3Change(); });
  connect(Edit5, &QLineEdit::textChanged, this, [this] { Edit5Change(); });
  connect(SpinBox1, &QSpinBox::valueChanged, this, [this] { SpinBox1Change(); });
  connect(Image1, &TClickableImage::clicked, this, [this] { Image1Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  // Rows come from the peer threads: each is shown by the window thread, in order.
  FLogTicket = FAssembly->RequestLog().Subscribe([this](const TRelayLogRow& ARow) {
    QMetaObject::invokeMethod(
        this, [this, ARow] { AppendLogRow(ARow); }, Qt::QueuedConnection);
  });
  // The snapshot that the relay handler reads follows every control it reads.
  connect(CheckBox1, &QCheckBox::toggled, this, [this] { PublishSettings(); });
  connect(CheckBox3, &QCheckBox::toggled, this, [this] { PublishSettings(); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(Edit2, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(Edit8, &QLineEdit::textChanged, this, [this] { PublishSettings(); });
  connect(this, &QWidget::windowTitleChanged, this, [this] { PublishSettings(); });
  PublishSettings();
}

TVelmar::~TVelmar() {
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
  if (Velmar == this) {
    Velmar = nullptr;
  }
}

void TVelmar::CreateControls(const TRelayOptions& AOptions) {
  auto* style = new TVelmarStyle();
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

  GroupBox2 = new QGroupBox(Text(" Настройки socks-прокси: "), this);
  GroupBox2->setGeometry(16, 16, 369, 121);
  Label6 = MakeLabel(GroupBox2, "вариант прокси:", 16, 24);
  ComboBox1 = new QComboBox(GroupBox2);
  ComboBox1->setGeometry(121, 21, 72, 21);
  ComboBox1->addItems({Text("НЕТ"), Text("socks 4"), Text("socks 4a"), Text("socks 5")});
  ComboBox1->setCurrentIndex(static_cast<int>(AOptions.SocksVersion));
  Label2 = MakeLabel(GroupBox2, "ip/host прокси:", 16, 56);
  Edit4 = MakeEdit(GroupBox2, AOptions.SocksHost, 112, 52, 81, 21);
  Label3 = MakeLabel(GroupBox2, "порт прокси:", 16, 88);
  Edit5 = MakeEdit(GroupBox2, IntToStr(AOptions.SocksPort), 100, 85, 43, 21, 5);
  Bevel1 = new QFrame(GroupBox2);
  Bevel1->setGeometry(208, 8, 1, 113);
  Bevel1->setAutoFillBackground(true);
  {
    QPalette bevel = palette;
    bevel.setColor(QPalette::Window, kBevelColour);
    Bevel1->setPalette(bevel);
  }
  CheckBox4 = MakeCheckBox(GroupBox2, "нужна авторизация:", 216, 24, 145, 17,
                           socksChosen && !AOptions.SocksUser.empty());
  Label4 = MakeLabel(GroupBox2, "логин:", 224, 56);
  Edit6 = MakeEdit(GroupBox2, AOptions.SocksUser, 272, 53, 81, 21);
  Label5 = MakeLabel(GroupBox2, "пароль:", 224, 88);
  Edit7 = MakeEdit(GroupBox2, AOptions.SocksPassword, 280, 85, 73, 21);
  Edit7->setEchoMode(QLineEdit::Password);

  GroupBox1 = new QGroupBox(Text(" Настройки веб-сервера: "), this);
  GroupBox1->setGeometry(16, 152, 369, 153);
  CheckBox1 =
      MakeCheckBox(GroupBox1, "заменить host и port на:", 16, 24, 169, 17, AOptions.RelayMode);
  Edit1 = MakeEdit(GroupBox1, AOptions.TargetHost, 184, 21, 89, 21);
  Edit1->setToolTip(Text(kTargetHostHint));
  Label1 = MakeLabel(GroupBox1, ":", 278, 24);
  Edit2 = MakeEdit(GroupBox1, AOptions.TargetPort, 288, 21, 43, 21, 5);
  Label7 = MakeLabel(GroupBox1, "отправляемый useragent:", 16, 56);
  Edit8 = MakeEdit(GroupBox1, AOptions.UserAgent, 176, 53, 177, 21);
  CheckBox2 = MakeCheckBox(GroupBox1, "запустить веб-сервер на порту:", 16, 88, 209, 17, false);
  Edit3 = MakeEdit(GroupBox1, IntToStr(AOptions.Port), 230, 85, 43, 21, 5);
  Label8 = MakeLabel(GroupBox1, "->", 275, 88);
  Panel1 = new QLabel(GroupBox1);
  Panel1->setGeometry(292, 85, 21, 21);
  Panel1->setAlignment(Qt::AlignCenter);
  Panel1->setAutoFillBackground(true);
  Image1 = new TClickableImage(GroupBox1);
  Image1->setGeometry(325, 79, 32, 32);
  Image1->setPixmap(OstrelPicture(32));
  Image1->setCursor(Qt::PointingHandCursor);
  // A fourth row, under the local port: how many requests go to the target at once.
  Label9 = MakeLabel(GroupBox1, "одновременных запросов к цели:", 16, 120);
  SpinBox1 = new QSpinBox(GroupBox1);
  SpinBox1->setGeometry(230, 117, 43, 21);
  SpinBox1->setRange(kMinRelayClients, kMaxRelayClients);
  SpinBox1->setValue(AOptions.Clients);
  SpinBox1->setToolTip(Text(kClientsHint));
  Label9->setToolTip(Text(kClientsHint));
  // Under the web server's group: whether the target's links stay on the relay.
  CheckBox3 = MakeCheckBox(this, "не выпускать браузер с ретранслятора", 16, 313, 369, 17,
                           AOptions.LinksConfined);
  CheckBox3->setToolTip(Text(kConfinedHint));
  CreateLogControls();

  // One style and the window font for every control; the exceptions follow.
  for (QWidget* child : findChildren<QWidget*>()) {
    child->setStyle(style);
    child->setFont(WindowFont());
  }
  style->setParent(this);
  setStyle(style);
  GroupBox1->setFont(GroupCaptionFont());
  GroupBox2->setFont(GroupCaptionFont());
  for (QWidget* child : GroupBox1->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  for (QWidget* child : GroupBox2->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  Label1->setFont(ColonFont());
  Label1->adjustSize();
  Panel1->setFont(LampFont());
  for (QLabel* label : std::initializer_list<QLabel*>{Label2, Label3, Label4, Label5, Label6,
                                                      Label7, Label8, Label9}) {
    label->adjustSize();
  }
  for (QWidget* field : std::initializer_list<QWidget*>{ComboBox1, Edit1, Edit2, Edit3, Edit4,
                                                        Edit5, Edit6, Edit7, Edit8, SpinBox1}) {
    SetFieldColour(field, kFieldColour);
  }
  GroupBox3->setFont(GroupCaptionFont());
  for (QWidget* child : GroupBox3->findChildren<QWidget*>()) {
    child->setFont(WindowFont());
  }
  SetFieldColour(Log1, kFieldColour);
  SetLamp(false);
}

void TVelmar::CreateLogControls() {
  GroupBox3 = new QGroupBox(Text(" Журнал запросов: "), this);
  GroupBox3->setGeometry(401, 16, 623, 314);
  Log1 = new QTableWidget(0, lcCount, GroupBox3);
  Log1->setGeometry(8, 22, 607, 254);
  Log1->setHorizontalHeaderLabels({Text("время"), Text("адрес"), Text("метод"), Text("путь"),
                                   Text("режим"), Text("статус"), Text("байт"), Text("мс"),
                                   Text("причина")});
  Log1->verticalHeader()->setVisible(false);
  Log1->verticalHeader()->setDefaultSectionSize(18);
  Log1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Log1->setSelectionBehavior(QAbstractItemView::SelectRows);
  Log1->setWordWrap(false);
  Log1->horizontalHeader()->setStretchLastSection(true);
  const int widths[lcCount] = {58, 68, 44, 92, 104, 44, 44, 34, 90};
  for (int column = 0; column < lcCount; ++column) {
    Log1->setColumnWidth(column, widths[column]);
  }
  Button1 = new QPushButton(Text("новая личность"), GroupBox3);
  Button1->setGeometry(8, 284, 130, 23);
  Button1->setToolTip(Text(kNewIdentityHint));
}

void TVelmar::AppendLogRow(const TRelayLogRow& ARow) {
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
  const bool atEnd = Log1->verticalScrollBar()->value() == Log1->verticalScrollBar()->maximum();
  while (Log1->rowCount() >= kLogRowsShown) {
    Log1->removeRow(0);
  }
  const int row = Log1->rowCount();
  Log1->insertRow(row);
  for (int column = 0; column < lcCount; ++column) {
    auto* item = new QTableWidgetItem(cells[column]);
    item->setToolTip(cells[column]);
    Log1->setItem(row, column, item);
  }
  if (atEnd) {
    Log1->scrollToBottom();
  }
}

void TVelmar::showEvent(QShowEvent* AEvent) {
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
void TVelmar::PublishSettings() {
  std::scoped_lock lock(FSettingsLock);
  FRelayMode = CheckBox1->isChecked();
  FLinksConfined = CheckBox3->isChecked();
  FTargetHost = Utf8(Edit1->text());
  FTargetPort = Utf8(Edit2->text());
  FUserAgent = Utf8(Edit8->text());
  FCaption = Utf8(windowTitle());
}

bool TVelmar::RelayMode() const {
  std::scoped_lock lock(FSettingsLock);
  return FRelayMode;
}

bool TVelmar::LinksConfined() const {
  std::scoped_lock lock(FSettingsLock);
  return FLinksConfined;
}

std::string TVelmar::TargetHost() const {
  std::scoped_lock lock(FSettingsLock);
  return FTargetHost;
}

std::string TVelmar::TargetPort() const {
  std::scoped_lock lock(FSettingsLock);
  return FTargetPort;
}

std::string TVelmar::UserAgent() const {
  std::scoped_lock lock(FSettingsLock);
  return FUserAgent;
}

std::string TVelmar::Caption() const {
  std::scoped_lock lock(FSettingsLock);
  return FCaption;
}

void TVelmar::SetFieldColour(QWidget* AField, const QColor& AColour) {
  QPalette palette = AField->palette();
  palette.setColor(QPalette::Base, AColour);
  palette.setColor(QPalette::Button, AColour);
  AField->setPalette(palette);
}

void TVelmar::SetLamp(bool AOn) {
  FLampOn = AOn;
  QPalette palette = Panel1->palette();
  palette.setColor(QPalette::Window, AOn ? kLampOnColour : kLampOffColour);
  palette.setColor(QPalette::WindowText, kLampTextColour);
  Panel1->setPalette(palette);
  Panel1->setText(AOn ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

void TVelmar::Edit1Change() {
  const std::string text = Utf8(Edit1->text());
  SetFieldColour(Edit1, IsTargetHostText(text) ? kFieldColour : kInvalidColour);
  const bool secure = ReadTargetHost(text).Secure;
  if (secure != FTargetSecure) {
    FTargetSecure = secure;
    const QString from = secure ? QStringLiteral("80") : QStringLiteral("443");
    if (Edit2->text() == from) {
      Edit2->setText(secure ? QStringLiteral("443") : QStringLiteral("80"));
    }
  }
}

void TVelmar::Edit2Change() {
  SetFieldColour(Edit2, IsPortText(Utf8(Edit2->text())) ? kFieldColour : kInvalidColour);
}

void TVelmar::Edit3Change() {
  std::int32_t port = 0;
  if (TryPortText(Utf8(Edit3->text()), port)) {
    SetFieldColour(Edit3, kFieldColour);
    // Read at the next start; the field is locked while the server listens.
    FAssembly->SetPort(port);
  } else {
    SetFieldColour(Edit3, kInvalidColour);
  }
}

void TVelmar::Edit5Change() {
  SetFieldColour(Edit5, IsPortText(Utf8(Edit5->text())) ? kFieldColour : kInvalidColour);
}

void TVelmar::SpinBox1Change() {
  // The spin box holds only numbers of its range.
  FAssembly->SetClientCount(SpinBox1->value());
}

void TVelmar::Image1Click() {
  QMessageBox box(QMessageBox::Information, Text(kAboutCaption), Text(kCreditText), QMessageBox::Ok,
                  this);
  box.exec();
}

void TVelmar::Button1Click() {
  FAssembly->NewIdentity();
}

bool TVelmar::ApplySocksSettings(std::string* AReason) {
  std::int32_t port = 0;
  if (!TryPortText(Utf8(Edit5->text()), port)) {
    SetFieldColour(Edit5, kInvalidColour);
    if (AReason != nullptr) {
      *AReason = "The proxy port \"" + Utf8(Edit5->text()) + "\" is not a number from 1 to 65535.";
    }
    return false;
  }
  SetFieldColour(Edit5, kFieldColour);
  TRelaySocksSettings socks;
  socks.Port = port;
  socks.Host = Utf8(Edit4->text());
  socks.Authentication = CheckBox4->isChecked();
  socks.Username = Utf8(Edit6->text());
  socks.Password = Utf8(Edit7->text());
  if (int item = ComboBox1->currentIndex(); item >= 0 && item <= 3) {
    socks.Version = static_cast<TSocksVersion>(item);
  } else {
    socks.Version = FAssembly->SocksSettings().Version;
  }
  try {
    FAssembly->SetSocksSettings(socks);
  } catch (const std::exception& E) {
    SetFieldColour(Edit5, kInvalidColour);
    if (AReason != nullptr) {
      *AReason = E.what();
    }
    return false;
  }
  return true;
}

void TVelmar::LockServerControls(bool ALocked, bool ASocksToo) {
  // The SOCKS controls in the order they have always been locked in, then the local port.
  if (ASocksToo) {
    for (QWidget* control : std::initializer_list<QWidget*>{Edit5, Edit4, CheckBox4, Edit6, Edit7,
                                                            ComboBox1, GroupBox2}) {
      control->setEnabled(!ALocked);
    }
  }
  Edit3->setEnabled(!ALocked);
  SpinBox1->setEnabled(!ALocked);
}

void TVelmar::CheckBox2Click() {
  SetLamp(false);
  if (!CheckBox2->isChecked()) {
    StopServer();
    return;
  }
  StartServer();
}

void TVelmar::StartServer() {
  // The server listens on the port that the field shows.
  std::int32_t port = 0;
  if (!TryPortText(Utf8(Edit3->text()), port)) {
    SetFieldColour(Edit3, kInvalidColour);
    CheckBox2->setChecked(false);
    ShowErrorText(kActiveErrorCaption, "The local port \"" + Utf8(Edit3->text()) +
                                           "\" is not a number from 1 to 65535.");
    return;
  }
  FAssembly->SetPort(port);
  // The SOCKS settings come first: a request must never go out directly while a proxy is
  // chosen, so with a proxy chosen and settings that cannot be applied the server stays
  // off. Without a proxy the server starts whatever the proxy fields hold.
  std::string reason;
  const bool proxyChosen = ComboBox1->currentIndex() > 0;
  const bool socksApplied = ApplySocksSettings(&reason);
  if (!socksApplied && proxyChosen) {
    CheckBox2->setChecked(false);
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
  CheckBox2->setChecked(false);
  ShowErrorText(kActiveErrorCaption, text);
}

void TVelmar::StopServer() {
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
    QSignalBlocker blocker(CheckBox2);
    CheckBox2->setChecked(true);
  }
  ShowErrorText(kActiveErrorCaption, failure);
}

void TVelmar::ShowError(std::int32_t AErrorCode, const std::string& ACaption) {
  ShowErrorText(ACaption, SystemErrorText(AErrorCode));
}

void TVelmar::ShowErrorText(const std::string& ACaption, const std::string& AText) {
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

void TVelmar::RunErrorBox(const std::string& ACaption, const std::string& AText) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(ACaption),
                  QString::fromStdString(AText), QMessageBox::Ok, this);
  box.exec();
}

void TVelmar::ReleaseErrorWaiters() {
  std::scoped_lock lock(FErrorLock);
  for (const std::shared_ptr<TErrorWait>& wait : FErrorWaits) {
    wait->Done = true;
  }
  FErrorWaits.clear();
  FErrorDone.notify_all();
}

std::size_t TVelmar::WaitingForErrorBox() {
  std::scoped_lock lock(FErrorLock);
  return FErrorWaits.size();
}
