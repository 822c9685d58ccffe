#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The language of the texts the program shows, and the one lookup every shown text of the core
// goes through (the window's own texts go through Qt's tr(), with the same languages).
//
// Source texts are the Traditional Chinese ones, written in the code as they are shown:
//     setDetailText(localized(L"下載完成"));
//     localized(L"目前進度: %1 M / %2 M", {wideFixedText(done, 2), wideFixedText(total, 2)});
// Their English forms are in translations/voxane_core_en.ts (Qt Linguist's format), compiled into
// the program; a source text that has none is shown as it is. Adding a text is one line there
// (CONTRIBUTING); a test fails while a localized() text of src/ has no translation.

enum class TextLanguage { TraditionalChinese, English };

// Any thread; the front-end sets it at its start, the window again when the player chooses another
// language (texts already shown keep theirs until their next update).
void setTextLanguage(TextLanguage language);
TextLanguage textLanguage();

// source in the language in force. With arguments, %1 to %9 in the chosen form are replaced by
// them (a %-sign not followed by the number of an argument stays as it is).
std::wstring localized(const wchar_t* source);
std::wstring localized(const wchar_t* source, std::initializer_list<std::wstring_view> arguments);

// The English form of source, empty when the catalogue has none.
std::wstring_view englishText(std::wstring_view source);

// The language the environment asks for, as gettext reads it: the locale of messages is the first
// set of LC_ALL, LC_MESSAGES and LANG; a "C" or "POSIX" one (or none) asks for nothing and gives
// the source texts, Traditional Chinese. Otherwise LANGUAGE, a colon-separated list, names the
// languages in order of preference, and the first that is Chinese or English decides; then the
// locale does: Chinese (zh, any region or script) for Chinese, every other language for English.
// The getter returns a variable's value or null, so tests need not change the process's own.
using EnvironmentReader = const char* (*)(const char* name);
TextLanguage languageFromEnvironment(EnvironmentReader read);
TextLanguage languageFromEnvironment();

// The names of --lang and of the preferences file: "zh_TW" (also "zh-TW", "zh") and "en". False
// for any other name.
bool parseLanguageName(std::string_view name, TextLanguage& language);
std::string languageName(TextLanguage language);
