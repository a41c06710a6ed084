// The job-data import dialog: the job file, its cards in the table, the picked card.
#include "client/QPersoDialog.h"

#include <openssl/crypto.h>
#include <sys/file.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QTableWidgetItem>

#include "terminal/TerminalException.h"

using Orv::Middleware::Terminal::TerminalError;
using Orv::Middleware::Terminal::TerminalException;

namespace {

// Each row's first item keeps the index of its job card, so sorting never changes what a row stands for.
constexpr int kJobCardIndexRole = Qt::UserRole;

[[noreturn]] void Fail(const QString& message) {
    throw TerminalException(TerminalError::InternalError, message.toStdString());
}

QTableWidgetItem* Item(const std::string* text) {
    return new QTableWidgetItem(text ? QString::fromStdString(*text) : QString());
}

// The job file's bytes. A file another program holds locked (an exclusive advisory lock) counts as in use.
QByteArray ReadUnlocked(const QString& path) {
    QFile file(path);
    const QString inUse = QPersoDialog::tr("Unable to open file. The file is used by another process.");
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) Fail(inUse);
    if (::flock(file.handle(), LOCK_SH | LOCK_NB) != 0) Fail(inUse);
    QByteArray bytes = file.readAll();
    ::flock(file.handle(), LOCK_UN);
    if (file.error() != QFileDevice::NoError) {
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
        Fail(inUse);
    }
    return bytes;
}

}  // namespace

QPersoDialog::QPersoDialog(QWidget* parent) : QDialog(parent) {
    setupUi(this);
    QIcon icon;
    icon.addFile(QStringLiteral(":/CardConfigurator/Images/vestrima32.png"), QSize(32, 32), QIcon::Normal,
                 QIcon::Off);
    setWindowIcon(icon);
    setModal(true);
    table->setRowCount(0);

    askFileName = [](QWidget* dialog, const QString& caption, const QString& folder, const QString& filter) {
        return QFileDialog::getOpenFileName(dialog, caption, folder, filter);
    };

    connect(bBrowse, &QPushButton::clicked, this, &QPersoDialog::LoadDataFile);
    connect(bOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(table, &QTableWidget::currentCellChanged, this,
            [this](int currentRow, int, int, int) { bOk->setEnabled(currentRow >= 0); });
}

QPersoDialog::~QPersoDialog() = default;

void QPersoDialog::LoadDataFile() {
    const QString start =
        leDataFile->text().isEmpty() ? QDir::currentPath() : QFileInfo(leDataFile->text()).absolutePath();
    const QString path = askFileName(this, tr("Select Data File"), start, tr("XML files (*.xml)"));
    if (path.isEmpty()) return;

    leDataFile->setText(path);
    table->setRowCount(0);
    try {
        ReadJobFile(path);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, tr("Error"), QString::fromUtf8(e.what()), QMessageBox::Ok);
        leDataFile->clear();
        table->setRowCount(0);
    }
}

void QPersoDialog::ReadJobFile(const QString& path) {
    QByteArray bytes = ReadUnlocked(path);
    // The previous job goes, its secrets wiped, before the next one is read.
    reader.Clear();
    const JobDocument::Job* job = nullptr;
    try {
        job = &reader.Read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception&) {
        job = nullptr;
    }
    // The file may hold PIN values and keys: its bytes do not outlive the parse.
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (job == nullptr) Fail(tr("Error while parsing XML file. Invalid XML file."));
    if (job->Card == nullptr || job->Card->empty()) {
        reader.Clear();
        Fail(tr("No cards defined in XML."));
    }
    FillTable(*job);
}

void QPersoDialog::FillTable(const JobDocument::Job& job) {
    // Rows are filled unsorted and sorted once, as the header asks, at the end.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    table->setRowCount(static_cast<int>(job.Card->size()));
    for (std::size_t i = 0; i < job.Card->size(); ++i) {
        const JobDocument::Job_Card& card = job.Card->at(i);
        const int row = static_cast<int>(i);
        auto* id = new QTableWidgetItem(QString::fromStdString(card.Id));
        id->setData(kJobCardIndexRole, row);
        table->setItem(row, 0, id);
        const JobDocument::Job_Card_ContactChipData* chip = card.ContactChipData;
        table->setItem(row, 1, Item(chip ? chip->CardNumber : nullptr));
        table->setItem(row, 2, Item(chip ? chip->FirstName : nullptr));
        table->setItem(row, 3, Item(chip ? chip->LastName : nullptr));
    }
    table->setSortingEnabled(sorting);
}

const JobDocument::Job_Card& QPersoDialog::SelectedCard() const {
    const JobDocument::Job* job = reader.GetJob();
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 0) : nullptr;
    if (job == nullptr || job->Card == nullptr || item == nullptr) Fail(tr("No data selected."));
    const int index = item->data(kJobCardIndexRole).toInt();
    if (index < 0 || static_cast<std::size_t>(index) >= job->Card->size()) Fail(tr("No data selected."));
    return job->Card->at(static_cast<std::size_t>(index));
}
