/*
 * Places a few child widgets at fixed positions computed from the font, with no layout object, and
 * runs the dialog modally from the stack, so the widgets are freed with it.
 */
#include "ui/AboutBox.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

AboutBox::AboutBox(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint)
{
    setWindowTitle(tr("關於 nuvexalauncher"));
    QFont dialogFont = font();
    dialogFont.setPointSize(9);
    setFont(dialogFont);

    // Must measure the font just set, since every rectangle scales from it. With letters averaging
    // 8 pixels and a height of 16, both units are 2 pixels and box(42, 14, 114, 8) gives 84, 28,
    // 228, 16.
    const QFontMetrics metrics(dialogFont);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const double unitX = (metrics.horizontalAdvance(alphabet) / 52.0) / 4.0;
    const double unitY = metrics.height() / 8.0;
    auto box = [&](int x, int y, int w, int h) {
        return QRect(qRound(x * unitX), qRound(y * unitY), qRound(w * unitX), qRound(h * unitY));
    };

    // The button ends at 163 across and 55 down, which leaves 7 units to both edges.
    setFixedSize(box(0, 0, 170, 62).size());

    auto* icon = new QLabel(this);  // the icon place stays blank
    icon->setGeometry(box(14, 14, 21, 20));

    auto* name = new QLabel(tr("nuvexalauncher, 1.0 版"), this);
    name->setTextFormat(Qt::PlainText);
    name->setGeometry(box(42, 14, 114, 8));

    auto* line = new QLabel(tr("VOXANE 遊戲下載器 1.12.20"), this);
    line->setTextFormat(Qt::PlainText);
    line->setGeometry(box(42, 26, 114, 8));

    auto* ok = new QPushButton(tr("確定"), this);
    ok->setGeometry(box(113, 41, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void showAboutBox(QWidget* owner)
{
    // Centred on the owner, like the message boxes (Qt places a dialog so when it is shown).
    AboutBox box(owner);
    // Blocks in a nested event loop until the dialog closes, so the local box outlives its use.
    box.exec();
}
