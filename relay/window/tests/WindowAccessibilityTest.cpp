#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <map>
#include <set>

#include "relay/window/RelayWindow.h"
#include "relay/window/WindowLanguage.h"
#include "relay/window/tests/WindowTestSupport.h"

namespace {

std::string Utf8(const QString& AText) {
  return AText.toUtf8().toStdString();
}

// What a screen reader says for AWidget.
QString SpokenName(QWidget* AWidget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(AWidget);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// The letter that "&" marks in ACaption, lower case; none for a caption without one.
std::optional<QChar> Mnemonic(const QString& ACaption) {
  for (qsizetype i = 0; i + 1 < ACaption.size(); ++i) {
    if (ACaption[i] == u'&') {
      if (ACaption[i + 1] != u'&') {
        return ACaption[i + 1].toLower();
      }
      ++i;
    }
  }
  return std::nullopt;
}

class WindowAccessibilityTest : public ::testing::TestWithParam<TWindowLanguage> {
 protected:
  void SetUp() override { ASSERT_TRUE(InstallWindowLanguage(GetParam())); }
  void TearDown() override { InstallWindowLanguage(TWindowLanguage::wlRussian); }
};

// Every control is named after its own caption (a field after its label, a box or button
// after its text), never after the group it stands in, and no two share a name.
TEST_P(WindowAccessibilityTest, EveryControlIsNamedAfterItsOwnCaption) {
  TRelayWindow window;
  const std::pair<QLabel*, QWidget*> labelled[] = {
      {window.SocksVersionLabel, window.SocksVersionCombo},
      {window.SocksHostLabel, window.SocksHostEdit},
      {window.SocksPortLabel, window.SocksPortEdit},
      {window.SocksUserLabel, window.SocksUserEdit},
      {window.SocksPasswordLabel, window.SocksPasswordEdit},
      {window.UserAgentLabel, window.UserAgentCombo},
      {window.CAFileLabel, window.CAFileEdit},
      {window.ClientCountLabel, window.ClientCountSpin},
  };
  for (const auto& [label, field] : labelled) {
    SCOPED_TRACE(Utf8(field->objectName()));
    EXPECT_EQ(label->buddy(), field);
    QString caption = label->text().remove(u'&').trimmed();
    caption.chop(1);  // the colon
    // A screen reader of this desktop says a drop-down list's choice as its name, and the
    // list's own name beside it.
    const bool list = qobject_cast<QComboBox*>(field) != nullptr;
    EXPECT_EQ(list ? field->accessibleName() : SpokenName(field), caption);
  }
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           window.SocksAuthCheck, window.RelayModeCheck, window.ServerSwitch,
           window.ConfineLinksCheck, window.NewIdentityButton, window.CAFileButton,
           window.OpenAddressButton, window.CopyAddressButton, window.SettingsFileButton}) {
    SCOPED_TRACE(Utf8(button->objectName()));
    QString caption = button->text().remove(u'&').trimmed();
    if (caption.endsWith(u':')) {
      caption.chop(1);
    }
    EXPECT_EQ(SpokenName(button), caption);
  }
  const std::set<QString> groups = {SpokenName(window.SocksGroup), SpokenName(window.ServerGroup),
                                    SpokenName(window.RequestLogGroup)};
  std::map<QString, std::string> names;
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (control->objectName().isEmpty() ||
        control->objectName().startsWith(QStringLiteral("qt_")) ||
        qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QMenu*>(control) != nullptr ||
        qobject_cast<QGroupBox*>(control) != nullptr || qobject_cast<QLabel*>(control) != nullptr ||
        control == window.SocksColumnLine) {
      continue;  // the toolkit's own parts, the lists and the menu (named by their choices), the
                 // groups and the captions
    }
    SCOPED_TRACE(Utf8(control->objectName()));
    const QString name = SpokenName(control);
    EXPECT_FALSE(name.trimmed().isEmpty());
    EXPECT_EQ(groups.count(name.trimmed()), 0u) << Utf8(name);
    const auto [at, added] = names.emplace(name, Utf8(control->objectName()));
    EXPECT_TRUE(added) << Utf8(name) << " is also " << at->second << "'s";
  }
  // The fields whose caption is a check box's have names of their own.
  for (QWidget* field :
       {static_cast<QWidget*>(window.TargetHostEdit), static_cast<QWidget*>(window.TargetPortEdit),
        static_cast<QWidget*>(window.LocalPortEdit)}) {
    EXPECT_TRUE(names.count(SpokenName(field)) == 1) << Utf8(field->objectName());
  }
}

// Alt and a marked letter reach one control each: no two captions mark the same letter, and
// every field with a label and every box and button has one.
TEST_P(WindowAccessibilityTest, EveryCaptionHasAMnemonicOfItsOwn) {
  TRelayWindow window;
  std::map<QChar, std::string> taken;
  for (QWidget* control : window.findChildren<QWidget*>()) {
    QString caption;
    if (auto* label = qobject_cast<QLabel*>(control); label != nullptr && label->buddy()) {
      caption = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(control);
               button != nullptr && !button->objectName().isEmpty()) {
      caption = button->text();
    } else {
      continue;
    }
    SCOPED_TRACE(Utf8(control->objectName()));
    const std::optional<QChar> letter = Mnemonic(caption);
    ASSERT_TRUE(letter) << Utf8(caption);
    const auto [at, added] = taken.emplace(*letter, Utf8(control->objectName()));
    EXPECT_TRUE(added) << Utf8(caption) << " marks the letter of " << at->second;
  }
  EXPECT_GE(taken.size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowAccessibilityTest,
                         ::testing::Values(TWindowLanguage::wlRussian, TWindowLanguage::wlEnglish),
                         [](const ::testing::TestParamInfo<TWindowLanguage>& AInfo) {
                           return AInfo.param == TWindowLanguage::wlRussian ? "Russian" : "English";
                         });

TEST(WindowKeyboard, F1OpensTheAboutBoxAndAltWithALetterReachesItsField) {
#if defined(OSTREL_SANITIZE_THREAD)
  // Keys reach a window that is shown, and painting it hands image work to the toolkit's own
  // threads, which ThreadSanitizer cannot follow (see the screenshot test).
  GTEST_SKIP() << "the toolkit's own image threads are invisible to ThreadSanitizer";
#endif
  TRelayWindow window;
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  {
    TBoxCloser closer;
    QTest::keyClick(&window, Qt::Key_F1);
    ASSERT_TRUE(PumpUntil([&] { return closer.Box().Seen; }));
    EXPECT_EQ(closer.Box().Title, "О программе");
    EXPECT_EQ(closer.Box().Text, kCreditText);
    EXPECT_EQ(closer.Box().Parent, &window);
  }
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.SocksVersionCombo->setFocus();
  // "по&рт прокси:" marks р: Alt+р takes the focus to the proxy port's field.
  QTest::sendKeyEvent(QTest::Click, &window, static_cast<Qt::Key>(QChar(u'р').toUpper().unicode()),
                      QString(QChar(u'р')), Qt::AltModifier);
  EXPECT_EQ(window.focusWidget(), window.SocksPortEdit);
}

// The window fits a 1024 x 768 screen: it gets no larger than that, its controls all show
// whole at that size, and it opens within the screen's free room.
TEST(WindowSize, UsableAt1024By768) {
  TRelayWindow window;
  EXPECT_LE(window.minimumSizeHint().width(), 1024);
  EXPECT_LE(window.minimumSizeHint().height(), 768);
  window.resize(1024, 768);
  LayOut(window);
  EXPECT_EQ(window.size(), QSize(1024, 768));
  const QRect inside(QPoint(0, 0), window.size());
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (control->objectName().isEmpty() || !control->isVisibleTo(&window)) {
      continue;
    }
    SCOPED_TRACE(Utf8(control->objectName()));
    const QRect place(control->mapTo(&window, QPoint(0, 0)), control->size());
    EXPECT_TRUE(inside.contains(place));
    EXPECT_GE(control->width(), control->minimumSizeHint().width());
  }
#if !defined(OSTREL_SANITIZE_THREAD)  // shown, it is painted: see the keyboard's test
  // A screen smaller than the opening size (the offscreen screen is narrower than it): the
  // window opens no larger than the screen's free room, or than what its controls need.
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  window.resize(TRelayWindow::kOpeningSize);
  window.show();
  const QSize least = window.minimumSizeHint();
  EXPECT_LE(window.width(), std::max(room.width(), least.width()));
  EXPECT_LE(window.height(), std::max(room.height(), least.height()));
  if (room.width() < TRelayWindow::kOpeningSize.width()) {
    EXPECT_LT(window.width(), TRelayWindow::kOpeningSize.width());
  }
#endif
}

}  // namespace
