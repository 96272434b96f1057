#include "relay/window/RelayWindow.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QStyleFactory>
#include <QStyleOptionFrame>
#include <QTableWidget>
#include <QThread>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "platform/SysUtils.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/cli/StartFailure.h"
#include "relay/handler/RelayHandler.h"
#include "relay/handler/RelayIdentityPresets.h"
#include "relay/origin/PortText.h"
#include "relay/origin/RelayTarget.h"
#include "relay/window/RelayLogView.h"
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

// The texts that the relay's own layers define and the window shows, for the translation:
// each the same bytes as its constant (checked below).
constexpr const char* kTranslatedCaption =
    QT_TRANSLATE_NOOP("TRelayWindow", "Пример веб-сервера анонимайзера");
constexpr const char* kTranslatedCredit =
    QT_TRANSLATE_NOOP("TRelayWindow", "Ostrel 1.0 — ретранслятор HTTP-запросов на C++20");

constexpr bool SameText(const char* A, const char* B) {
  for (; *A != '\0' && *A == *B; ++A, ++B) {
  }
  return *A == *B;
}
static_assert(SameText(kTranslatedCaption, kDefaultCaption));
static_assert(SameText(kTranslatedCredit, kCreditText));

// A caption without its mnemonic marks, its colon and the blanks around it: the name that a
// screen reader says for the control the caption belongs to.
QString SpokenName(const QString& ACaption) {
  QString name;
  for (qsizetype i = 0; i < ACaption.size(); ++i) {
    if (ACaption[i] == u'&' && i + 1 < ACaption.size()) {
      ++i;  // "&&" is one "&"; "&x" is x
    }
    name += ACaption[i];
  }
  name = name.trimmed();
  if (name.endsWith(u':')) {
    name.chop(1);
  }
  return name.trimmed();
}

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

// Room between the rows of a group and between a label and its field.
constexpr int kRowSpacing = 6;
constexpr int kColumnSpacing = 8;
// Between a field and the sign that joins it to the next (host ":" port, port "->" lamp).
constexpr int kJoinSpacing = 4;
// Around the window's two columns, and between them.
constexpr int kWindowMargin = 16;
// Inside a group box: beside its rows, between its caption and the first row, and under the
// last row.
constexpr int kGroupMargin = 13;
constexpr int kGroupTopMargin = 4;
constexpr int kGroupBottomMargin = 8;

QLabel* MakeLabel(QWidget* AParent, const char* AName, const QString& ACaption) {
  auto* label = new QLabel(ACaption, AParent);
  label->setObjectName(QLatin1StringView(AName));
  return label;
}

QLineEdit* MakeEdit(QWidget* AParent, const char* AName, const std::string& AText,
                    int AMaxLength = 32767) {
  auto* edit = new QLineEdit(AParent);
  edit->setObjectName(QLatin1StringView(AName));
  edit->setMaxLength(AMaxLength);
  edit->setText(QString::fromStdString(AText));
  edit->setCursorPosition(0);  // a long text shows its beginning
  edit->setFrame(true);
  edit->setTextMargins(0, 0, 0, 0);
  return edit;
}

QCheckBox* MakeCheckBox(QWidget* AParent, const char* AName, const QString& ACaption,
                        bool AChecked) {
  auto* box = new QCheckBox(ACaption, AParent);
  box->setObjectName(QLatin1StringView(AName));
  box->setChecked(AChecked);
  return box;
}

QGroupBox* MakeGroup(QWidget* AParent, const char* AName, const QString& ACaption) {
  auto* group = new QGroupBox(ACaption, AParent);
  group->setObjectName(QLatin1StringView(AName));
  // As wide as the widest group of its column, never narrower than its rows; as high as
  // its rows.
  group->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  return group;
}

// The layout of AGroup's rows, inside its frame and under its caption.
template <typename TLayout>
TLayout* GroupRows(QGroupBox* AGroup) {
  auto* rows = new TLayout(AGroup);
  rows->setContentsMargins(kGroupMargin, kGroupTopMargin, kGroupMargin, kGroupBottomMargin);
  return rows;
}

// The width at which AEdit shows ASample whole, in its own font, frame and margins included.
int EditWidthFor(const QLineEdit* AEdit, const QString& ASample) {
  QStyleOptionFrame option;
  option.initFrom(AEdit);
  option.lineWidth = AEdit->hasFrame()
                         ? AEdit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, AEdit)
                         : 0;
  // The edit keeps 2 pixels free left and right of its text, and the cursor takes one.
  const QSize text(AEdit->fontMetrics().horizontalAdvance(ASample) + 2 * 2 + 1,
                   AEdit->fontMetrics().height());
  return AEdit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, AEdit).width();
}

// The SOCKS versions as a settings file names them, in the order of the window's list.
constexpr const char* kSocksNames[] = {"none", "4", "4a", "5"};

// The settings of AOptions that the window has no field for, as a settings file names them;
// the ones left at their initial value are left out.
std::vector<TRelayConfigSetting> KeptSettingsOf(const TRelayOptions& AOptions) {
  const TRelayOptions initial;
  std::vector<TRelayConfigSetting> kept;
  const auto keep = [&kept](const char* AName, std::string AValue = {}) {
    kept.push_back({AName, std::move(AValue), 0});
  };
  if (AOptions.Headless) {
    keep("headless");
  }
  if (AOptions.Quiet) {
    keep("quiet");
  }
  if (!AOptions.Language.empty()) {
    keep("lang", AOptions.Language);
  }
  if (AOptions.BindAddress != initial.BindAddress) {
    keep("bind", AOptions.BindAddress);
  }
  if (AOptions.MaxConnections != initial.MaxConnections) {
    keep("max-connections", std::to_string(AOptions.MaxConnections));
  }
  if (AOptions.MaxRequestBody != initial.MaxRequestBody) {
    keep("max-request-body", std::to_string(AOptions.MaxRequestBody));
  }
  for (const std::string& host : AOptions.AllowedHosts) {
    keep("allow-host", host);
  }
  if (AOptions.SocksIsolate) {
    keep("socks-isolate");
  }
  return kept;
}

}  // namespace

void TClickableImage::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(AEvent);
}

TRelayWindow::TRelayWindow(const TRelayOptions& AOptions, QWidget* AParent)
    : QWidget(AParent, Qt::Window),
      FAcceptLanguage(AOptions.AcceptLanguage),
      FAcceptLanguageChoice(AOptions.AcceptLanguageChoice) {
  FKeptSettings = KeptSettingsOf(AOptions);
  setObjectName(QStringLiteral("RelayWindow"));
  setWindowTitle(tr(kTranslatedCaption));
  setWindowIcon(QIcon(OstrelPicture(64)));
  CreateControls(AOptions);
  // The settings on the left, the request log to their right. The window opens at this
  // size, and can be made smaller down to what its controls need, or larger.
  resize(kOpeningSize);

  FAssembly = std::make_unique<TRelayAssembly>(*this, /*AWithAntiFreeze=*/true);
  FAssembly->SetBindAddress(AOptions.BindAddress);
  FAssembly->SetPort(AOptions.Port);
  FAssembly->CAFile = AOptions.CAFile;
  FAssembly->MaxConnections = AOptions.MaxConnections;
  FAssembly->SetMaxRequestBodySize(AOptions.MaxRequestBody);
  FAssembly->AllowedHosts = AOptions.AllowedHosts;
  FAssembly->SetClientCount(ClientCountSpin->value());
  FTargetSecure = ReadTargetHost(AOptions.TargetHost).Secure;
  ShowAddress();

  connect(ServerSwitch, &QCheckBox::toggled, this, [this] { ServerSwitchClick(); });
  connect(TargetHostEdit, &QLineEdit::textChanged, this, [this] { TargetHostEditChange(); });
  connect(TargetPortEdit, &QLineEdit::textChanged, this, [this] { TargetPortEditChange(); });
  connect(LocalPortEdit, &QLineEdit::textChanged, this, [this] { LocalPortEditChange(); });
  connect(SocksPortEdit, &QLineEdit::textChanged, this, [this] { SocksPortEditChange(); });
  connect(ClientCountSpin, &QSpinBox::valueChanged, this, [this] { ClientCountSpinChange(); });
  connect(AboutPicture, &TClickableImage::clicked, this, [this] { AboutPictureClick(); });
  connect(NewIdentityButton, &QPushButton::clicked, this, [this] { NewIdentityButtonClick(); });
  connect(CAFileButton, &QPushButton::clicked, this, [this] { CAFileButtonClick(); });
  connect(CAFileEdit, &QLineEdit::textChanged, this,
          [this] { SetFieldColour(CAFileEdit, kFieldColour); });
  connect(OpenAddressButton, &QPushButton::clicked, this, [this] { OpenAddressButtonClick(); });
  connect(CopyAddressButton, &QPushButton::clicked, this, [this] { CopyAddressButtonClick(); });
  connect(PrivateBrowserButton, &QPushButton::clicked, this,
          [this] { PrivateBrowserButtonClick(); });
  connect(OpenSettingsAction, &QAction::triggered, this, [this] { OpenSettingsClick(); });
  connect(SaveSettingsAction, &QAction::triggered, this, [this] { SaveSettingsClick(); });
  // A preset chosen from the list puts its User-Agent in the field (the list shows names).
  connect(UserAgentCombo, &QComboBox::activated, this, [this](int AIndex) {
    const QString userAgent = UserAgentCombo->itemData(AIndex).toString();
    if (!userAgent.isEmpty()) {
      UserAgentCombo->setEditText(userAgent);
      UserAgentEdit->setCursorPosition(0);
    }
  });
  // The about box from the keyboard, as the picture gives it to the mouse.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, [this] { AboutPictureClick(); });
  // Rows come from the peer threads: the view shows them on the window thread, in order.
  FLogTicket = FAssembly->RequestLog().Subscribe(
      [this](const TRelayLogRow& ARow) { RequestLogView->Post(ARow); });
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

  // The controls are made in the order that Tab visits them: group by group, in the proxy's
  // group one column after the other, elsewhere each row from left to right.
  SocksGroup = MakeGroup(this, "SocksGroup", tr(" Настройки socks-прокси: "));
  SocksVersionLabel = MakeLabel(SocksGroup, "SocksVersionLabel", tr("&вариант прокси:"));
  SocksVersionCombo = new QComboBox(SocksGroup);
  SocksVersionCombo->setObjectName(QStringLiteral("SocksVersionCombo"));
  SocksVersionCombo->addItems({tr("НЕТ"), tr("socks 4"), tr("socks 4a"), tr("socks 5")});
  SocksVersionCombo->setCurrentIndex(static_cast<int>(AOptions.SocksVersion));
  SocksHostLabel = MakeLabel(SocksGroup, "SocksHostLabel", tr("&ip/host прокси:"));
  SocksHostEdit = MakeEdit(SocksGroup, "SocksHostEdit", AOptions.SocksHost);
  SocksPortLabel = MakeLabel(SocksGroup, "SocksPortLabel", tr("по&рт прокси:"));
  SocksPortEdit = MakeEdit(SocksGroup, "SocksPortEdit", IntToStr(AOptions.SocksPort), 5);
  SocksColumnLine = new QFrame(SocksGroup);
  SocksColumnLine->setObjectName(QStringLiteral("SocksColumnLine"));
  SocksColumnLine->setFixedWidth(1);
  SocksColumnLine->setAutoFillBackground(true);
  {
    QPalette line = palette;
    line.setColor(QPalette::Window, kBevelColour);
    SocksColumnLine->setPalette(line);
  }
  SocksAuthCheck = MakeCheckBox(SocksGroup, "SocksAuthCheck", tr("нужна &авторизация:"),
                                socksChosen && !AOptions.SocksUser.empty());
  SocksUserLabel = MakeLabel(SocksGroup, "SocksUserLabel", tr("&логин:"));
  SocksUserEdit = MakeEdit(SocksGroup, "SocksUserEdit", AOptions.SocksUser);
  SocksPasswordLabel = MakeLabel(SocksGroup, "SocksPasswordLabel", tr("&пароль:"));
  SocksPasswordEdit = MakeEdit(SocksGroup, "SocksPasswordEdit", AOptions.SocksPassword);
  SocksPasswordEdit->setEchoMode(QLineEdit::Password);
  {
    // Two columns, the proxy and its login, with a line between them; the rows of both
    // columns line up.
    auto* grid = GroupRows<QGridLayout>(SocksGroup);
    grid->setHorizontalSpacing(kColumnSpacing);
    grid->setVerticalSpacing(kRowSpacing);
    grid->addWidget(SocksVersionLabel, 0, 0);
    grid->addWidget(SocksVersionCombo, 0, 1);
    grid->addWidget(SocksHostLabel, 1, 0);
    grid->addWidget(SocksHostEdit, 1, 1);
    grid->addWidget(SocksPortLabel, 2, 0);
    grid->addWidget(SocksPortEdit, 2, 1, Qt::AlignLeft);
    grid->addWidget(SocksColumnLine, 0, 2, 3, 1);
    grid->addWidget(SocksAuthCheck, 0, 3, 1, 2);
    grid->addWidget(SocksUserLabel, 1, 3);
    grid->addWidget(SocksUserEdit, 1, 4);
    grid->addWidget(SocksPasswordLabel, 2, 3);
    grid->addWidget(SocksPasswordEdit, 2, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);
  }

  ServerGroup = MakeGroup(this, "ServerGroup", tr(" Настройки веб-сервера: "));
  RelayModeCheck = MakeCheckBox(ServerGroup, "RelayModeCheck", tr("&заменить host и port на:"),
                                AOptions.RelayMode);
  TargetHostEdit = MakeEdit(ServerGroup, "TargetHostEdit", AOptions.TargetHost);
  TargetHostEdit->setToolTip(tr(kTargetHostHint));
  TargetColonLabel = MakeLabel(ServerGroup, "TargetColonLabel", ":");
  TargetPortEdit = MakeEdit(ServerGroup, "TargetPortEdit", AOptions.TargetPort, 5);
  UserAgentLabel = MakeLabel(ServerGroup, "UserAgentLabel", tr("отправляемый &useragent:"));
  UserAgentCombo = new QComboBox(ServerGroup);
  UserAgentCombo->setObjectName(QStringLiteral("UserAgentCombo"));
  UserAgentCombo->setEditable(true);
  UserAgentCombo->setInsertPolicy(QComboBox::NoInsert);  // a typed text is not a preset
  // A User-Agent typed is never completed to a preset's name.
  UserAgentCombo->setCompleter(nullptr);
  // Its width is its column's, not its longest preset's.
  UserAgentCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  UserAgentCombo->setMinimumContentsLength(12);
  for (const TRelayIdentityPreset& preset : RelayIdentityPresets()) {
    UserAgentCombo->addItem(QString::fromUtf8(preset.Name), QString::fromUtf8(preset.UserAgent));
  }
  UserAgentEdit = UserAgentCombo->lineEdit();
  UserAgentEdit->setObjectName(QStringLiteral("UserAgentEdit"));
  UserAgentCombo->setEditText(QString::fromStdString(AOptions.UserAgent));
  UserAgentEdit->setCursorPosition(0);
  CAFileLabel = MakeLabel(ServerGroup, "CAFileLabel", tr("файл &центров сертификации:"));
  CAFileEdit = MakeEdit(ServerGroup, "CAFileEdit", AOptions.CAFile);
  CAFileEdit->setToolTip(tr(kCAFileHint));
  CAFileLabel->setToolTip(tr(kCAFileHint));
  CAFileButton = new QPushButton(tr("в&ыбрать…"), ServerGroup);
  CAFileButton->setObjectName(QStringLiteral("CAFileButton"));
  ServerSwitch =
      MakeCheckBox(ServerGroup, "ServerSwitch", tr("запу&стить веб-сервер на порту:"), false);
  LocalPortEdit = MakeEdit(ServerGroup, "LocalPortEdit", IntToStr(AOptions.Port), 5);
  LampArrowLabel = MakeLabel(ServerGroup, "LampArrowLabel", "->");
  StatusLamp = new QLabel(ServerGroup);
  StatusLamp->setObjectName(QStringLiteral("StatusLamp"));
  StatusLamp->setAlignment(Qt::AlignCenter);
  StatusLamp->setAutoFillBackground(true);
  AboutPicture = new TClickableImage(ServerGroup);
  AboutPicture->setObjectName(QStringLiteral("AboutPicture"));
  AboutPicture->setPixmap(OstrelPicture(32));
  AboutPicture->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  AboutPicture->setCursor(Qt::PointingHandCursor);
  AboutPicture->setToolTip(tr("О программе (F1)"));
  // A fourth row, under the local port: how many requests go to the target at once.
  ClientCountLabel =
      MakeLabel(ServerGroup, "ClientCountLabel", tr("о&дновременных запросов к цели:"));
  ClientCountSpin = new QSpinBox(ServerGroup);
  ClientCountSpin->setObjectName(QStringLiteral("ClientCountSpin"));
  ClientCountSpin->setRange(kMinRelayClients, kMaxRelayClients);
  ClientCountSpin->setValue(AOptions.Clients);
  ClientCountSpin->setToolTip(tr(kClientsHint));
  ClientCountLabel->setToolTip(tr(kClientsHint));
  {
    // Two pairs of rows, each pair with its fields in one column: the target with the
    // User-Agent sent to it, then the local server with its lamp and the number of clients,
    // with the picture at their right.
    auto* target = new QGridLayout();
    target->setHorizontalSpacing(kColumnSpacing);
    target->setVerticalSpacing(kRowSpacing);
    auto* hostAndPort = new QHBoxLayout();
    hostAndPort->setSpacing(kJoinSpacing);
    hostAndPort->addWidget(TargetHostEdit, 1);
    hostAndPort->addWidget(TargetColonLabel);
    hostAndPort->addWidget(TargetPortEdit);
    target->addWidget(RelayModeCheck, 0, 0);
    target->addLayout(hostAndPort, 0, 1);
    target->addWidget(UserAgentLabel, 1, 0);
    target->addWidget(UserAgentCombo, 1, 1);
    auto* caFile = new QHBoxLayout();
    caFile->setSpacing(kJoinSpacing);
    caFile->addWidget(CAFileEdit, 1);
    caFile->addWidget(CAFileButton);
    target->addWidget(CAFileLabel, 2, 0);
    target->addLayout(caFile, 2, 1);
    target->setColumnStretch(1, 1);

    auto* local = new QGridLayout();
    local->setHorizontalSpacing(kColumnSpacing);
    local->setVerticalSpacing(kRowSpacing);
    auto* portAndLamp = new QHBoxLayout();
    portAndLamp->setSpacing(kJoinSpacing);
    portAndLamp->addWidget(LocalPortEdit);
    portAndLamp->addWidget(LampArrowLabel);
    portAndLamp->addWidget(StatusLamp);
    portAndLamp->addStretch(1);
    local->addWidget(ServerSwitch, 0, 0);
    local->addLayout(portAndLamp, 0, 1);
    local->addWidget(ClientCountLabel, 1, 0);
    local->addWidget(ClientCountSpin, 1, 1, Qt::AlignLeft);
    local->addWidget(AboutPicture, 0, 2, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    local->setColumnStretch(1, 1);

    auto* rows = GroupRows<QVBoxLayout>(ServerGroup);
    rows->setSpacing(kRowSpacing);
    rows->addLayout(target);
    rows->addLayout(local);
  }
  // Under the web server's group: whether the target's links stay on the relay.
  ConfineLinksCheck =
      MakeCheckBox(this, "ConfineLinksCheck", tr("не выпускать &браузер с ретранслятора"),
                   AOptions.LinksConfined);
  ConfineLinksCheck->setToolTip(tr(kConfinedHint));
  CreateLogControls();

  // The settings keep their size, one group under the other; the log right of them takes
  // whatever room the window gains.
  auto* settings = new QVBoxLayout();
  settings->setSpacing(kRowSpacing);
  settings->addWidget(SocksGroup);
  settings->addWidget(ServerGroup);
  // The check box, and right of it the private browser, which the relay's address opens.
  auto* browsing = new QHBoxLayout();
  browsing->setSpacing(kColumnSpacing);
  browsing->addWidget(ConfineLinksCheck);
  browsing->addStretch(1);
  browsing->addWidget(PrivateBrowserButton);
  // No taller than the check box: the row keeps the height it had without the button.
  PrivateBrowserButton->setMaximumHeight(ConfineLinksCheck->sizeHint().height());
  settings->addLayout(browsing);
  settings->addStretch(1);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(kWindowMargin, kWindowMargin, kWindowMargin, kWindowMargin);
  columns->setSpacing(kWindowMargin);
  columns->addLayout(settings);
  columns->addWidget(RequestLogGroup, 1);

  // One style and the window font for every control; the exceptions follow.
  for (QWidget* child : findChildren<QWidget*>()) {
    child->setStyle(style);
    child->setFont(WindowFont());
  }
  style->setParent(this);
  setStyle(style);
  for (QGroupBox* group : {SocksGroup, ServerGroup, RequestLogGroup}) {
    group->setFont(GroupCaptionFont());
    for (QWidget* child : group->findChildren<QWidget*>()) {
      child->setFont(WindowFont());
    }
  }
  TargetColonLabel->setFont(ColonFont());
  StatusLamp->setFont(LampFont());
  for (QWidget* field : std::initializer_list<QWidget*>{
           SocksVersionCombo, TargetHostEdit, TargetPortEdit, LocalPortEdit, SocksHostEdit,
           SocksPortEdit, SocksUserEdit, SocksPasswordEdit, UserAgentCombo, CAFileEdit,
           ClientCountSpin}) {
    SetFieldColour(field, kFieldColour);
  }

  // The sizes that follow from the fonts. A port field is as wide as the longest port.
  for (QLineEdit* port : {SocksPortEdit, TargetPortEdit, LocalPortEdit}) {
    port->setFixedWidth(EditWidthFor(port, QStringLiteral("65535")));
  }
  // A text field takes the width its column has, and shows at least a short value whole.
  const std::pair<QLineEdit*, const char*> textFields[] = {
      {SocksHostEdit, "192.168.0.10"}, {SocksUserEdit, "username"},
      {SocksPasswordEdit, "password"}, {TargetHostEdit, "www.example.com"},
      {CAFileEdit, "/etc/ssl/ca.pem"},
  };
  for (const auto& [edit, sample] : textFields) {
    edit->setSizePolicy(QSizePolicy::Ignored, edit->sizePolicy().verticalPolicy());
    edit->setMinimumWidth(EditWidthFor(edit, QString::fromLatin1(sample)));
  }
  // The User-Agent's list takes its column's width too, and shows a short text whole.
  UserAgentCombo->setSizePolicy(QSizePolicy::Ignored,
                                UserAgentCombo->sizePolicy().verticalPolicy());
  UserAgentCombo->setMinimumWidth(
      EditWidthFor(UserAgentEdit, QStringLiteral("Mozilla/5.0 (X11)")) +
      UserAgentCombo->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, UserAgentCombo));
  // Its row as high as the others.
  UserAgentCombo->setMaximumHeight(TargetHostEdit->sizeHint().height());
  // The lamp is a square as high as the field before it, wide enough for its caption.
  const int lampSide = LocalPortEdit->sizeHint().height();
  StatusLamp->setFixedSize(
      std::max(lampSide, StatusLamp->fontMetrics().horizontalAdvance(QStringLiteral("OFF")) + 4),
      lampSide);
  // The menu's button keeps its arrow clear of its caption.
  SettingsFileButton->setMinimumWidth(SettingsFileButton->sizeHint().width() +
                                      SettingsFileButton->fontMetrics().averageCharWidth());
  // The button has room around its caption, as a push button of the desktop has.
  NewIdentityButton->setMinimumWidth(NewIdentityButton->sizeHint().width() +
                                     4 * NewIdentityButton->fontMetrics().averageCharWidth());
  SetLamp(false);
  // The address takes the room of the longest loopback one whether it shows or not.
  AddressLabel->setMinimumWidth(
      AddressLabel->fontMetrics().horizontalAdvance(QStringLiteral("http://127.0.0.1:65535/")));

  // Each field is found by its own label (Alt with the label's marked letter goes to it), and
  // a screen reader names every control after its own caption, never after its group's.
  const std::pair<QLabel*, QWidget*> buddies[] = {
      {SocksVersionLabel, SocksVersionCombo},
      {SocksHostLabel, SocksHostEdit},
      {SocksPortLabel, SocksPortEdit},
      {SocksUserLabel, SocksUserEdit},
      {SocksPasswordLabel, SocksPasswordEdit},
      {UserAgentLabel, UserAgentCombo},
      {CAFileLabel, CAFileEdit},
      {ClientCountLabel, ClientCountSpin},
  };
  for (const auto& [label, field] : buddies) {
    label->setBuddy(field);
    field->setAccessibleName(SpokenName(label->text()));
  }
  UserAgentEdit->setAccessibleName(UserAgentCombo->accessibleName());
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           SocksAuthCheck, RelayModeCheck, ServerSwitch, ConfineLinksCheck, CAFileButton,
           NewIdentityButton, OpenAddressButton, CopyAddressButton, PrivateBrowserButton,
           SettingsFileButton}) {
    button->setAccessibleName(SpokenName(button->text()));
  }
  // The fields whose caption is a check box's, and the controls without a caption.
  TargetHostEdit->setAccessibleName(tr("хост цели"));
  TargetPortEdit->setAccessibleName(tr("порт цели"));
  LocalPortEdit->setAccessibleName(tr("порт веб-сервера"));
  StatusLamp->setAccessibleName(tr("состояние веб-сервера"));
  AboutPicture->setAccessibleName(tr(kAboutCaption));
  RequestLogTable->setAccessibleName(tr("запросы браузера"));
  RequestLogView->setAccessibleName(tr("журнал с фильтром"));
  RequestLogView->FilterEdit->setAccessibleName(tr("фильтр журнала"));
  RequestLogView->Splitter->setAccessibleName(tr("граница журнала и подробностей"));
  RequestLogView->DetailText->setAccessibleName(tr("подробности запроса"));
  AddressLabel->setAccessibleName(tr("адрес ретранслятора"));
  for (QLabel* sign : {TargetColonLabel, LampArrowLabel}) {
    sign->setAccessibleName(sign->text());
  }
  for (QGroupBox* group : {SocksGroup, ServerGroup, RequestLogGroup}) {
    group->setAccessibleName(SpokenName(group->title()));
  }
  SocksColumnLine->setAccessibleName(tr("разделитель"));
}

void TRelayWindow::CreateLogControls() {
  RequestLogGroup = new QGroupBox(tr(" Журнал запросов: "), this);
  RequestLogGroup->setObjectName(QStringLiteral("RequestLogGroup"));
  RequestLogGroup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  RequestLogView = new TRelayLogView(RequestLogGroup);
  RequestLogTable = RequestLogView->Table;
  NewIdentityButton = new QPushButton(tr("&новая личность"), RequestLogGroup);
  NewIdentityButton->setObjectName(QStringLiteral("NewIdentityButton"));
  NewIdentityButton->setToolTip(tr(kNewIdentityHint));
  AddressLabel = new QLabel(RequestLogGroup);
  AddressLabel->setObjectName(QStringLiteral("AddressLabel"));
  AddressLabel->setTextFormat(Qt::RichText);
  AddressLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
  AddressLabel->setOpenExternalLinks(true);
  AddressLabel->setFocusPolicy(Qt::NoFocus);  // the buttons beside it serve the keyboard
  AddressLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  OpenAddressButton = new QPushButton(tr("&открыть"), RequestLogGroup);
  OpenAddressButton->setObjectName(QStringLiteral("OpenAddressButton"));
  OpenAddressButton->setToolTip(tr("Открыть адрес ретранслятора в браузере."));
  CopyAddressButton = new QPushButton(tr("&копировать"), RequestLogGroup);
  CopyAddressButton->setObjectName(QStringLiteral("CopyAddressButton"));
  CopyAddressButton->setToolTip(tr("Скопировать адрес ретранслятора в буфер обмена."));
  PrivateBrowserButton = new QPushButton(tr("прива&тный браузер"), this);
  PrivateBrowserButton->setObjectName(QStringLiteral("PrivateBrowserButton"));
  PrivateBrowserButton->setToolTip(
      tr("Открыть приватный браузер: новый профиль в памяти, ретранслятор — его единственный "
         "прокси; новая личность открывает его заново с чистым профилем."));
  // The table takes the group's room; the button stays under its left end, the address
  // under its right end.
  auto* rows = GroupRows<QVBoxLayout>(RequestLogGroup);
  rows->setSpacing(kRowSpacing);
  rows->addWidget(RequestLogView, 1);
  SettingsFileButton = new QToolButton(RequestLogGroup);
  SettingsFileButton->setObjectName(QStringLiteral("SettingsFileButton"));
  SettingsFileButton->setText(tr("&файл настроек"));
  SettingsFileButton->setPopupMode(QToolButton::InstantPopup);
  SettingsFileButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
  auto* settingsMenu = new QMenu(SettingsFileButton);
  settingsMenu->setObjectName(QStringLiteral("SettingsFileMenu"));
  OpenSettingsAction = settingsMenu->addAction(tr("&открыть настройки…"));
  OpenSettingsAction->setObjectName(QStringLiteral("OpenSettingsAction"));
  OpenSettingsAction->setShortcut(QKeySequence::Open);
  SaveSettingsAction = settingsMenu->addAction(tr("&сохранить настройки…"));
  SaveSettingsAction->setObjectName(QStringLiteral("SaveSettingsAction"));
  SaveSettingsAction->setShortcut(QKeySequence::Save);
  SettingsFileButton->setMenu(settingsMenu);
  // The keys work from anywhere in the window, the menu closed.
  addAction(OpenSettingsAction);
  addAction(SaveSettingsAction);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(kColumnSpacing);
  buttons->addWidget(NewIdentityButton);
  buttons->addWidget(SettingsFileButton);
  buttons->addStretch(1);
  buttons->addWidget(AddressLabel);
  buttons->addWidget(OpenAddressButton);
  buttons->addWidget(CopyAddressButton);
  rows->addLayout(buttons);
}

void TRelayWindow::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  if (FCentred) {
    return;
  }
  FCentred = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // On a small screen (1024 x 768, or a larger one at a large scale) the window opens no
    // larger than the screen's free room, down to what its controls need.
    const QRect room = screen->availableGeometry();
    const QSize frameExtra = frameGeometry().size() - size();
    const QSize fitting = size().boundedTo(room.size() - frameExtra).expandedTo(minimumSizeHint());
    if (fitting != size()) {
      resize(fitting);
    }
    QRect frame = frameGeometry();
    frame.moveCenter(room.center());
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
  // The pages show the caption in the relay's own words, whatever language the window speaks.
  FCaption =
      windowTitle() == tr(kTranslatedCaption) ? std::string(kDefaultCaption) : Utf8(windowTitle());
}

std::optional<std::string> TRelayWindow::AcceptLanguage() const {
  std::scoped_lock lock(FSettingsLock);
  return FAcceptLanguage;
}

TAcceptLanguageChoice TRelayWindow::AcceptLanguageChoice() const {
  std::scoped_lock lock(FSettingsLock);
  return FAcceptLanguageChoice;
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
  QMessageBox box(QMessageBox::Information, tr(kAboutCaption), tr(kTranslatedCredit),
                  QMessageBox::Ok, this);
  box.exec();
}

void TRelayWindow::CAFileButtonClick() {
  const QString chosen = QFileDialog::getOpenFileName(
      this, tr("Файл центров сертификации"), QFileInfo(CAFileEdit->text()).path(),
      tr("Сертификаты PEM (*.pem *.crt);;Все файлы (*)"));
  if (!chosen.isEmpty()) {
    CAFileEdit->setText(chosen);
  }
}

QString TRelayWindow::RelayAddress() const {
  if (!FAssembly->IsListening()) {
    return {};
  }
  QString address = QString::fromStdString(FAssembly->BindAddress());
  if (address.isEmpty() || address == QStringLiteral("0.0.0.0")) {
    address = QStringLiteral("127.0.0.1");
  }
  return QStringLiteral("http://%1:%2/").arg(address).arg(FAssembly->ListeningPort());
}

void TRelayWindow::ShowAddress() {
  const QString address = RelayAddress();
  // The link alone while the server listens, so that the row keeps its width.
  if (address.isEmpty()) {
    AddressLabel->setText(tr("сервер остановлен"));
    AddressLabel->setToolTip(QString());
  } else {
    AddressLabel->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(address));
    AddressLabel->setToolTip(tr("веб-сервер слушает: %1").arg(address));
  }
  OpenAddressButton->setEnabled(!address.isEmpty());
  CopyAddressButton->setEnabled(!address.isEmpty());
  PrivateBrowserButton->setEnabled(!address.isEmpty());
  // The switch says what it does now, for those who do not see the lamp.
  ServerSwitch->setAccessibleDescription(
      address.isEmpty() ? tr("веб-сервер остановлен") : tr("веб-сервер слушает: %1").arg(address));
}

void TRelayWindow::OpenAddressButtonClick() {
  const QString address = RelayAddress();
  if (!address.isEmpty()) {
    QDesktopServices::openUrl(QUrl(address));
  }
}

void TRelayWindow::CopyAddressButtonClick() {
  const QString address = RelayAddress();
  if (!address.isEmpty()) {
    QGuiApplication::clipboard()->setText(address);
  }
}

QString TRelayWindow::InvalidFieldText(bool ATargetAlways) {
  const auto invalid = [this](QWidget* AField, const QString& AText) {
    SetFieldColour(AField, kInvalidColour);
    return AText;
  };
  if (ATargetAlways || RelayModeCheck->isChecked()) {
    const std::string host = Utf8(TargetHostEdit->text());
    if (ReadTargetHost(host).Host.empty()) {
      return invalid(TargetHostEdit, tr("Хост цели пуст."));
    }
    if (!IsTargetHostText(host)) {
      return invalid(TargetHostEdit,
                     tr("Хост цели «%1» — не хост, http://хост или https://хост: порт пишется "
                        "в поле порта цели, не в поле хоста.")
                         .arg(TargetHostEdit->text()));
    }
    if (!IsPortText(Utf8(TargetPortEdit->text()))) {
      return invalid(TargetPortEdit,
                     tr("Порт цели «%1» — не число от 1 до 65535.").arg(TargetPortEdit->text()));
    }
  }
  if (!IsPortText(Utf8(LocalPortEdit->text()))) {
    return invalid(
        LocalPortEdit,
        tr("Порт веб-сервера «%1» — не число от 1 до 65535.").arg(LocalPortEdit->text()));
  }
  const QString caFile = CAFileEdit->text();
  if (!caFile.isEmpty()) {
    const QFileInfo file(caFile);
    if (!file.exists()) {
      return invalid(CAFileEdit, tr("Файла центров сертификации «%1» нет.").arg(caFile));
    }
    if (!file.isFile() || !file.isReadable()) {
      return invalid(CAFileEdit,
                     tr("Файл центров сертификации «%1» нельзя прочитать.").arg(caFile));
    }
  }
  return {};
}

void TRelayWindow::NewIdentityButtonClick() {
  FAssembly->NewIdentity();
  // The browser's own stores go with the identity: a fresh profile.
  if (FPrivateBrowser && FPrivateBrowser->Running()) {
    FPrivateBrowser->Restart();
  }
}

void TRelayWindow::PrivateBrowserButtonClick() {
  const QString address = RelayAddress();
  if (address.isEmpty()) {
    return;
  }
  const std::optional<TPrivateBrowserKind> kind = FirstInstalledPrivateBrowser();
  if (!kind) {
    ShowErrorText(tr("Приватный браузер").toStdString(),
                  tr("Не найден ни Chromium, ни Firefox.").toStdString());
    return;
  }
  TPrivateBrowserTarget target;
  target.ProxyHost = QUrl(address).host().toStdString();
  target.ProxyPort = FAssembly->ListeningPort();
  target.StartURL = address.toStdString();
  try {
    FPrivateBrowser.reset();
    auto browser = std::make_unique<TPrivateBrowser>(*kind, target);
    browser->Start();
    FPrivateBrowser = std::move(browser);
  } catch (const std::exception& E) {
    ShowErrorText(tr("Приватный браузер").toStdString(), E.what());
    return;
  }
  if (FPrivateBrowserWatch == nullptr) {
    FPrivateBrowserWatch = new QTimer(this);
    connect(FPrivateBrowserWatch, &QTimer::timeout, this, [this] {
      // A browser the user closed leaves nothing behind: its folder goes with it.
      if (FPrivateBrowser && !FPrivateBrowser->Running()) {
        FPrivateBrowser.reset();
      }
      if (!FPrivateBrowser) {
        FPrivateBrowserWatch->stop();
      }
    });
  }
  FPrivateBrowserWatch->start(1000);
}

bool TRelayWindow::ApplySocksSettings(std::string* AReason) {
  std::int32_t port = 0;
  if (!TryPortText(Utf8(SocksPortEdit->text()), port)) {
    SetFieldColour(SocksPortEdit, kInvalidColour);
    if (AReason != nullptr) {
      *AReason = Utf8(tr("Порт прокси «%1» — не число от 1 до 65535.").arg(SocksPortEdit->text()));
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

void TRelayWindow::ShowOptions(const TRelayOptions& AOptions) {
  const bool socksChosen = AOptions.SocksVersion != TSocksVersion::svNoSocks;
  SocksVersionCombo->setCurrentIndex(static_cast<int>(AOptions.SocksVersion));
  SocksHostEdit->setText(QString::fromStdString(AOptions.SocksHost));
  SocksPortEdit->setText(QString::number(AOptions.SocksPort));
  SocksAuthCheck->setChecked(socksChosen && !AOptions.SocksUser.empty());
  SocksUserEdit->setText(QString::fromStdString(AOptions.SocksUser));
  SocksPasswordEdit->setText(QString::fromStdString(AOptions.SocksPassword));
  RelayModeCheck->setChecked(AOptions.RelayMode);
  // The host first: a port that follows its scheme is then set to the file's own.
  TargetHostEdit->setText(QString::fromStdString(AOptions.TargetHost));
  TargetPortEdit->setText(QString::fromStdString(AOptions.TargetPort));
  UserAgentCombo->setEditText(QString::fromStdString(AOptions.UserAgent));
  CAFileEdit->setText(QString::fromStdString(AOptions.CAFile));
  LocalPortEdit->setText(QString::number(AOptions.Port));
  ClientCountSpin->setValue(AOptions.Clients);
  ConfineLinksCheck->setChecked(AOptions.LinksConfined);
  for (QLineEdit* edit : {SocksHostEdit, TargetHostEdit, UserAgentEdit, CAFileEdit}) {
    edit->setCursorPosition(0);
  }
  {
    std::scoped_lock lock(FSettingsLock);
    FAcceptLanguage = AOptions.AcceptLanguage;
    FAcceptLanguageChoice = AOptions.AcceptLanguageChoice;
  }
  FAssembly->SetBindAddress(AOptions.BindAddress);
  FAssembly->MaxConnections = AOptions.MaxConnections;
  FAssembly->SetMaxRequestBodySize(AOptions.MaxRequestBody);
  FAssembly->AllowedHosts = AOptions.AllowedHosts;
  FKeptSettings = KeptSettingsOf(AOptions);
  PublishSettings();
}

std::vector<TRelayConfigSetting> TRelayWindow::FieldSettings() {
  std::vector<TRelayConfigSetting> settings;
  const auto add = [&settings](const char* AName, const QString& AValue = {}) {
    settings.push_back({AName, Utf8(AValue), 0});
  };
  add("target-host", TargetHostEdit->text());
  add("target-port", TargetPortEdit->text());
  if (!RelayModeCheck->isChecked()) {
    add("info");
  }
  add("user-agent", UserAgentEdit->text());
  {
    std::scoped_lock lock(FSettingsLock);
    if (FAcceptLanguageChoice == TAcceptLanguageChoice::alBrowser) {
      settings.push_back({"accept-language", "browser", 0});
    } else if (FAcceptLanguageChoice == TAcceptLanguageChoice::alSet && FAcceptLanguage) {
      settings.push_back({"accept-language", *FAcceptLanguage, 0});
    }
  }
  add("port", LocalPortEdit->text());
  add("clients", QString::number(ClientCountSpin->value()));
  if (!CAFileEdit->text().isEmpty()) {
    add("ca-file", CAFileEdit->text());
  }
  if (!ConfineLinksCheck->isChecked()) {
    add("no-confine");
  }
  // The proxy's fields only with a proxy chosen: without one they are not used.
  if (const int item = SocksVersionCombo->currentIndex(); item > 0 && item <= 3) {
    add("socks", QLatin1StringView(kSocksNames[item]));
    add("socks-host", SocksHostEdit->text());
    add("socks-port", SocksPortEdit->text());
    if (SocksAuthCheck->isChecked() && !SocksUserEdit->text().isEmpty()) {
      add("socks-user", SocksUserEdit->text());
      // The password only when the user typed one: the file is the owner's alone.
      if (!SocksPasswordEdit->text().isEmpty()) {
        add("socks-password", SocksPasswordEdit->text());
      }
    }
  }
  settings.insert(settings.end(), FKeptSettings.begin(), FKeptSettings.end());
  return settings;
}

QString TRelayWindow::OpenSettingsFile(const QString& APath) {
  if (FAssembly->IsListening()) {
    return tr("Настройки открываются, когда веб-сервер остановлен.");
  }
  TRelayOptions options;
  try {
    // The file is read as the command line reads it, with the same checks; its SOCKS
    // password is its own (the environment's is the command line's).
    options = ParseRelayOptions({"--config", Utf8(APath)}, nullptr);
  } catch (const std::exception& E) {
    return QString::fromStdString(E.what());
  }
  ShowOptions(options);
  return {};
}

QString TRelayWindow::SaveSettingsFile(const QString& APath) {
  // A file that cannot be read back is not written: every field must hold a good value.
  if (QString invalid = InvalidFieldText(/*ATargetAlways=*/true); !invalid.isEmpty()) {
    return invalid;
  }
  if (SocksVersionCombo->currentIndex() > 0 && !IsPortText(Utf8(SocksPortEdit->text()))) {
    SetFieldColour(SocksPortEdit, kInvalidColour);
    return tr("Порт прокси «%1» — не число от 1 до 65535.").arg(SocksPortEdit->text());
  }
  try {
    WriteRelayConfigFile(Utf8(APath), FieldSettings());
  } catch (const std::exception& E) {
    return QString::fromStdString(E.what());
  }
  return {};
}

void TRelayWindow::OpenSettingsClick() {
  const QString path = QFileDialog::getOpenFileName(this, tr("Открыть настройки"), QString(),
                                                    tr("Настройки (*.conf);;Все файлы (*)"));
  if (path.isEmpty()) {
    return;
  }
  if (const QString failure = OpenSettingsFile(path); !failure.isEmpty()) {
    ShowErrorText(Utf8(tr("Файл настроек")), Utf8(failure));
  }
}

void TRelayWindow::SaveSettingsClick() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Сохранить настройки"), QStringLiteral("ostrel.conf"),
                                   tr("Настройки (*.conf);;Все файлы (*)"));
  if (path.isEmpty()) {
    return;
  }
  if (const QString failure = SaveSettingsFile(path); !failure.isEmpty()) {
    ShowErrorText(Utf8(tr("Файл настроек")), Utf8(failure));
  }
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
  CAFileEdit->setEnabled(!ALocked);
  CAFileButton->setEnabled(!ALocked);
  // A file opened would change what the running server uses.
  OpenSettingsAction->setEnabled(!ALocked);
}

void TRelayWindow::ServerSwitchClick() {
  SetLamp(false);
  if (!ServerSwitch->isChecked()) {
    StopServer();
  } else {
    StartServer();
  }
  ShowAddress();
}

void TRelayWindow::StartServer() {
  // Nothing starts with a value that a field shows red: the server would not do what the
  // window shows. The server listens on the port that the field shows.
  if (const QString invalid = InvalidFieldText(); !invalid.isEmpty()) {
    ServerSwitch->setChecked(false);
    ShowErrorText(kActiveErrorCaption, Utf8(invalid));
    return;
  }
  std::int32_t port = 0;
  TryPortText(Utf8(LocalPortEdit->text()), port);
  FAssembly->SetPort(port);
  FAssembly->CAFile = Utf8(CAFileEdit->text());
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
  // The private browser has no relay to go through any more.
  FPrivateBrowser.reset();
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
