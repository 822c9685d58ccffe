#pragma once

class QCoreApplication;

// The language the window speaks. Its own texts are Traditional Chinese; what Qt draws by itself
// (the folder dialog's labels, standard buttons, context menus of text fields) follows the same
// language through Qt's translations.
enum class Language { TraditionalChinese };

// The language the program shows.
Language shownLanguage();

// UI thread, once the application exists and before any window: makes Qt's own texts and number
// forms those of `language` (Qt's translations of qtbase, from Qt's translations folder, which
// Debian's qt6-translations-l10n installs). False when the translations cannot be loaded; Qt's
// English texts then stay.
bool applyLanguage(QCoreApplication& app, Language language);
