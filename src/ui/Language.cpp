#include "ui/Language.h"

#include <optional>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// The translators in force, owned by the application; replaced on each change of language.
QTranslator* qtTexts = nullptr;
QTranslator* ownTexts = nullptr;

void removeTranslator(QTranslator*& translator)
{
    if (!translator)
        return;
    QCoreApplication::removeTranslator(translator);
    delete translator;
    translator = nullptr;
}

}  // namespace

bool applyLanguage(QCoreApplication& app, TextLanguage language)
{
    setTextLanguage(language);
    removeTranslator(qtTexts);
    removeTranslator(ownTexts);
    // Qt's widgets take their dates and sizes from the default locale. Our own numbers never do
    // (common/Format.h), and the C library's locale is left alone.
    if (language == TextLanguage::English) {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Qt's own texts are English already; ours come from the program's resources.
        ownTexts = new QTranslator(&app);
        if (!ownTexts->load(QStringLiteral(":/i18n/voxane_en.qm"))) {
            removeTranslator(ownTexts);
            return false;
        }
        return QCoreApplication::installTranslator(ownTexts);
    }
    const QLocale locale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    QLocale::setDefault(locale);
    qtTexts = new QTranslator(&app);
    if (!qtTexts->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        removeTranslator(qtTexts);
        return false;
    }
    return QCoreApplication::installTranslator(qtTexts);
}

bool languageOption(int argc, char** argv, std::optional<TextLanguage>& language, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view name;
        if (arg == "--lang")
            name = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
        else if (arg.starts_with("--lang="))
            name = arg.substr(7);
        else
            continue;
        TextLanguage chosen;
        if (!parseLanguageName(name, chosen)) {
            error = "--lang needs zh_TW or en, not \"" + std::string(name) + "\"";
            return false;
        }
        language = chosen;
    }
    return true;
}
