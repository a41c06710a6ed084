// Asks for the directory of the CAP files that chip initialisation loads. The window keeps one for its whole
// life, so the chosen directory stays while the program runs; the first one shown comes from the user
// setting InitializeCard/AppletDirectory.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class InitDialog;
}

class QInitDialog : public QDialog {
    Q_OBJECT

public:
    explicit QInitDialog(QWidget* parent);
    ~QInitDialog() override;

    // The directory shown in the line edit.
    QString AppletDirectory() const;

    Ui::InitDialog* Form() const { return ui.get(); }

public slots:
    // Opens a directory chooser at the shown directory (the current one when none is shown); a choice
    // replaces it, a cancelled chooser changes nothing. "Ok" is enabled exactly when a directory is shown.
    void BrowseAppletDirectory();

private:
    void UpdateOk();

    std::unique_ptr<Ui::InitDialog> ui;
};
