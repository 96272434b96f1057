#include "relay/window/RelayWindow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "net/connection/NetTCPClient.h"
#include "net/sockets/NetStack.h"
#include "platform/SysUtils.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/cli/StartFailure.h"
#include "relay/handler/RelayHandler.h"
#include "relay/window/WindowLook.h"
#include "relay/window/tests/WindowTestSupport.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestCertificates.h"

namespace {

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

// A caption as it is shown: without the marks of its mnemonic ("&x" shows x underlined).
QString Shown(const QString& ACaption) {
  QString shown;
  for (qsizetype i = 0; i < ACaption.size(); ++i) {
    if (ACaption[i] == u'&' && i + 1 < ACaption.size()) {
      ++i;
    }
    shown += ACaption[i];
  }
  return shown;
}

void TypeInto(QLineEdit* AEdit, const char* AText) {
  AEdit->clear();
  QTest::keyClicks(AEdit, QString::fromUtf8(AText));
}

// AWidget's place in AWindow.
QRect InWindow(const QWidget& AWindow, const QWidget* AWidget) {
  return {AWidget->mapTo(&AWindow, QPoint(0, 0)), AWidget->size()};
}

// Every control of the window.
std::vector<QWidget*> Controls(const TRelayWindow& AWindow) {
  return {AWindow.SocksGroup,        AWindow.SocksVersionLabel, AWindow.SocksVersionCombo,
          AWindow.SocksHostLabel,    AWindow.SocksHostEdit,     AWindow.SocksPortLabel,
          AWindow.SocksPortEdit,     AWindow.SocksColumnLine,   AWindow.SocksAuthCheck,
          AWindow.SocksUserLabel,    AWindow.SocksUserEdit,     AWindow.SocksPasswordLabel,
          AWindow.SocksPasswordEdit, AWindow.ServerGroup,       AWindow.RelayModeCheck,
          AWindow.TargetHostEdit,    AWindow.TargetColonLabel,  AWindow.TargetPortEdit,
          AWindow.UserAgentLabel,    AWindow.UserAgentEdit,     AWindow.ServerSwitch,
          AWindow.LocalPortEdit,     AWindow.LampArrowLabel,    AWindow.StatusLamp,
          AWindow.AboutPicture,      AWindow.ClientCountLabel,  AWindow.ClientCountSpin,
          AWindow.ConfineLinksCheck, AWindow.RequestLogGroup,   AWindow.RequestLogTable,
          AWindow.NewIdentityButton, AWindow.CAFileLabel,       AWindow.CAFileEdit,
          AWindow.CAFileButton,      AWindow.AddressLabel,      AWindow.OpenAddressButton,
          AWindow.CopyAddressButton};
}

// The controls of one row of a group, from left to right.
struct TRow {
  const char* name;
  std::vector<const QWidget*> controls;
};

// Each row's controls stand side by side from left to right on one line, the rows follow one
// another from top to bottom, and all of them are inside AGroup.
void ExpectRows(const QWidget& AWindow, const QWidget* AGroup, const std::vector<TRow>& ARows) {
  const QRect group = InWindow(AWindow, AGroup);
  int above = group.top();
  for (const TRow& row : ARows) {
    SCOPED_TRACE(row.name);
    const QRect first = InWindow(AWindow, row.controls.front());
    int bottom = first.bottom();
    int left = group.left();
    for (const QWidget* control : row.controls) {
      SCOPED_TRACE(Utf8(control->objectName()));
      const QRect rect = InWindow(AWindow, control);
      EXPECT_TRUE(group.contains(rect));
      EXPECT_GT(rect.top(), above);
      EXPECT_GT(rect.left(), left);
      EXPECT_LE(std::abs(rect.center().y() - first.center().y()), 2);
      left = rect.right();
      bottom = std::max(bottom, rect.bottom());
    }
    above = bottom;
  }
}

// On the left, one under the other: the SOCKS group, the web server's group and the
// confinement box; right of them the request log, with its button under the table. Inside each
// group the rows of old, their fields in columns.
void ExpectSettingsArrangement(const TRelayWindow& AWindow) {
  const auto at = [&AWindow](const QWidget* AWidget) { return InWindow(AWindow, AWidget); };
  const QRect socks = at(AWindow.SocksGroup);
  const QRect server = at(AWindow.ServerGroup);
  const QRect confine = at(AWindow.ConfineLinksCheck);
  const QRect log = at(AWindow.RequestLogGroup);
  EXPECT_LT(socks.bottom(), server.top());
  EXPECT_LT(server.bottom(), confine.top());
  EXPECT_EQ(server.left(), socks.left());
  EXPECT_EQ(confine.left(), socks.left());
  EXPECT_EQ(server.width(), socks.width());
  EXPECT_GE(socks.width(), confine.width());
  EXPECT_GT(log.left(), socks.right());
  EXPECT_EQ(log.top(), socks.top());
  EXPECT_GE(log.bottom(), confine.bottom());

  ExpectRows(AWindow, AWindow.SocksGroup,
             {{"proxy kind",
               {AWindow.SocksVersionLabel, AWindow.SocksVersionCombo, AWindow.SocksAuthCheck}},
              {"proxy host",
               {AWindow.SocksHostLabel, AWindow.SocksHostEdit, AWindow.SocksUserLabel,
                AWindow.SocksUserEdit}},
              {"proxy port",
               {AWindow.SocksPortLabel, AWindow.SocksPortEdit, AWindow.SocksPasswordLabel,
                AWindow.SocksPasswordEdit}}});
  // The line between the proxy's columns runs down beside all three rows.
  const QRect line = at(AWindow.SocksColumnLine);
  EXPECT_GT(line.left(), at(AWindow.SocksHostEdit).right());
  EXPECT_LT(line.right(), at(AWindow.SocksUserLabel).left());
  EXPECT_LE(line.top(), at(AWindow.SocksVersionCombo).top());
  EXPECT_GE(line.bottom(), at(AWindow.SocksPasswordEdit).bottom());
  EXPECT_EQ(at(AWindow.SocksHostEdit).left(), at(AWindow.SocksVersionCombo).left());
  EXPECT_EQ(at(AWindow.SocksPortEdit).left(), at(AWindow.SocksVersionCombo).left());
  EXPECT_EQ(at(AWindow.SocksPasswordEdit).left(), at(AWindow.SocksUserEdit).left());

  ExpectRows(
      AWindow, AWindow.ServerGroup,
      {{"target",
        {AWindow.RelayModeCheck, AWindow.TargetHostEdit, AWindow.TargetColonLabel,
         AWindow.TargetPortEdit}},
       {"user agent", {AWindow.UserAgentLabel, AWindow.UserAgentCombo}},
       {"local server",
        {AWindow.ServerSwitch, AWindow.LocalPortEdit, AWindow.LampArrowLabel, AWindow.StatusLamp}},
       {"clients", {AWindow.ClientCountLabel, AWindow.ClientCountSpin}}});
  EXPECT_EQ(at(AWindow.UserAgentCombo).left(), at(AWindow.TargetHostEdit).left());
  EXPECT_EQ(at(AWindow.UserAgentCombo).right(), at(AWindow.TargetPortEdit).right());
  EXPECT_EQ(at(AWindow.ClientCountSpin).left(), at(AWindow.LocalPortEdit).left());
  // The picture stands right of the lamp, beside the local server's row.
  const QRect picture = at(AWindow.AboutPicture);
  const QRect lamp = at(AWindow.StatusLamp);
  EXPECT_TRUE(server.contains(picture));
  EXPECT_GT(picture.left(), lamp.right());
  EXPECT_LE(picture.top(), lamp.bottom());
  EXPECT_GE(picture.bottom(), lamp.top());

  const QRect table = at(AWindow.RequestLogTable);
  const QRect button = at(AWindow.NewIdentityButton);
  EXPECT_TRUE(log.contains(table));
  EXPECT_TRUE(log.contains(button));
  EXPECT_GT(button.top(), table.bottom());
  EXPECT_EQ(button.left(), table.left());
}

// The room that AEdit has for its text.
int TextRoom(const QLineEdit* AEdit) {
  QStyleOptionFrame option;
  option.initFrom(AEdit);
  option.lineWidth = AEdit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, AEdit);
  // The edit keeps 2 pixels free on either side of its text.
  return AEdit->style()->subElementRect(QStyle::SE_LineEditContents, &option, AEdit).width() -
         2 * 2;
}

// No caption is cut: every label, box and button is as large as its text asks, a port field
// shows five digits and a host field its initial host.
void ExpectEveryTextWhole(const TRelayWindow& AWindow) {
  for (const QWidget* control : std::initializer_list<const QWidget*>{
           AWindow.SocksVersionLabel, AWindow.SocksVersionCombo, AWindow.SocksHostLabel,
           AWindow.SocksPortLabel, AWindow.SocksAuthCheck, AWindow.SocksUserLabel,
           AWindow.SocksPasswordLabel, AWindow.RelayModeCheck, AWindow.TargetColonLabel,
           AWindow.UserAgentLabel, AWindow.ServerSwitch, AWindow.LampArrowLabel, AWindow.StatusLamp,
           AWindow.AboutPicture, AWindow.ClientCountLabel, AWindow.ClientCountSpin,
           AWindow.ConfineLinksCheck, AWindow.NewIdentityButton}) {
    SCOPED_TRACE(Utf8(control->objectName()));
    EXPECT_GE(control->width(), control->sizeHint().width());
    EXPECT_GE(control->height(), control->sizeHint().height());
  }
  for (const QLineEdit* port :
       {AWindow.SocksPortEdit, AWindow.TargetPortEdit, AWindow.LocalPortEdit}) {
    SCOPED_TRACE(Utf8(port->objectName()));
    EXPECT_GE(TextRoom(port), port->fontMetrics().horizontalAdvance(QStringLiteral("65535")));
  }
  for (const QLineEdit* host : {AWindow.SocksHostEdit, AWindow.TargetHostEdit}) {
    SCOPED_TRACE(Utf8(host->objectName()));
    EXPECT_GE(TextRoom(host), host->fontMetrics().horizontalAdvance(host->text()));
  }
}

// Waits, without handling the window thread's events, until a peer thread waits for an
// error box.
void WaitForWaiter(TRelayWindow& AWindow) {
  for (int i = 0; i < 500 && AWindow.WaitingForErrorBox() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(AWindow.WaitingForErrorBox(), 1u);
}

// A window whose server listens on a free loopback port once Start() is called.
class RelayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = FreeLoopbackPort();
    Window = std::make_unique<TRelayWindow>();
    Window->LocalPortEdit->setText(QString::number(Port));
  }
  void TearDown() override { Window.reset(); }

  void Start() { Window->ServerSwitch->setChecked(true); }

  // ARequest to the window's server from another thread while the window thread handles its
  // events, and the whole answer; "" (and a failure) when none came in time.
  std::string RequestWhilePumping(const std::string& ARequest) {
    auto reply = std::async(std::launch::async,
                            [this, ARequest] { return LoopbackRequest(Port, ARequest); });
    const bool ready = PumpUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(ready) << "no answer to " << ARequest;
    return ready ? reply.get() : std::string();
  }

  // The SOCKS controls in the order the window locks them.
  std::vector<QWidget*> SocksControls() const {
    return {Window->SocksPortEdit, Window->SocksHostEdit,     Window->SocksAuthCheck,
            Window->SocksUserEdit, Window->SocksPasswordEdit, Window->SocksVersionCombo,
            Window->SocksGroup};
  }

  std::int32_t Port = 0;
  std::unique_ptr<TRelayWindow> Window;
};

TEST_F(RelayWindowTest, DefaultState) {
  Window.reset();
  TRelayWindow window;
  EXPECT_EQ(Utf8(window.windowTitle()), "Пример веб-сервера анонимайзера");
  EXPECT_EQ(window.Caption(), "Пример веб-сервера анонимайзера");
  // The window opens at the size it has always had, and can be resized: smaller down to what
  // its controls need, which is no more than that, or larger.
  EXPECT_EQ(window.size(), QSize(1040, 345));
  EXPECT_LE(window.minimumSize().width(), 1040);
  EXPECT_LE(window.minimumSize().height(), 345);
  EXPECT_GT(window.maximumSize().width(), 1040);
  EXPECT_GT(window.maximumSize().height(), 345);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(43, 47, 52));
  EXPECT_EQ(window.palette().color(QPalette::WindowText), QColor(193, 193, 193));
  EXPECT_EQ(window.font().family(), QString::fromUtf8(kVerdanaFamily));
  EXPECT_EQ(window.font().pixelSize(), 11);

  // The settings keep their arrangement, and the request log stands right of them.
  LayOut(window);
  EXPECT_EQ(window.size(), QSize(1040, 345));
  ExpectSettingsArrangement(window);
  ExpectEveryTextWhole(window);
  const QRect socks = InWindow(window, window.SocksGroup);
  const QRect log = InWindow(window, window.RequestLogGroup);
  EXPECT_EQ(socks.topLeft(), QPoint(16, 16));
  EXPECT_EQ(log.bottomRight(), QPoint(1040 - 17, 345 - 17));
  EXPECT_GE(log.width(), 600);  // at the opening size, well over half the window

  struct Caption {
    const char* name;
    QString shown;
    const char* want;
  };
  const Caption captions[] = {
      {"SocksGroup", window.SocksGroup->title(), " Настройки socks-прокси: "},
      {"SocksVersionLabel", window.SocksVersionLabel->text(), "вариант прокси:"},
      {"SocksHostLabel", window.SocksHostLabel->text(), "ip/host прокси:"},
      {"SocksHostEdit", window.SocksHostEdit->text(), "0.0.0.0"},
      {"SocksPortLabel", window.SocksPortLabel->text(), "порт прокси:"},
      {"SocksPortEdit", window.SocksPortEdit->text(), "1080"},
      {"SocksAuthCheck", window.SocksAuthCheck->text(), "нужна авторизация:"},
      {"SocksUserLabel", window.SocksUserLabel->text(), "логин:"},
      {"SocksUserEdit", window.SocksUserEdit->text(), ""},
      {"SocksPasswordLabel", window.SocksPasswordLabel->text(), "пароль:"},
      {"SocksPasswordEdit", window.SocksPasswordEdit->text(), ""},
      {"ServerGroup", window.ServerGroup->title(), " Настройки веб-сервера: "},
      {"RelayModeCheck", window.RelayModeCheck->text(), "заменить host и port на:"},
      {"TargetHostEdit", window.TargetHostEdit->text(), kDefaultTargetHost},
      {"TargetColonLabel", window.TargetColonLabel->text(), ":"},
      {"TargetPortEdit", window.TargetPortEdit->text(), "80"},
      {"UserAgentLabel", window.UserAgentLabel->text(), "отправляемый useragent:"},
      {"UserAgentEdit", window.UserAgentEdit->text(), kDefaultUserAgent},
      {"ServerSwitch", window.ServerSwitch->text(), "запустить веб-сервер на порту:"},
      {"LocalPortEdit", window.LocalPortEdit->text(), "8888"},
      {"LampArrowLabel", window.LampArrowLabel->text(), "->"},
      {"StatusLamp", window.StatusLamp->text(), "OFF"},
      {"ClientCountLabel", window.ClientCountLabel->text(), "одновременных запросов к цели:"},
      {"ConfineLinksCheck", window.ConfineLinksCheck->text(),
       "не выпускать браузер с ретранслятора"},
      {"RequestLogGroup", window.RequestLogGroup->title(), " Журнал запросов: "},
      {"NewIdentityButton", window.NewIdentityButton->text(), "новая личность"},
  };
  for (const Caption& caption : captions) {
    SCOPED_TRACE(caption.name);
    EXPECT_EQ(Utf8(Shown(caption.shown)), caption.want);
  }
  // Each control can be found by its role name.
  for (QWidget* control : Controls(window)) {
    SCOPED_TRACE(Utf8(control->objectName()));
    EXPECT_FALSE(control->objectName().isEmpty());
    EXPECT_EQ(window.findChild<QWidget*>(control->objectName()), control);
  }
  EXPECT_EQ(window.objectName(), QStringLiteral("RelayWindow"));
  ASSERT_EQ(window.SocksVersionCombo->count(), 4);
  EXPECT_EQ(Utf8(window.SocksVersionCombo->itemText(0)), "НЕТ");
  EXPECT_EQ(Utf8(window.SocksVersionCombo->itemText(1)), "socks 4");
  EXPECT_EQ(Utf8(window.SocksVersionCombo->itemText(2)), "socks 4a");
  EXPECT_EQ(Utf8(window.SocksVersionCombo->itemText(3)), "socks 5");
  EXPECT_EQ(window.SocksVersionCombo->currentIndex(), 0);
  EXPECT_FALSE(window.SocksVersionCombo->isEditable());
  EXPECT_TRUE(window.RelayModeCheck->isChecked());
  EXPECT_FALSE(window.ServerSwitch->isChecked());
  EXPECT_FALSE(window.SocksAuthCheck->isChecked());
  EXPECT_EQ(window.SocksPortEdit->maxLength(), 5);
  EXPECT_EQ(window.TargetPortEdit->maxLength(), 5);
  EXPECT_EQ(window.LocalPortEdit->maxLength(), 5);
  EXPECT_EQ(window.SocksPasswordEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(window.ClientCountSpin->value(), 6);
  EXPECT_EQ(window.ClientCountSpin->minimum(), 1);
  EXPECT_EQ(window.ClientCountSpin->maximum(), 64);
  EXPECT_EQ(window.Assembly().ClientCount(), 6);
  EXPECT_EQ(window.SocksPasswordEdit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                         nullptr, window.SocksPasswordEdit),
            0x2022);
  EXPECT_TRUE(window.ServerGroup->font().bold());
  EXPECT_TRUE(window.SocksGroup->font().bold());
  EXPECT_FALSE(window.SocksVersionLabel->font().bold());
  EXPECT_TRUE(window.TargetColonLabel->font().bold());
  EXPECT_EQ(window.TargetColonLabel->font().pixelSize(), 13);
  EXPECT_EQ(window.StatusLamp->font().family(), QString::fromUtf8(kNarrowFamily));
  EXPECT_EQ(window.StatusLamp->font().pixelSize(), 9);
  EXPECT_EQ(window.StatusLamp->palette().color(QPalette::Window), QColor(255, 0, 0));
  EXPECT_EQ(window.StatusLamp->palette().color(QPalette::WindowText), QColor(0, 0, 0));
  EXPECT_FALSE(window.LampOn());
  for (QWidget* field : std::initializer_list<QWidget*>{
           window.SocksVersionCombo, window.TargetHostEdit, window.TargetPortEdit,
           window.LocalPortEdit, window.SocksHostEdit, window.SocksPortEdit, window.SocksUserEdit,
           window.SocksPasswordEdit, window.UserAgentEdit, window.ClientCountSpin}) {
    EXPECT_EQ(FieldColour(field), QColor(54, 57, 64));
  }
  // Nothing listens, the server is set up for the loopback address and port 8888.
  EXPECT_FALSE(window.Assembly().IsListening());
  EXPECT_EQ(window.Assembly().BindAddress(), "127.0.0.1");
  EXPECT_EQ(window.Assembly().Port(), 8888);
  EXPECT_NE(window.Assembly().AntiFreeze(), nullptr);
  // The values the relay handler reads are the controls'.
  EXPECT_TRUE(window.RelayMode());
  EXPECT_TRUE(window.ConfineLinksCheck->isChecked());
  EXPECT_TRUE(window.LinksConfined());
  EXPECT_EQ(window.RequestLogTable->rowCount(), 0);
  EXPECT_EQ(window.TargetHost(), kDefaultTargetHost);
  EXPECT_EQ(window.TargetPort(), "80");
  EXPECT_EQ(window.UserAgent(), kDefaultUserAgent);
}

// Whatever size the window is given, the settings keep their size and places and the log
// takes the rest; the window gets no smaller than its controls need.
TEST_F(RelayWindowTest, TheLogTakesTheRoomThatTheWindowGainsOrLoses) {
  LayOut(*Window);
  std::vector<std::pair<const QWidget*, QRect>> settings;
  for (const QWidget* control : Controls(*Window)) {
    if (control != Window->RequestLogGroup && !Window->RequestLogGroup->isAncestorOf(control)) {
      settings.emplace_back(control, InWindow(*Window, control));
    }
  }
  const QPoint logCorner = InWindow(*Window, Window->RequestLogGroup).topLeft();
  const QSize smallest = Window->minimumSize();

  struct Case {
    const char* name;
    QSize asked;
    QSize got;
  };
  const Case cases[] = {
      {"larger", {1400, 700}, {1400, 700}},
      {"smallest", smallest, smallest},
      {"below the smallest", {200, 100}, smallest},
      {"wider only", {1200, smallest.height()}, {1200, smallest.height()}},
      {"as it opened", {1040, 345}, {1040, 345}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Window->resize(tc.asked);
    LayOut(*Window);
    ASSERT_EQ(Window->size(), tc.got);
    for (const auto& [control, place] : settings) {
      SCOPED_TRACE(Utf8(control->objectName()));
      EXPECT_EQ(InWindow(*Window, control), place);
    }
    const QRect log = InWindow(*Window, Window->RequestLogGroup);
    EXPECT_EQ(log.topLeft(), logCorner);
    EXPECT_EQ(log.bottomRight(), QPoint(tc.got.width() - 17, tc.got.height() - 17));
    ExpectSettingsArrangement(*Window);
    ExpectEveryTextWhole(*Window);
  }
}

// Tab goes through the settings group by group, each row from left to right (the proxy's
// columns one after the other), then to the log and its button; the table lets Tab go on.
TEST_F(RelayWindowTest, TabGoesThroughTheSettingsThenTheLog) {
  LayOut(*Window);
  QTest::mouseClick(Window->NewIdentityButton, Qt::LeftButton);  // a row in the log
  ASSERT_TRUE(PumpUntil([this] { return Window->RequestLogTable->rowCount() == 1; }));

  const std::vector<QWidget*> order = {
      Window->SocksVersionCombo,  Window->SocksHostEdit,    Window->SocksPortEdit,
      Window->SocksAuthCheck,     Window->SocksUserEdit,    Window->SocksPasswordEdit,
      Window->RelayModeCheck,     Window->TargetHostEdit,   Window->TargetPortEdit,
      Window->UserAgentCombo,     Window->CAFileEdit,       Window->CAFileButton,
      Window->ServerSwitch,       Window->LocalPortEdit,    Window->ClientCountSpin,
      Window->ConfineLinksCheck,  Window->RequestLogTable,  Window->NewIdentityButton,
      Window->SettingsFileButton, Window->SocksVersionCombo};
  order.front()->setFocus(Qt::TabFocusReason);
  for (std::size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(Utf8(order[i - 1]->objectName()) + " -> " + Utf8(order[i]->objectName()));
    // The window's own focus: it is the active window only when shown.
    QWidget* from = Window->focusWidget();
    ASSERT_NE(from, nullptr);
    QTest::keyClick(from, Qt::Key_Tab);
    QWidget* to = Window->focusWidget();
    ASSERT_NE(to, nullptr);
    // A spin box takes the focus in its own text field.
    EXPECT_TRUE(to == order[i] || to->focusProxy() == order[i] || to->parentWidget() == order[i])
        << "focus went to " << Utf8(to->objectName());
  }
}

TEST_F(RelayWindowTest, PortFieldsTurnRedUnlessADecimalPortFrom1To65535) {
  struct Case {
    const char* typed;
    bool valid;
  };
  const Case cases[] = {{"8o", false},  {"8080", true},  {"0", false},   {"99999", false},
                        {"-80", false}, {"+80", false},  {"$50", false}, {"0x50", false},
                        {"", false},    {"65535", true}, {" 80", false}, {"1", true}};
  for (QLineEdit* edit : {Window->TargetPortEdit, Window->LocalPortEdit, Window->SocksPortEdit}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(Utf8(edit->objectName())) + " " + tc.typed);
      TypeInto(edit, tc.typed);
      EXPECT_EQ(FieldColour(edit), tc.valid ? QColor(54, 57, 64) : QColor(255, 0, 0));
    }
  }
}

TEST_F(RelayWindowTest, TargetHostFieldTurnsRedUnlessTheRelayCanReachItAndHintsAtHttps) {
  struct Case {
    const char* typed;
    bool valid;
  };
  const Case cases[] = {{"www.example.com", true},
                        {"https://localhost", true},
                        {"HTTP://h/", true},
                        {"https://", false},
                        {"", false},
                        {"ftp://h", false},
                        {"h/path", false},
                        {"h:8080", false},
                        {"[::1]", false},  // addresses are IPv4
                        {"https://[::1]", false},
                        {"127.0.0.1", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.typed);
    TypeInto(Window->TargetHostEdit, tc.typed);
    EXPECT_EQ(FieldColour(Window->TargetHostEdit),
              tc.valid ? QColor(54, 57, 64) : QColor(255, 0, 0));
    EXPECT_EQ(Window->TargetHost(), tc.typed);  // used as typed, whatever its colour
  }
  EXPECT_NE(Utf8(Window->TargetHostEdit->toolTip()).find("https://"), std::string::npos);
}

TEST_F(RelayWindowTest, ThePortFollowsTheHttpsPrefixOnlyFromTheOtherSchemesPort) {
  struct Step {
    const char* host;  // typed into the target field
    const char* port;  // set into the port field first ("" leaves it)
    const char* want;  // the port field after typing
  };
  const Step steps[] = {
      {"https://example.org", "", "443"},  // from the initial 80
      {"http://example.org", "", "80"},
      {"example.org", "", "80"},
      {"HTTPS://h", "8080", "8080"},  // another port stays
      {"h", "", "8080"},              // both ways
      {"h2", "443", "443"},           // no https before: nothing to undo
      {"https://h", "80", "443"},
      {"https://other", "", "443"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.host);
    if (*step.port != '\0') {
      Window->TargetPortEdit->setText(QString::fromUtf8(step.port));
    }
    TypeInto(Window->TargetHostEdit, step.host);
    EXPECT_EQ(Utf8(Window->TargetPortEdit->text()), step.want);
    EXPECT_EQ(Window->TargetPort(), step.want);  // what the relay reads
  }
  // A window opened with an https target starts from its state.
  TRelayOptions options;
  options.TargetHost = "https://example.org";
  options.TargetPort = "443";
  TRelayWindow window(options);
  window.TargetHostEdit->setText(QStringLiteral("https://example.net"));
  EXPECT_EQ(Utf8(window.TargetPortEdit->text()), "443");
  window.TargetHostEdit->setText(QStringLiteral("example.net"));
  EXPECT_EQ(Utf8(window.TargetPortEdit->text()), "80");
}

TEST_F(RelayWindowTest, RelaysToAnHttpsTarget) {
  TSecureNginx site;
  ASSERT_TRUE(site.Started());
  site.Dir().WriteFile("www/page.html", "secure hello");
  // The window's field of authorities is what the start hands to the relay.
  Window->CAFileEdit->setText(QString::fromStdString(site.Authorities()));
  Window->TargetHostEdit->setText(QStringLiteral("https://localhost"));
  Window->TargetPortEdit->setText(QString::number(site.SecurePort()));
  Start();
  ASSERT_TRUE(Window->LampOn());

  const std::string page = RequestWhilePumping(
      "GET /page.html HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_EQ(page.substr(page.size() - 12), "secure hello") << page;
}

TEST_F(RelayWindowTest, TypingTheLocalPortSetsItOnlyWhenValid) {
  Window->LocalPortEdit->setText(QStringLiteral("8o"));
  EXPECT_EQ(FieldColour(Window->LocalPortEdit), QColor(255, 0, 0));
  EXPECT_EQ(Window->Assembly().Port(), Port);  // unchanged
  TypeInto(Window->LocalPortEdit, "8080");     // key by key: 8, 80, 808, 8080
  EXPECT_EQ(FieldColour(Window->LocalPortEdit), QColor(54, 57, 64));
  EXPECT_EQ(Window->Assembly().Port(), 8080);
  Window->LocalPortEdit->setText(QStringLiteral("99999"));  // would wrap to 34463
  EXPECT_EQ(FieldColour(Window->LocalPortEdit), QColor(255, 0, 0));
  EXPECT_EQ(Window->Assembly().Port(), 8080);
  TypeInto(Window->LocalPortEdit, "8o");  // "8" is a port, "8o" is not
  EXPECT_EQ(FieldColour(Window->LocalPortEdit), QColor(255, 0, 0));
  EXPECT_EQ(Window->Assembly().Port(), 8);
  // The target port is used as typed, whatever its colour.
  TypeInto(Window->TargetPortEdit, "08o");
  EXPECT_EQ(Window->TargetPort(), "08o");
}

TEST_F(RelayWindowTest, StartAndStopDriveTheLampAndLockTheSettingsOnlyWhileRunning) {
  // A stopped server has nobody inside: the start frees a client left taken.
  TRelayClientLease left = Window->Assembly().Clients().Take(std::chrono::milliseconds(0));
  ASSERT_TRUE(left);
  Start();
  EXPECT_TRUE(Window->Assembly().Clients().AllFree());
  EXPECT_TRUE(Window->Assembly().IsListening());
  EXPECT_EQ(Window->Assembly().ListeningPort(), Port);
  EXPECT_TRUE(Window->LampOn());
  EXPECT_EQ(Window->StatusLamp->text(), QStringLiteral("ON"));
  EXPECT_EQ(Window->StatusLamp->palette().color(QPalette::Window), QColor(0, 128, 0));
  for (QWidget* control : SocksControls()) {
    EXPECT_FALSE(control->isEnabled());
  }
  EXPECT_FALSE(Window->LocalPortEdit->isEnabled());  // the port it listens on stays shown
  EXPECT_FALSE(Window->ClientCountSpin->isEnabled());

  Window->ServerSwitch->setChecked(false);
  EXPECT_FALSE(Window->Assembly().IsListening());
  EXPECT_FALSE(Window->LampOn());
  EXPECT_EQ(Window->StatusLamp->text(), QStringLiteral("OFF"));
  EXPECT_EQ(Window->StatusLamp->palette().color(QPalette::Window), QColor(255, 0, 0));
  for (QWidget* control : SocksControls()) {
    EXPECT_TRUE(control->isEnabled());  // open again once stopped
  }
  EXPECT_TRUE(Window->LocalPortEdit->isEnabled());
  EXPECT_TRUE(Window->ClientCountSpin->isEnabled());

  // The next start commits what the controls hold then.
  Window->SocksVersionCombo->setCurrentIndex(3);
  Window->SocksHostEdit->setText(QStringLiteral("127.0.0.1"));
  Window->SocksPortEdit->setText(QStringLiteral("1081"));
  Start();
  EXPECT_TRUE(Window->LampOn());
  EXPECT_EQ(Window->Assembly().SocksSettings().Port, 1081);
  EXPECT_EQ(Window->Assembly().SocksSettings().Host, "127.0.0.1");
  EXPECT_EQ(Window->Assembly().SocksSettings().Version, TSocksVersion::svSocks5);
  EXPECT_EQ(Window->Assembly().SocksInfo().Port, 1081);

  // No proxy chosen, and a proxy port that is no port: the next run connects directly, not
  // through the proxy of the last one.
  Window->ServerSwitch->setChecked(false);
  Window->SocksVersionCombo->setCurrentIndex(0);
  Window->SocksPortEdit->clear();
  Start();
  EXPECT_TRUE(Window->LampOn());
  EXPECT_EQ(FieldColour(Window->SocksPortEdit), QColor(255, 0, 0));
  EXPECT_EQ(Window->Assembly().SocksInfo().Version, TSocksVersion::svNoSocks);
}

// The client number comes from the command line, fits beside its label, and each start makes
// as many clients as the field shows; it is locked while the server runs.
TEST_F(RelayWindowTest, EachStartFetchesWithTheNumberOfClientsInTheField) {
  Window.reset();
  TRelayOptions options;
  options.Clients = 9;
  TRelayWindow fromCommandLine(options);
  EXPECT_EQ(fromCommandLine.ClientCountSpin->value(), 9);
  EXPECT_EQ(fromCommandLine.Assembly().ClientCount(), 9);
  LayOut(fromCommandLine);
  EXPECT_LT(fromCommandLine.ClientCountLabel->geometry().right(),
            fromCommandLine.ClientCountSpin->x());
  EXPECT_LE(fromCommandLine.ServerGroup->geometry().bottom(), fromCommandLine.height());

  Window = std::make_unique<TRelayWindow>();
  Window->LocalPortEdit->setText(QString::number(Port));
  Window->RelayModeCheck->setChecked(false);  // the information page: nothing is fetched
  for (const int clients : {3, 64, 1}) {
    SCOPED_TRACE(clients);
    Window->ClientCountSpin->setValue(clients);
    Start();
    ASSERT_TRUE(Window->LampOn());
    EXPECT_EQ(Window->Assembly().ClientsMade(), clients);
    EXPECT_EQ(Window->Assembly().Clients().Count(), clients);
    EXPECT_FALSE(Window->ClientCountSpin->isEnabled());
    Window->ServerSwitch->setChecked(false);
  }
  // The field holds only numbers from 1 to 64.
  Window->ClientCountSpin->setValue(0);
  EXPECT_EQ(Window->ClientCountSpin->value(), 1);
  Window->ClientCountSpin->setValue(65);
  EXPECT_EQ(Window->ClientCountSpin->value(), 64);
  EXPECT_EQ(Window->Assembly().ClientCount(), 64);
}

TEST_F(RelayWindowTest, EachStartListensOnThePortInTheField) {
  Window->RelayModeCheck->setChecked(false);  // the information page: nothing is fetched
  Start();
  ASSERT_EQ(Window->Assembly().ListeningPort(), Port);
  Window->ServerSwitch->setChecked(false);
  const std::int32_t other = FreeLoopbackPort();
  Window->LocalPortEdit->setText(QString::number(other));
  EXPECT_EQ(FieldColour(Window->LocalPortEdit), QColor(54, 57, 64));
  Start();
  EXPECT_TRUE(Window->LampOn());
  EXPECT_EQ(Window->Assembly().ListeningPort(), other);
  EXPECT_EQ(Utf8(Window->LocalPortEdit->text()), std::to_string(other));
  EXPECT_NE(LoopbackRequest(other, "GET / HTTP/1.0\r\n\r\n"), "connect failed");
  EXPECT_EQ(LoopbackRequest(Port, "GET / HTTP/1.0\r\n\r\n"), "connect failed");
  Window->ServerSwitch->setChecked(false);

  // A field that holds no port starts nothing: the server would not listen on what it shows.
  Window->LocalPortEdit->setText(QStringLiteral("8o"));
  TBoxCloser closer;
  Start();
  ASSERT_TRUE(closer.Box().Seen);
  EXPECT_EQ(closer.Box().Title, "Error in netHTTPServer1.Active");
  EXPECT_EQ(closer.Box().Text, "Порт веб-сервера «8o» — не число от 1 до 65535.");
  EXPECT_FALSE(Window->Assembly().IsListening());
  EXPECT_FALSE(Window->ServerSwitch->isChecked());
  EXPECT_FALSE(Window->LampOn());
}

// Takes the URLs that the window hands to the desktop, in place of the browser.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  TUrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "Open"); }
  ~TUrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
  std::vector<std::string> Opened;

 public slots:
  void Open(const QUrl& AUrl) { Opened.push_back(AUrl.toString().toStdString()); }
};

// While the server listens, the window says where (a link, with buttons that open it and copy
// it); stopped, it says so and the buttons rest.
TEST_F(RelayWindowTest, TheAddressShowsWhileListeningWithOpenAndCopy) {
  const std::string address = "http://127.0.0.1:" + std::to_string(Port) + "/";
  EXPECT_TRUE(Window->RelayAddress().isEmpty());
  EXPECT_EQ(Utf8(Window->AddressLabel->text()), "сервер остановлен");
  EXPECT_FALSE(Window->OpenAddressButton->isEnabled());
  EXPECT_FALSE(Window->CopyAddressButton->isEnabled());

  Start();
  ASSERT_TRUE(Window->LampOn());
  EXPECT_EQ(Utf8(Window->RelayAddress()), address);
  EXPECT_EQ(Utf8(Window->AddressLabel->text()), "<a href=\"" + address + "\">" + address + "</a>");
  EXPECT_EQ(Utf8(Window->ServerSwitch->accessibleDescription()), "веб-сервер слушает: " + address);
  ASSERT_TRUE(Window->OpenAddressButton->isEnabled());
  ASSERT_TRUE(Window->CopyAddressButton->isEnabled());
  {
    TUrlCatcher browser;
    QTest::mouseClick(Window->OpenAddressButton, Qt::LeftButton);
    EXPECT_EQ(browser.Opened, std::vector<std::string>{address});
  }
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(Window->CopyAddressButton, Qt::LeftButton);
  EXPECT_EQ(Utf8(QGuiApplication::clipboard()->text()), address);
  // What the link leads to is the relay.
  EXPECT_NE(LoopbackRequest(Port, "GET / HTTP/1.0\r\n\r\n"), "connect failed");

  Window->ServerSwitch->setChecked(false);
  EXPECT_TRUE(Window->RelayAddress().isEmpty());
  EXPECT_EQ(Utf8(Window->AddressLabel->text()), "сервер остановлен");
  EXPECT_FALSE(Window->OpenAddressButton->isEnabled());
  EXPECT_FALSE(Window->CopyAddressButton->isEnabled());
}

// A field that holds a value the relay cannot use keeps the server from starting: the box
// names the field and what is wrong with it, and the field turns red.
TEST_F(RelayWindowTest, AFieldWithABadValueBlocksTheStartAndIsNamed) {
  const std::string missing = "/nonexistent-" + std::to_string(Port) + "/ca.pem";
  struct Case {
    const char* name;
    QLineEdit* field;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"the target host with a port", Window->TargetHostEdit, "site.test:24080",
       "Хост цели «site.test:24080» — не хост, http://хост или https://хост: порт пишется в поле "
       "порта цели, не в поле хоста."},
      {"an empty target host", Window->TargetHostEdit, "https://", "Хост цели пуст."},
      {"a target port out of range", Window->TargetPortEdit, "65536",
       "Порт цели «65536» — не число от 1 до 65535."},
      {"no target port", Window->TargetPortEdit, "", "Порт цели «» — не число от 1 до 65535."},
      {"a local port of 0", Window->LocalPortEdit, "0",
       "Порт веб-сервера «0» — не число от 1 до 65535."},
      {"a missing file of authorities", Window->CAFileEdit, missing,
       "Файла центров сертификации «" + missing + "» нет."},
      {"a directory for the file of authorities", Window->CAFileEdit, "/",
       "Файл центров сертификации «/» нельзя прочитать."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const QString before = tc.field->text();
    tc.field->setText(QString::fromStdString(tc.text));
    TBoxCloser closer;
    Start();
    ASSERT_TRUE(closer.Box().Seen);
    EXPECT_TRUE(closer.Box().Critical);
    EXPECT_EQ(closer.Box().Text, tc.message);
    EXPECT_FALSE(Window->Assembly().IsListening());
    EXPECT_FALSE(Window->ServerSwitch->isChecked());
    EXPECT_FALSE(Window->LampOn());
    EXPECT_EQ(FieldColour(tc.field), QColor(255, 0, 0));
    tc.field->setText(before);
  }
  // With every field back to a good value the server starts, the file of authorities
  // included when there is one.
  TTempDir folder;
  const std::string authorities = folder.WriteFile("ca.pem", "not read before a https fetch\n");
  Window->CAFileEdit->setText(QString::fromStdString(authorities));
  EXPECT_EQ(FieldColour(Window->CAFileEdit), QColor(54, 57, 64));
  Start();
  EXPECT_TRUE(Window->LampOn());
  EXPECT_EQ(Window->Assembly().CAFile, authorities);
  // The file is the running server's: locked until it stops.
  EXPECT_FALSE(Window->CAFileEdit->isEnabled());
  EXPECT_FALSE(Window->CAFileButton->isEnabled());
  Window->ServerSwitch->setChecked(false);
  EXPECT_TRUE(Window->CAFileEdit->isEnabled());
}

TEST_F(RelayWindowTest, EmptyProxyPortWithoutProxyStartsAndLeavesTheSocksControlsOpen) {
  Window->SocksPortEdit->clear();
  Start();
  EXPECT_TRUE(Window->LampOn());
  EXPECT_TRUE(Window->Assembly().IsListening());
  EXPECT_EQ(FieldColour(Window->SocksPortEdit), QColor(255, 0, 0));
  for (QWidget* control : SocksControls()) {
    EXPECT_TRUE(control->isEnabled());
  }
}

TEST_F(RelayWindowTest, ChosenProxyWithSettingsThatCannotApplyNeverStarts) {
  struct Case {
    const char* name;
    int item;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"empty port", 3, "127.0.0.1", ""},
      {"port 0", 1, "127.0.0.1", "0"},
      {"port that would wrap", 2, "127.0.0.1", "99999"},
      {"empty host", 3, "", "1080"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Window = std::make_unique<TRelayWindow>();
    Window->LocalPortEdit->setText(QString::number(Port));
    Window->SocksVersionCombo->setCurrentIndex(tc.item);
    Window->SocksHostEdit->setText(QString::fromUtf8(tc.host));
    Window->SocksPortEdit->setText(QString::fromUtf8(tc.port));
    TBoxCloser closer([this](TSeenBox& ABox) {
      ABox.LampOnAtShow = Window->LampOn();
      ABox.SwitchCheckedAtShow = Window->ServerSwitch->isChecked();
    });
    Start();
    ASSERT_TRUE(closer.Box().Seen);
    EXPECT_EQ(closer.Box().Title, "Error in netHTTPServer1.Active");
    EXPECT_TRUE(closer.Box().Critical);
    EXPECT_FALSE(closer.Box().Text.empty());
    EXPECT_FALSE(closer.Box().LampOnAtShow);
    EXPECT_FALSE(closer.Box().SwitchCheckedAtShow);
    EXPECT_FALSE(Window->Assembly().IsListening());
    EXPECT_FALSE(Window->ServerSwitch->isChecked());
    EXPECT_FALSE(Window->LampOn());
    EXPECT_EQ(FieldColour(Window->SocksPortEdit), QColor(255, 0, 0));
    for (QWidget* control : SocksControls()) {
      EXPECT_TRUE(control->isEnabled());
    }
  }
}

TEST_F(RelayWindowTest, StartFailureShowsTheSystemTextAfterTheLampIsRed) {
  // Another socket holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  TBoxCloser closer([this](TSeenBox& ABox) {
    ABox.LampOnAtShow = Window->LampOn();
    ABox.SwitchCheckedAtShow = Window->ServerSwitch->isChecked();
  });
  errno = ENOENT;  // an unrelated last error must not reach the box
  Start();
  ::close(holder);
  ASSERT_TRUE(closer.Box().Seen);
  EXPECT_EQ(closer.Box().Title, "Error in netHTTPServer1.Active");
  // The failure's own sentence, which carries the system's text for its own error.
  EXPECT_EQ(closer.Box().Text, StartFailureText(EADDRINUSE, Port));
  EXPECT_NE(closer.Box().Text.find(SysErrorMessage(EADDRINUSE)), std::string::npos);
  EXPECT_TRUE(closer.Box().Critical);
  EXPECT_FALSE(closer.Box().LampOnAtShow);
  EXPECT_FALSE(closer.Box().SwitchCheckedAtShow);
  EXPECT_FALSE(Window->Assembly().IsListening());
  EXPECT_EQ(Window->StatusLamp->text(), QStringLiteral("OFF"));
  // A start that failed commits nothing: every setting can still be changed.
  for (QWidget* control : SocksControls()) {
    EXPECT_TRUE(control->isEnabled());
  }
  EXPECT_TRUE(Window->LocalPortEdit->isEnabled());
}

TEST_F(RelayWindowTest, RelaysThroughTheWindowsSettingsToALoopbackTarget) {
  TLoopbackPeer target([](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
        "Server: scripted\r\n\r\nhello");
  });
  Window->TargetHostEdit->setText(QStringLiteral("127.0.0.1"));
  Window->TargetPortEdit->setText(QString::number(target.Port()));
  Window->UserAgentEdit->setText(QStringLiteral("Window-Agent/2"));
  Start();
  ASSERT_TRUE(Window->LampOn());

  const std::string page = RequestWhilePumping(
      "GET /page.html HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Server: scripted\r\n"), std::string::npos) << page;
  EXPECT_EQ(page.substr(page.size() - 5), "hello");
  const std::string request = target.Received();
  EXPECT_EQ(request.rfind("GET /page.html HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("User-Agent: Window-Agent/2\r\n"), std::string::npos) << request;

  // Information mode follows the check box at the next request.
  Window->RelayModeCheck->setChecked(false);
  const std::string infoPage = RequestWhilePumping(
      "GET /x HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  EXPECT_NE(infoPage.find("UserAgent: Window-Agent/2<br>"), std::string::npos) << infoPage;
  EXPECT_NE(infoPage.find("RawHTTPCommand: \"<code>GET /x HTTP/1.1</code>"), std::string::npos);
}

TEST_F(RelayWindowTest, TheConfinementBoxSetsWhatTheHandlerReads) {
  EXPECT_TRUE(Window->ConfineLinksCheck->isChecked());
  Window->ConfineLinksCheck->setChecked(false);
  EXPECT_FALSE(Window->LinksConfined());
  Window->ConfineLinksCheck->setChecked(true);
  EXPECT_TRUE(Window->LinksConfined());

  // --no-confine and --allow-host reach the window's relay.
  Window.reset();
  TRelayOptions options;
  options.LinksConfined = false;
  options.AllowedHosts = {"relay.home.arpa"};
  TRelayWindow fromCommandLine(options);
  EXPECT_FALSE(fromCommandLine.ConfineLinksCheck->isChecked());
  EXPECT_FALSE(fromCommandLine.LinksConfined());
  EXPECT_EQ(fromCommandLine.Assembly().AllowedHosts, options.AllowedHosts);
}

// The log shows each request in the order they started, with its fields once its reply is
// done: a relayed page, a failed fetch, a held page and a busy relay; the new identity button
// adds its own row.
TEST_F(RelayWindowTest, TheLogShowsEachRequestAndTheNewIdentity) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TScriptedTarget target(
      [released](const std::string& AHead, int) {
        const std::string path = AHead.substr(4, AHead.find(' ', 4) - 4);
        if (path == "/hold") {
          released.wait_for(std::chrono::seconds(10));
        }
        if (path == "/gone") {
          return TTargetReply{"", true};
        }
        return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
      },
      /*AConcurrent=*/true);
  Window->TargetHostEdit->setText(QStringLiteral("127.0.0.1"));
  Window->TargetPortEdit->setText(QString::number(target.Port()));
  Window->ClientCountSpin->setValue(1);
  Start();
  ASSERT_TRUE(Window->LampOn());

  RequestWhilePumping("GET /page.html?token=secret HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(Port) + "\r\n\r\n");
  RequestWhilePumping("GET /gone HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  auto hold = std::async(std::launch::async, [this] {
    return LoopbackRequest(
        Port, "GET /hold HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  });
  // (The client may ask again for /gone on a new connection, so the count says nothing.)
  ASSERT_TRUE(PumpUntil([&] {
    const auto requests = target.Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& AHead) { return AHead.rfind("GET /hold ", 0) == 0; });
  }));
  const std::string busy = RequestWhilePumping(
      "GET /busy HTTP/1.1\r\nHost: localhost:" + std::to_string(Port) + "\r\n\r\n");
  EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
  release.set_value();
  const auto noneUnderWay = [this] {
    for (int row = 0; row < Window->RequestLogTable->rowCount(); ++row) {
      const QTableWidgetItem* mode = Window->RequestLogTable->item(row, TRelayWindow::lcMode);
      if (mode == nullptr || Utf8(mode->text()) == "выполняется") {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(
      PumpUntil([&] { return Window->RequestLogTable->rowCount() == 4 && noneUnderWay(); }));
  QTest::mouseClick(Window->NewIdentityButton, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return Window->RequestLogTable->rowCount() == 5; }));
  EXPECT_EQ(hold.get().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  const auto cell = [this](int ARow, int AColumn) {
    const QTableWidgetItem* item = Window->RequestLogTable->item(ARow, AColumn);
    return item != nullptr ? Utf8(item->text()) : std::string("(none)");
  };
  struct Want {
    const char* path;
    const char* mode;
    const char* status;  // nullptr: not checked
    const char* bytes;   // nullptr: not checked
    bool reason;
  };
  const Want wants[] = {
      {"/page.html", "ретрансляция", "200", "5", false},
      {"/gone", "ретрансляция", nullptr, nullptr, true},
      {"/hold", "ретрансляция", "200", "5", false},
      {"/busy", "отказ", "503", nullptr, true},
      {"", "новая личность", "", "", true},
  };
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    const Want& want = wants[row];
    EXPECT_EQ(cell(row, TRelayWindow::lcPath), want.path);
    EXPECT_EQ(cell(row, TRelayWindow::lcMode), want.mode);
    EXPECT_EQ(cell(row, TRelayWindow::lcAddress), *want.path != '\0' ? "127.0.0.1" : "");
    EXPECT_EQ(cell(row, TRelayWindow::lcMethod), *want.path != '\0' ? "GET" : "");
    if (want.status != nullptr) {
      EXPECT_EQ(cell(row, TRelayWindow::lcStatus), want.status);
    }
    if (want.bytes != nullptr) {
      EXPECT_EQ(cell(row, TRelayWindow::lcBytes), want.bytes);
    }
    EXPECT_EQ(cell(row, TRelayWindow::lcReason).empty(), !want.reason)
        << cell(row, TRelayWindow::lcReason);
    EXPECT_EQ(cell(row, TRelayWindow::lcTime).size(), 8u) << cell(row, TRelayWindow::lcTime);
  }
  EXPECT_GE(std::stoi(cell(3, TRelayWindow::lcDuration)), 1000) << "the busy page after the wait";
}

TEST_F(RelayWindowTest, AStopThatFailsStaysVisibleAndCanBeRetried) {
  // A request whose handler will not end before the server's (shortened) wait is over.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  TNetHTTPServer& server = Window->Assembly().Server();
  server.TerminateWaitTime = 300;
  server.OnCommandGet = [&](TNetPeerThread*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
  };
  Start();
  ASSERT_TRUE(Window->LampOn());
  auto reply = std::async(std::launch::async, [this] {
    return LoopbackRequest(
        Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\n\r\n");
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
  }

  TBoxCloser closer([this](TSeenBox& ABox) {
    ABox.LampOnAtShow = Window->LampOn();
    ABox.SwitchCheckedAtShow = Window->ServerSwitch->isChecked();
  });
  Window->ServerSwitch->setChecked(false);
  ASSERT_TRUE(closer.Box().Seen);
  EXPECT_EQ(closer.Box().Title, "Error in netHTTPServer1.Active");
  EXPECT_EQ(closer.Box().Text, "Terminate Thread Timeout");
  EXPECT_FALSE(closer.Box().LampOnAtShow);  // the listener is gone
  EXPECT_TRUE(closer.Box().SwitchCheckedAtShow);
  EXPECT_TRUE(Window->ServerSwitch->isChecked());
  EXPECT_FALSE(Window->LampOn());
  EXPECT_FALSE(Window->Assembly().IsListening());

  {
    std::scoped_lock guard(lock);
    release = true;
  }
  changed.notify_all();
  reply.wait();
  // Unticking again finishes the stop.
  TBoxCloser none({}, 200);
  Window->ServerSwitch->setChecked(false);
  EXPECT_FALSE(none.Box().Seen);
  EXPECT_FALSE(Window->Assembly().Server().Active());
  EXPECT_FALSE(Window->ServerSwitch->isChecked());
  EXPECT_FALSE(Window->LampOn());
}

// Unticking the switch while one relay is inside the one client and another waits for it: the
// waiting one is let in only when the first has left the client (the stop interrupts it),
// never while it is still inside. The waiter here is a thread that takes a client of the pool
// as a relay does; what it sees inside the client at that moment is what a relay would share.
TEST_F(RelayWindowTest, StoppingLetsAWaitingRelayInOnlyAfterTheOneInsideHasLeft) {
  TLoopbackPeer target(
      [](TLoopbackPeer::TSession& ASession) {
        ASession.ReceiveUntil("\r\n\r\n");
        ASession.WaitForClose();  // answers late: not before the stop drops the connection
      },
      10000);
  Window->TargetHostEdit->setText(QStringLiteral("127.0.0.1"));
  Window->TargetPortEdit->setText(QString::number(target.Port()));
  Window->ClientCountSpin->setValue(1);
  Start();
  ASSERT_TRUE(Window->LampOn());
  ASSERT_EQ(Window->Assembly().ClientsMade(), 1);
  TRelayHTTPClient& client = Window->Assembly().RelayClient();

  auto first = std::async(std::launch::async, [this] {
    return LoopbackRequest(
        Port, "GET /first HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\n\r\n");
  });
  for (int i = 0; i < 500 && client.FetchesInProgress() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(client.FetchesInProgress(), 1);

  std::atomic<bool> waiting{false};
  bool taken = false;
  int insideWhenTaken = -1;
  std::thread second([&] {
    waiting = true;
    TRelayClientLease lease = Window->Assembly().Clients().Take(std::chrono::seconds(5));
    taken = static_cast<bool>(lease);
    insideWhenTaken = client.FetchesInProgress();
  });
  while (!waiting) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait
  Window->ServerSwitch->setChecked(false);
  second.join();
  first.wait();

  EXPECT_FALSE(Window->Assembly().IsListening());
  EXPECT_TRUE(taken);
  EXPECT_EQ(insideWhenTaken, 0) << "the waiting relay was let in while the first was inside";
  EXPECT_TRUE(Window->Assembly().Clients().AllFree());  // free again once the stop has finished
}

TEST_F(RelayWindowTest, ShowErrorFromAPeerThreadWaitsForTheBox) {
  std::atomic<bool> returned{false};
  bool waitedWhileShown = false;
  // The box runs its own event loop on the window thread; the closer looks at it from there.
  TBoxCloser closer([&](TSeenBox&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waitedWhileShown = !returned.load();
  });
  TRelayWindow* window = Window.get();
  std::thread peer([&] {
    window->ShowError(ECONNREFUSED, "Error in NetHTTPServer1CommandGet");
    returned.store(true);
  });
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
  peer.join();
  ASSERT_TRUE(closer.Box().Seen);
  EXPECT_EQ(closer.Box().Title, "Error in NetHTTPServer1CommandGet");
  EXPECT_EQ(closer.Box().Text, SysErrorMessage(ECONNREFUSED));
  EXPECT_TRUE(closer.Box().Critical);
  EXPECT_EQ(closer.Box().Parent, window);
  EXPECT_TRUE(waitedWhileShown);

  // A socket layer's number reads as the system's text too, not as an unknown error.
  TBoxCloser socketError;
  Window->ShowError(WSAEACCES, "Error in NetHTTPServer1CommandGet");
  ASSERT_TRUE(socketError.Box().Seen);
  EXPECT_EQ(socketError.Box().Text, "Permission denied");
}

TEST_F(RelayWindowTest, ClosingTheWindowReleasesAPeerThatWaitsForABox) {
  Start();
  std::atomic<bool> returned{false};
  // The box is asked for while the window thread is busy, then the window goes away
  // before it could show it.
  TRelayWindow* window = Window.get();
  std::thread peer([&] {
    window->ShowError(ECONNRESET, "Error in NetHTTPServer1CommandGet");
    returned.store(true);
  });
  WaitForWaiter(*window);
  Window.reset();
  peer.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(RelayWindowTest, StoppingReleasesAPeerThatWaitsForABox) {
  Start();
  std::atomic<bool> returned{false};
  TRelayWindow* window = Window.get();
  std::thread peer([&] {
    window->ShowError(ECONNRESET, "Error in NetHTTPServer1CommandGet");
    returned.store(true);
  });
  WaitForWaiter(*window);
  Window->ServerSwitch->setChecked(false);  // on the window thread, before the box could show
  peer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(Window->LampOn());
  // The box still shows afterwards, without anyone waiting for it.
  TBoxCloser closer;
  EXPECT_TRUE(PumpUntil([&] { return closer.Box().Seen; }));
}

TEST_F(RelayWindowTest, AboutBoxOnPictureClick) {
  TBoxCloser closer;
  QTest::mouseClick(Window->AboutPicture, Qt::LeftButton);
  ASSERT_TRUE(closer.Box().Seen);
  EXPECT_EQ(closer.Box().Title, "О программе");
  EXPECT_EQ(closer.Box().Text, kCreditText);
  EXPECT_FALSE(closer.Box().Critical);
}

TEST_F(RelayWindowTest, AntiFreezeProcessesEventsWhileTheWindowThreadWaitsOnTheNetwork) {
  TLoopbackPeer silent([](TLoopbackPeer::TSession& ASession) { ASession.WaitForClose(); }, 5000);
  TNetTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(silent.Port());
  client.ReadTimeout = 700;
  bool fired = false;
  QTimer timer;  // stops with the test
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&] { fired = true; });
  timer.start(50);
  client.OpenConnection();
  try {
    client.ReadLine();
    ADD_FAILURE() << "the silent peer sent a line";
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(fired);  // the timer's event was handled inside the read
}

TEST_F(RelayWindowTest, ClosingInAnyStateDoesNotFail) {
  Start();
  ASSERT_TRUE(Window->LampOn());
  Window->close();
  Window.reset();  // stops the running server
  Window = std::make_unique<TRelayWindow>();
  Window->close();
}

}  // namespace

#include "RelayWindowTest.moc"

// The private browser from the window: a stand-in on PATH records each start. It opens only
// while the server listens, with the relay as its proxy and its address; a new identity starts
// it again in a fresh folder; the server's stop ends it and removes its folder.
TEST_F(RelayWindowTest, ThePrivateBrowserOpensOnTheRelayAndGoesWithTheIdentityAndTheServer) {
  TTempDir dir;
  const std::string record = dir.Path() + "/record";
  const std::string standIn =
      dir.WriteFile("bin/chromium", "#!/bin/sh\necho \"$HOME $*\" >> \"" + record +
                                        "\"\necho $$ > \"" + record + ".pid\"\nexec sleep 60\n");
  ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.Path() + "/bin:" + path).c_str(), 1);
  const auto lines = [&record] {
    std::vector<std::string> found;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      found.push_back(line);
    }
    return found;
  };

  EXPECT_FALSE(Window->PrivateBrowserButton->isEnabled());
  Start();
  ASSERT_TRUE(Window->PrivateBrowserButton->isEnabled());
  Window->PrivateBrowserButton->click();
  EXPECT_TRUE(PumpUntil([&] { return lines().size() == 1; }));
  const std::string address = "127.0.0.1:" + std::to_string(Port);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(" --proxy-server=http://" + address + " "), std::string::npos);
  EXPECT_EQ(lines()[0].substr(lines()[0].rfind(' ') + 1), "http://" + address + "/");
  const std::string firstHome = lines()[0].substr(0, lines()[0].find(' '));

  Window->NewIdentityButton->click();
  EXPECT_TRUE(PumpUntil([&] { return lines().size() == 2; }));
  ASSERT_EQ(lines().size(), 2u);
  const std::string secondHome = lines()[1].substr(0, lines()[1].find(' '));
  EXPECT_NE(secondHome, firstHome);
  EXPECT_NE(::access(firstHome.c_str(), F_OK), 0);

  // The user closes the browser: its folder goes within a second or two.
  std::ifstream pidFile(record + ".pid");
  pid_t browserPid = 0;
  pidFile >> browserPid;
  ASSERT_GT(browserPid, 0);
  ::kill(browserPid, SIGTERM);
  EXPECT_TRUE(PumpUntil([&] { return ::access(secondHome.c_str(), F_OK) != 0; }, 5000))
      << "the folder outlived the browser";

  Window->PrivateBrowserButton->click();
  EXPECT_TRUE(PumpUntil([&] { return lines().size() == 3; }));
  ASSERT_EQ(lines().size(), 3u);
  const std::string thirdHome = lines()[2].substr(0, lines()[2].find(' '));
  Window->ServerSwitch->setChecked(false);
  EXPECT_NE(::access(thirdHome.c_str(), F_OK), 0) << "the folder outlived the server";
  EXPECT_FALSE(Window->PrivateBrowserButton->isEnabled());
  ::setenv("PATH", path.c_str(), 1);
}
