#include <filesystem>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/BitTorrentDelivery.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "launch/LauncherState.h"
#include "ui/AboutBox.h"
#include "ui/DesktopNotifier.h"
#include "ui/Language.h"
#include "ui/SplashMenu.h"
#include "ui/SplashRenderer.h"
#include "ui/SplashState.h"

namespace {

constexpr int64_t MiB = 1048576;
constexpr int W = 600, H = 400;

// The splash's text block (SplashRenderer: 12 pt from (10, H - 90), wrapped at word boundaries or
// anywhere), which must end above the progress bar at y H - 25, and the percentage drawn into its
// lower right corner from x W - 60 and y H - 40 on.
const QRect textBox(10, H - 90, W - 10, 65);
const QRect percentBox(W - 60, H - 40, 50, 20);

// What stands where: the lines of text laid out in the text block, each checked to end inside the
// block and clear of the percentage.
void expectFitsTheSplash(const QString& text, const std::string& what)
{
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // QPainter::drawText lays out each paragraph on its own; so do we.
    double y = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout lines(paragraph, createTextFont(12));
        lines.setTextOption(option);
        lines.beginLayout();
        for (QTextLine line = lines.createLine(); line.isValid(); line = lines.createLine()) {
            line.setLineWidth(textBox.width());
            line.setPosition(QPointF(0, y));
            const QRectF drawn(textBox.x(), textBox.y() + y, line.naturalTextWidth(), line.height());
            EXPECT_LE(drawn.bottom(), textBox.bottom() + 1) << what << ": cut off below: " << paragraph.toStdString();
            if (drawn.bottom() > percentBox.top()) {
                EXPECT_LE(drawn.right(), percentBox.left())
                    << what << ": runs into the percentage: " << paragraph.toStdString();
            }
            y += line.height();
        }
        lines.endLayout();
    }
}

// A shown widget's texts against the room its labels and buttons give them.
void expectLabelsFit(QWidget& widget, const std::string& what)
{
    for (QLabel* label : widget.findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue;
        const QRect room = label->contentsRect();
        const QRect needed = label->fontMetrics().boundingRect(
            room, int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0), label->text());
        EXPECT_LE(needed.width(), room.width()) << what << ": " << label->text().toStdString();
        // The line's ink, not its leading, must be inside (a one-line label may be as high as it).
        const int ink = label->text().contains(QLatin1Char('\n')) || label->wordWrap()
                            ? needed.height()
                            : label->fontMetrics().tightBoundingRect(label->text()).height();
        EXPECT_LE(ink, room.height()) << what << ": " << label->text().toStdString();
    }
    for (QAbstractButton* button : widget.findChildren<QAbstractButton*>()) {
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text().remove(QLatin1Char('&'))), button->width())
            << what << ": " << button->text().toStdString();
    }
}

bool holdsChinese(const std::wstring& text)
{
    for (wchar_t c : text)
        if (c >= 0x4E00 && c <= 0x9FFF)
            return true;
    return false;
}

class WindowTexts : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        QImage background(W, H, QImage::Format_RGB32);
        background.fill(QColor(40, 90, 150));
        splashState.backgroundImage = background;
        for (int i = 0; i < buttonImageCount; ++i)
            splashState.buttonImages.push_back(loadImageResource(firstButtonResource + i));
        splashState.windowWidth = W;
        splashState.windowHeight = H;
    }
    void TearDown() override
    {
        applyLanguage(qtApp(), TextLanguage::TraditionalChinese);
        SplashSandbox::TearDown();
    }

    // Kept for a person to look at: build/screenshots/<Qt platform>/<language>/<name>.png.
    void keep(const QImage& image, const std::string& language, const std::string& name)
    {
        const auto folder = std::filesystem::path(VOXANE_BINARY_DIR) / "screenshots" /
                            QApplication::platformName().toStdString() / language;
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
    }
};

}  // namespace

// Every state the splash shows, with the longest numbers it can show, and every box and menu of the
// window, in both languages: no text is cut off by the 600 x 400 window or by the room its box
// gives it, and no English text is left in Chinese. The screenshots stay in build/screenshots/.
TEST_F(WindowTexts, EveryTextFitsInBothLanguages)
{
    for (const TextLanguage language : {TextLanguage::TraditionalChinese, TextLanguage::English}) {
        ASSERT_TRUE(applyLanguage(qtApp(), language) || language == TextLanguage::TraditionalChinese);
        const std::string name = languageName(language);
        SCOPED_TRACE(name);

        DownloadReport ended;
        ended.ending = DownloadEnding::LocalFileLonger;
        TorrentProgress torrent{3, 500000, 40000 * MiB, 40960 * MiB, int32_t(3 * MiB / 2), ""};
        const std::vector<std::pair<std::string, std::wstring>> states = {
            {"loading", L"Loading ..."},
            {"config-retry",
             localized(L"無法讀取遊戲的下載設定，請稍後再試。\n如果問題持續發生，請聯絡客服。") + L"\n" +
                 localized(L"%1，%2",
                           {localized(L"伺服器傳回的下載設定無法使用"), localized(L"%1 秒後重新嘗試", {L"30"})})},
            {"folder-busy", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) +
                                localized(L"另一個下載器正在使用安裝資料夾,等待中…\n")},
            {"downloading", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) +
                                transferText(40000 * MiB + MiB / 2, 40960 * MiB, 7 * MiB, 2.0)},
            {"paused", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) + pausedText(40000 * MiB, 40960 * MiB)},
            {"retrying", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) +
                             localized(L"下載未完成: %1", {downloadEndingText(ended)}) + L"\n" +
                             amountsText(40000 * MiB, 40960 * MiB) + L" [" + nextAttemptText(30) + L"]"},
            {"starting-over", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) +
                                  localized(L"下載未完成: %1", {networkErrorText(-1)}) + L"\n" +
                                  localized(L"%1 秒後從頭重新下載", {L"30"})},
            {"extracting", localized(L"解壓縮進度：%1 / %2", {L"123456", L"123456"})},
            {"torrent",
             L"downloading [https://127.0.0.1:65535/announce]" + *describeTorrentProgress(torrent).detailText},
            {"torrent-prepare", localized(L"前製作業: %1 / %2\n", {L"12", L"12"}) + localized(L"下載失敗\n")},
            {"verifying", localized(L"檢查遊戲檔案: %1 / %2\n", {L"123456", L"123456"}) +
                              localized(L"已檢查 %1 M / %2 M\n", {L"40960.00", L"40960.00"})},
            {"repairing", localized(L"修復遊戲檔案: %1 / %2\n", {L"123456", L"123456"}) +
                              localized(L"已下載 %1 M\n", {L"40960.00"})},
            {"verified", localized(L"檢查遊戲檔案: %1 / %2\n", {L"123456", L"123456"}) +
                             localized(L"檢查完畢,有 %1 個檔案損壞\n", {L"123456"})},
            {"done", localized(L"檔案完成: %1 / %2\n", {L"12", L"12"}) + localized(L"全部處理完畢\n")},
        };
        launcherState.progressPercent = 99;
        for (const auto& [state, text] : states) {
            setStatusText(text);
            setDetailText(L"");
            expectFitsTheSplash(QString::fromStdWString(text), state);
            if (state != "loading") {  // the same word in both
                EXPECT_EQ(holdsChinese(text), language == TextLanguage::TraditionalChinese) << state;
            }
            keep(paintSplash(), name, "splash-" + state);
        }

        // The menu with every submenu, as it opens on the window.
        QWidget window;
        window.resize(W, H);
        SplashMenu menu(&window, {});
        menu.refresh();
        const std::pair<QMenu*, std::string> menus[] = {{menu.menu(), "menu"},
                                                        {menu.downloadLimitMenu(), "menu-download-limit"},
                                                        {menu.uploadLimitMenu(), "menu-upload-limit"},
                                                        {menu.languageMenu(), "menu-language"}};
        for (const auto& [each, shot] : menus) {
            each->ensurePolished();
            each->adjustSize();
            EXPECT_LE(each->sizeHint().width(), W) << shot;
            EXPECT_LE(each->sizeHint().height(), H) << shot;
            // Each language's entry is named in its own words.
            for (QAction* action : each == menu.languageMenu() ? QList<QAction*>() : each->actions())
                EXPECT_EQ(holdsChinese(action->text().toStdWString()), language == TextLanguage::TraditionalChinese &&
                                                                           !action->text().endsWith("MB/s") &&
                                                                           !action->isSeparator())
                    << shot << ": " << action->text().toStdString();
            keep(each->grab().toImage(), name, shot);
        }
        EXPECT_EQ(menu.aboutAction()->text(), language == TextLanguage::English ? "About" : "關於");

        AboutBox about(&window);
        about.show();
        expectLabelsFit(about, "About box");
        keep(about.grab().toImage(), name, "about");
        about.hide();

        // The boxes the core asks for, with the window's buttons.
        for (const std::wstring& question :
             {localized(L"請先選擇遊戲下載安裝路徑\n[最小需求\uFF1A%1 GB]\n\n\n[是]繼續 / [否]取消下載並關閉程序]",
                        {L"29.30"}),
              localized(L"您選擇的資料夾中已有其他檔案，遊戲將與它們放在一起：\n") + L"/home/player/Games/VOXANE" +
                  localized(L"\n\n\n[是]安裝到這個資料夾 / [否]重新選擇目錄")}) {
            QMessageBox box(QMessageBox::Warning, QString::fromStdWString(localized(L"安裝路徑確認")),
                            QString::fromStdWString(question), QMessageBox::NoButton, &window);
            box.addButton(QMessageBox::Yes)->setText(QCoreApplication::translate("QtHost", "是(&Y)"));
            box.addButton(QMessageBox::No)->setText(QCoreApplication::translate("QtHost", "否(&N)"));
            box.show();
            expectLabelsFit(box, "question");
            keep(box.grab().toImage(), name,
                 question.find(L"/home/") == std::wstring::npos ? "box-folder" : "box-confirm");
            box.hide();
        }

        // The notification's words, in the same language.
        EXPECT_EQ(DesktopNotifier::body(DesktopNotifier::Ending::Installed).contains(QStringLiteral("安裝")),
                  language == TextLanguage::TraditionalChinese);
    }
}
