#ifndef RELAY_WINDOW_WINDOWLANGUAGE_H
#define RELAY_WINDOW_WINDOWLANGUAGE_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The languages of the window. Its texts are written in Russian, and the Russian window is
// also what a desktop without a language (C, POSIX) gets; every other language gets the
// English translation.
enum class TWindowLanguage { wlRussian, wlEnglish };

// "ru" or "en" (--lang's values); none for anything else.
std::optional<TWindowLanguage> ReadWindowLanguage(std::string_view AName);

// The window's language: AChosen (--lang) when given, else the one the environment asks for,
// read through AVariable (getenv's shape: nullptr for a variable that is not set). The
// environment's language is the first non-empty of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG; LANGUAGE counts only when the locale is not C or POSIX.
TWindowLanguage ChooseWindowLanguage(const std::optional<TWindowLanguage>& AChosen,
                                     const std::function<const char*(const char*)>& AVariable);

// Puts the window's texts in ALanguage for the windows made from now on (a window that is
// open keeps its texts): installs the English translation on the application, or removes it
// for Russian; the toolkit's own dialog texts follow where the system has their translation.
// Returns false when the translation cannot be loaded (the window stays Russian). Main
// thread, with the application object made.
bool InstallWindowLanguage(TWindowLanguage ALanguage);

// The language that InstallWindowLanguage last put in force (Russian before any call).
TWindowLanguage WindowLanguage();

#endif  // RELAY_WINDOW_WINDOWLANGUAGE_H
