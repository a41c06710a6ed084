// The dialog of chip initialisation: the applet directory and its chooser.
#include "QInitDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QSettings>

#include "ui_InitDialog.h"

namespace {
// Key in the user's settings; this dialog reads it once, in the constructor, and does not write
// it.
constexpr char AppletDirectorySetting[] = "InitializeCard/AppletDirectory";
}

QInitDialog::QInitDialog(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::InitDialog>()) {
    ui->setupUi(this);
    // A missing setting gives an empty string, which leaves the line edit empty.
    ui->leAppletDirectory->setText(QSettings().value(AppletDirectorySetting).toString());
    connect(ui->bBrowseAppletDirectory, &QPushButton::clicked, this, &QInitDialog::BrowseAppletDirectory);
    connect(ui->bOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->bCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The line edit's change signal is not connected here, so the constructor and the chooser each
    // call UpdateOk after setting the text.
    UpdateOk();
}

QInitDialog::~QInitDialog() = default;

QString QInitDialog::AppletDirectory() const { return ui->leAppletDirectory->text(); }

void QInitDialog::BrowseAppletDirectory() {
    const QString shown = ui->leAppletDirectory->text();
    // A relative directory is made absolute against the process's current one, so the chooser gets
    // a full path either way.
    const QString start = shown.isEmpty() ? QDir::currentPath() : QDir(shown).absolutePath();
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Select Applet Directory"), start,
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return;
    ui->leAppletDirectory->setText(chosen);
    UpdateOk();
}

void QInitDialog::UpdateOk() { ui->bOk->setEnabled(!ui->leAppletDirectory->text().isEmpty()); }
