#pragma once

#include <QDialog>

// The About box: a small fixed dialog laid out in dialog units (a quarter of the dialog font's
// average character width across, an eighth of its height down), centred on the main window like
// the message boxes. OK and Escape close it.
class AboutBox : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget* owner);
};

// UI thread: shows the About box modally over the owner.
void showAboutBox(QWidget* owner);
