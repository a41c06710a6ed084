#include "client/ResetPinLetter.h"

#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QTextDocument>

namespace Orv::Middleware::Client {

namespace {

// One block: a one-cell table placed by its margin, the content in its cell.
QString Block(const char* margin, const char* width, const char* cellStyle, bool bold,
              const QString& content) {
    QString html =
        QStringLiteral("<table style=\"position:absolute\" cellpadding=\"0\" cellspacing=\"0\" style=\"") +
        QLatin1String(margin) + QLatin1Char('"');
    if (width != nullptr) html += QStringLiteral(" width=\"") + QLatin1String(width) + QLatin1Char('"');
    html += QStringLiteral("><tr><td style=\"") + QLatin1String(cellStyle) + QStringLiteral("\">");
    if (bold) html += QStringLiteral("<b>");
    html += content;
    html += QStringLiteral("</b></td></tr></table>");
    return html;
}

QString Joined(std::initializer_list<QString> fields) {
    QStringList escaped;
    for (const QString& field : fields) escaped << field.toHtmlEscaped();
    return escaped.join(QStringLiteral(", "));
}

// The family of the letter's PIN font, registered once per process; empty when it cannot be registered.
QString PinFontFamily() {
    static QMutex lock;
    static bool registered = false;
    static QString family;
    QMutexLocker guard(&lock);
    if (!registered) {
        registered = true;
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(LetterPinFontResource));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (!families.isEmpty()) family = families.first();
    }
    return family;
}

}  // namespace

QStringList ResetPinLetterBlocks(const ResetPinLetterData& data, const QDateTime& now) {
    QStringList blocks;
    blocks << Block("margin: 244px 0px 0px 230px;", nullptr,
                    "font-size:18px; font-family:Calibri; color:#000000;", true,
                    data.actionId.toHtmlEscaped());
    blocks << Block("margin: 1133px 0px 0px 118px;", "80",
                    "margin:10px 0px 0px 0px; font-size:12px; font-family:Calibri; color:#4f81bc", true,
                    Joined({now.toString(QStringLiteral("dd.MM.yyyy")), now.toString(QStringLiteral("HH:mm")),
                            data.requestId}));
    // Block 3 is not bold, and its end carries no bold end tag.
    QString office =
        Block("margin: 1133px 0px 0px 305px;", nullptr, "font-size:12px; font-family:Calibri; color:#000000;",
              false, Joined({data.officeName, data.officeContact}));
    office.replace(QStringLiteral("</b></td></tr></table>"), QStringLiteral("</td></tr></table>"));
    blocks << office;
    blocks << Block("margin: 290px 0px 0px 0px;", "275",
                    "text-align:center; font-size:20px; font-family:Calibri; color:#000000;", true,
                    Joined({data.cardId, data.userName, data.userOib}));
    blocks << Block("margin: 787px 0px 0px 0px;", "275",
                    "text-align:center; font-size:24px; color:#000000; font-weight: 900;", false,
                    data.newPin.toHtmlEscaped());
    return blocks;
}

void SetUpLetterPrinter(QPrinter& printer) {
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setResolution(300);
    printer.setPageOrientation(QPageLayout::Portrait);
    // The painter's origin is the paper's corner, so the template covers the whole sheet.
    printer.setFullPage(true);
}

bool PaintResetPinLetter(QPrinter& printer, const QStringList& blocks) {
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    const QRect paper = printer.paperRect(QPrinter::DevicePixel).toRect();
    const QImage letterTemplate(QString::fromLatin1(LetterTemplateResource));
    if (!letterTemplate.isNull())
        painter.drawImage(QRect(0, 0, paper.width(), paper.height()), letterTemplate);

    // The document lays out in the letter's logical units (one CSS pixel each); laid out at the printer's
    // resolution, every pixel value would grow by 300/96 and the blocks would leave the page.
    QTextDocument document;
    // The blocks' margins are the positions on the page: the document adds none of its own.
    document.setDocumentMargin(0);
    painter.scale(paper.width() / LetterLogicalWidth, paper.height() / LetterLogicalHeight);
    const QRectF area(0, 0, paper.width(), paper.height());
    for (int i = 0; i < blocks.size(); ++i) {
        if (i == 4) {
            const QString family = PinFontFamily();
            QFont font =
                family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(family);
            font.setPointSize(22);
            font.setWeight(QFont::Normal);
            document.setDefaultFont(font);
        }
        document.setHtml(blocks[i]);
        document.drawContents(&painter, area);
    }
    document.clear();
    const bool ended = painter.end();
    return ended && printer.printerState() != QPrinter::Error;
}

void WipeLetterTexts(QStringList& blocks) {
    for (QString& block : blocks) block.fill(QLatin1Char(' '));
    blocks.clear();
}

}  // namespace Orv::Middleware::Client
