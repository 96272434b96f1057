#include "relay/window/WindowLanguage.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace {

// Where the package installs the translations, beside the program's bin directory; the
// build carries the same files inside the program, under kEmbeddedTranslations.
constexpr const char* kInstalledTranslations = "/../share/ostrel/translations";
constexpr const char* kEmbeddedTranslations = ":/i18n";

TWindowLanguage GLanguage = TWindowLanguage::wlRussian;
// The translators installed on the application; the application holds them only by pointer.
std::unique_ptr<QTranslator> GWindowTranslator;
std::unique_ptr<QTranslator> GToolkitTranslator;

bool IsNoLanguage(std::string_view ALocale) {
  return ALocale.empty() || ALocale == "C" || ALocale == "POSIX" || ALocale.starts_with("C.");
}

TWindowLanguage LanguageOfLocale(std::string_view ALocale) {
  if (IsNoLanguage(ALocale)) {
    return TWindowLanguage::wlRussian;
  }
  // ru, ru_RU, ru_RU.UTF-8, ru@...: the language is what comes before "_", "." or "@".
  const std::string_view language = ALocale.substr(0, ALocale.find_first_of("_.@"));
  return language == "ru" ? TWindowLanguage::wlRussian : TWindowLanguage::wlEnglish;
}

void Remove(std::unique_ptr<QTranslator>& ATranslator) {
  if (ATranslator) {
    QCoreApplication::removeTranslator(ATranslator.get());
    ATranslator.reset();
  }
}

}  // namespace

std::optional<TWindowLanguage> ReadWindowLanguage(std::string_view AName) {
  if (AName == "ru") {
    return TWindowLanguage::wlRussian;
  }
  if (AName == "en") {
    return TWindowLanguage::wlEnglish;
  }
  return std::nullopt;
}

TWindowLanguage ChooseWindowLanguage(const std::optional<TWindowLanguage>& AChosen,
                                     const std::function<const char*(const char*)>& AVariable) {
  if (AChosen) {
    return *AChosen;
  }
  const auto value = [&AVariable](const char* AName) -> std::string_view {
    const char* text = AVariable(AName);
    return text != nullptr ? std::string_view(text) : std::string_view();
  };
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = value(name);
    if (!locale.empty()) {
      break;
    }
  }
  if (IsNoLanguage(locale)) {
    return TWindowLanguage::wlRussian;
  }
  // LANGUAGE is a list of preferences, "de:ru:en"; its first entry asks for the language.
  const std::string_view preferred = value("LANGUAGE");
  const std::string_view first = preferred.substr(0, preferred.find(':'));
  return LanguageOfLocale(first.empty() ? locale : first);
}

bool InstallWindowLanguage(TWindowLanguage ALanguage) {
  Remove(GWindowTranslator);
  Remove(GToolkitTranslator);
  GLanguage = TWindowLanguage::wlRussian;
  const char* suffix = ALanguage == TWindowLanguage::wlEnglish ? "en" : "ru";
  // The toolkit's own buttons and dialogs (OK, Cancel, the file chooser), where the system
  // has their translation; their source language is English.
  if (ALanguage == TWindowLanguage::wlRussian) {
    auto toolkit = std::make_unique<QTranslator>();
    if (toolkit->load(QStringLiteral("qtbase_ru"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(toolkit.get());
      GToolkitTranslator = std::move(toolkit);
    }
    return true;
  }
  auto window = std::make_unique<QTranslator>();
  const QString name = QStringLiteral("ostrel_") + QLatin1StringView(suffix);
  const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                            QLatin1StringView(kInstalledTranslations));
  if (!window->load(name, installed) &&
      !window->load(name, QLatin1StringView(kEmbeddedTranslations))) {
    return false;
  }
  QCoreApplication::installTranslator(window.get());
  GWindowTranslator = std::move(window);
  GLanguage = ALanguage;
  return true;
}

TWindowLanguage WindowLanguage() {
  return GLanguage;
}
