// The job-data import dialog: loads a personalization job file and lets the user pick one of its cards. The
// window keeps one for its whole life, so the card picked for an import is still the one a later
// personalization uses, until another file is loaded.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "ui_PersoDialog.h"
#include "webservice/JobDocument.h"

class QPersoDialog : public QDialog, public Ui::PersoDialog {
    Q_OBJECT

public:
    explicit QPersoDialog(QWidget* parent = nullptr);
    ~QPersoDialog() override;

    // The job card of the current row; TerminalException -1 "No data selected." when no row is current.
    const JobDocument::Job_Card& SelectedCard() const;

    // Asks for the job file (an open-file dialog by default; tests answer it themselves). Gets the dialog,
    // the caption, the starting folder and the filter; returns the chosen path, empty when cancelled.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> askFileName;

public slots:
    // bBrowse: asks for a job file, reads it and lists its cards; a failure is shown and leaves no file.
    void LoadDataFile();

private:
    void ReadJobFile(const QString& path);
    void FillTable(const JobDocument::Job& job);

    Orv::Middleware::Cas::JobDocumentReader reader;
};
