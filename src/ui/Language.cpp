#include "ui/Language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

Language shownLanguage()
{
    return Language::TraditionalChinese;
}

bool applyLanguage(QCoreApplication& app, Language language)
{
    QLocale locale;
    switch (language) {
    case Language::TraditionalChinese:
        locale = QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
        break;
    }
    // Qt's widgets take their dates and sizes from the default locale. Our own numbers never do
    // (common/Format.h), and the C library's locale is left alone.
    QLocale::setDefault(locale);
    auto* translator = new QTranslator(&app);  // lives as long as the application
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
