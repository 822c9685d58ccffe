#pragma once

#include <optional>
#include <string>

#include "common/Texts.h"

class QCoreApplication;

// The language the window speaks: the core's texts (common/Texts.h), the window's own (Qt's tr(),
// translations/voxane_en.ts built into the program) and what Qt draws by itself (the folder
// dialog's labels, standard buttons, context menus of text fields) through Qt's translations of
// qtbase, from Qt's translations folder, which Debian's qt6-translations-l10n installs.

// UI thread, once the application exists and again when the player chooses another language:
// makes every text and Qt's number forms those of `language`, replacing the translators of an
// earlier call (open widgets receive QEvent::LanguageChange). False when a translation could not
// be loaded; the texts it covers then stay in their source language (Qt's own: English).
bool applyLanguage(QCoreApplication& app, TextLanguage language);

// The --lang option of argv (--lang NAME or --lang=NAME): true with nothing set when it is absent,
// false with error set when its name is not one of parseLanguageName's.
bool languageOption(int argc, char** argv, std::optional<TextLanguage>& language, std::string& error);
