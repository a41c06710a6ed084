// The identity and picture view: clearing the view, card dates, numbers and pictures.
#include <QBuffer>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "CardConfigurator.h"
#include "terminal/TerminalException.h"

using namespace Orv::Middleware::Terminal;

namespace {

const QString kMissingPicture = QStringLiteral(":/CardConfigurator/Images/Delete_32.png");

// Reads a decimal number the way the standard string-to-int conversion does: leading blanks and a sign are
// accepted and reading stops at the first non-digit. False when the text does not start with a number.
bool ReadNumber(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

void CardConfigurator::ClearLayout(bool clearBasicCardData) {
    if (clearBasicCardData) {
        for (QLabel* label : ui.frameMain->findChildren<QLabel*>())
            if (!label->objectName().contains(QLatin1String("Title"))) label->setText(QString());
        ui.lCardStatusIcon->clear();
    }
    for (QLineEdit* edit : ui.tabRoot->findChildren<QLineEdit*>()) edit->setText(QString());
    ui.lPicture->setPixmap(QPixmap(kMissingPicture));
    for (QGroupBox* group : ui.tabRoot->findChildren<QGroupBox*>()) group->hide();
}

QDate CardConfigurator::ToQDate(std::string text) {
    if (text.size() != 10) return QDate();
    int year = 0, month = 0, day = 0;
    if (!ReadNumber(text.substr(0, 4), year) || !ReadNumber(text.substr(5, 2), month) ||
        !ReadNumber(text.substr(8, 2), day))
        return QDate();
    return QDate(year, month, day);
}

QString CardConfigurator::DisplayDate(const std::string& text) {
    const QDate date = ToQDate(text);
    return date.isValid() ? QLocale().toString(date, QLocale::ShortFormat) : QString();
}

std::string CardConfigurator::FromQDate(QString value) {
    const QDate date = QLocale().toDate(value, QLocale::ShortFormat);
    if (!date.isValid()) return std::string();
    return date.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

QImage CardConfigurator::ToQImage(const std::vector<std::uint8_t>& picture) {
    try {
        QByteArray bytes(reinterpret_cast<const char*>(picture.data()), static_cast<int>(picture.size()));
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        QImage image = reader.read();
        if (image.isNull())
            throw TerminalException(
                TerminalError::InternalError,
                tr("Unable to display picture. Picture format not supported.").toStdString(), "");
        return image.scaledToHeight(142, Qt::SmoothTransformation)
            .scaledToWidth(142, Qt::SmoothTransformation);
    } catch (const std::exception& e) {
        QMetaObject::invokeMethod(this, "ShowError", Qt::AutoConnection,
                                  Q_ARG(QString, QString::fromUtf8(e.what())));
        return QImage(kMissingPicture);
    }
}

QPixmap CardConfigurator::ToQPixmap(std::vector<std::uint8_t> picture) {
    return QPixmap::fromImage(ToQImage(picture));
}

std::string CardConfigurator::FormatDouble(double value, int precision) {
    std::ostringstream stream;
    stream << std::fixed << std::setprecision(precision) << value;
    std::string text = stream.str();
    if (precision > 0) {
        const std::size_t lastNonZero = text.find_last_not_of('0');
        if (lastNonZero != std::string::npos && text[lastNonZero] == '.') text.resize(lastNonZero + 2);
    }
    return text;
}
