// The reset-PIN letter printed to a PDF file: where each block lands on the page and what it says, read back
// with pdftotext -bbox; the page is also kept as an image in the screenshots folder for a person to look at.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "CardConfigurator.h"
#include "EIDWebServiceH.h"
#include "client/ResetPinLetter.h"
#include "platform/testing/FakePcsc.h"

namespace {

// One word of the -bbox output, with its box in page points; y is counted from the top of the
// page.
struct Word {
    QString text;
    double xMin, yMin, xMax, yMax;
};

// Keeps the words in the order pdftotext wrote them, which LineFrom relies on to rebuild a line
// from left to right.
struct Page {
    double width = 0, height = 0;
    std::vector<Word> words;

    // The words of the line that starts with `first`, joined with blanks.
    QString LineFrom(const QString& first) const {
        // The first word equal to `first` fixes the line's height, and from there on each word
        // whose top lies within one point of it is appended. Words before the match are left out
        // even at the same height, while text of a neighbouring block at that height is taken in.
        // The result is empty when the word is not found.
        QString line;
        double y = -1;
        for (const Word& word : words) {
            if (y < 0 && word.text == first) y = word.yMin;
            if (y >= 0 && std::abs(word.yMin - y) < 1.0) line += (line.isEmpty() ? "" : " ") + word.text;
        }
        return line;
    }
    // Matches a whole word with its punctuation, so the card id has to be asked for as
    // "CARD-0042,". The pointer leads into `words` and holds only as long as the page does.
    const Word* Find(const QString& text) const {
        for (const Word& word : words)
            if (word.text == text) return &word;
        return nullptr;
    }
    // Page points to the letter's logical units.
    double X(double points) const { return points / width * Orv::Middleware::Client::LetterLogicalWidth; }
    double Y(double points) const { return points / height * Orv::Middleware::Client::LetterLogicalHeight; }
};

QString Unescape(QString text) {
    // The ampersand is replaced last: "&amp;lt;" has to become "&lt;", and replacing it first
    // would go on to turn that into "<".
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
}

// Runs pdftotext and collects the page size and the words from its output. A failure ends the
// whole test program through qFatal, so callers get a page without checking for errors.
Page ReadPage(const QString& pdf) {
    QProcess process;
    process.start("pdftotext", {"-bbox", pdf, "-"});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) qFatal("pdftotext failed");
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    Page page;
    // Takes the size of the first page only, whereas the word loop below runs over the entire
    // output.
    const auto size = QRegularExpression(R"re(<page width="([\d.]+)" height="([\d.]+)")re").match(out);
    if (!size.hasMatch()) qFatal("no page in the PDF");
    page.width = size.captured(1).toDouble();
    page.height = size.captured(2).toDouble();
    // The text group can stop at the next "<" because pdftotext escapes that character inside a
    // word.
    QRegularExpression wordPattern(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (auto it = wordPattern.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        page.words.push_back({Unescape(m.captured(5)), m.captured(1).toDouble(), m.captured(2).toDouble(),
                              m.captured(3).toDouble(), m.captured(4).toDouble()});
    }
    return page;
}

// Sample request for the printed letter: the office name carries markup characters, the user name
// is empty to show what happens to its separator, and the officer is a value that must not reach
// the page.
EIDWebService::cardActionRequest Request() {
    EIDWebService::cardActionRequest request;
    request.id = "REQ-2044";
    request.officeName = "Ured <Zagreb> & Co";
    request.officeContact = "01 555 0101";
    request.officer = "Officer Never Printed";
    request.cardId = "CARD-0042";
    request.userName = "";
    request.userOib = "69435151530";
    return request;
}

}  // namespace

class ResetPinLetterTest : public QObject {
    Q_OBJECT

private slots:
    void BlocksAreTheGivenHtml() {
        // The values cover the escaping of <, >, & and the double quote, and an empty contact,
        // which leaves "O1, " with its separator in block 3.
        Orv::Middleware::Client::ResetPinLetterData data;
        data.actionId = "A<1>";
        data.requestId = "R&2";
        data.officeName = "O1";
        data.officeContact = "";
        data.cardId = "C";
        data.userName = "U";
        data.userOib = "\"9\"";
        data.newPin = "0123";
        // The fixed time shows the zero padding: 4 March 2026, 7:05 becomes "04.03.2026, 07:05".
        const QStringList blocks =
            Orv::Middleware::Client::ResetPinLetterBlocks(data, QDateTime(QDate(2026, 3, 4), QTime(7, 5)));
        QCOMPARE(blocks.size(), 5);
        // Shared start of all five blocks. The comparisons are exact, so even a changed blank in
        // the generated HTML fails the test.
        const QString table =
            "<table style=\"position:absolute\" cellpadding=\"0\" cellspacing=\"0\" style=\"";
        QCOMPARE(blocks[0], table +
                                "margin: 244px 0px 0px 230px;\"><tr><td style=\"font-size:18px; "
                                "font-family:Calibri; color:#000000;\"><b>A&lt;1&gt;</b></td></tr></table>");
        QCOMPARE(blocks[1],
                 table +
                     "margin: 1133px 0px 0px 118px;\" width=\"80\"><tr><td style=\"margin:10px 0px "
                     "0px 0px; font-size:12px; font-family:Calibri; color:#4f81bc\"><b>04.03.2026, "
                     "07:05, R&amp;2</b></td></tr></table>");
        QCOMPARE(blocks[2], table +
                                "margin: 1133px 0px 0px 305px;\"><tr><td style=\"font-size:12px; "
                                "font-family:Calibri; color:#000000;\">O1, </td></tr></table>");
        QCOMPARE(blocks[3],
                 table +
                     "margin: 290px 0px 0px 0px;\" width=\"275\"><tr><td style=\"text-align:center; "
                     "font-size:20px; font-family:Calibri; color:#000000;\"><b>C, U, "
                     "&quot;9&quot;</b></td></tr></table>");
        QCOMPARE(blocks[4],
                 table +
                     "margin: 787px 0px 0px 0px;\" width=\"275\"><tr><td style=\"text-align:center; "
                     "font-size:24px; color:#000000; font-weight: 900;\">0123</b></td></tr></table>");
    }

    void PrintedLetterPlacesEveryBlock() {
        QTemporaryDir dir;
        const QString pdf = dir.filePath("letter.pdf");
        // Declared before the window, so that it is destroyed after it.
        Orv::Middleware::Platform::Testing::FakePcsc pcsc;
        CardConfigurator window;
        window.resetPinLetterFile = pdf;
        const EIDWebService::cardActionRequest request = Request();
        // Printing happens between `before` and `after`, so the minute on the letter can be
        // checked against both ends.
        const QDateTime before = QDateTime::currentDateTime();
        window.PrintResetPinLetter(&request, "ACT-7781", "40718293");
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(QFile::exists(pdf));
        const Page page = ReadPage(pdf);
        // A4 in points: the template and the logical page cover the whole sheet.
        QVERIFY(std::abs(page.width - 595.3) < 1 && std::abs(page.height - 841.9) < 1);

        // Block 1, the action id: its left edge at 230 units, its top just below 244.
        const Word* id = page.Find("ACT-7781");
        // QVERIFY leaves the test function on failure, so the pointer is dereferenced below only
        // when the word was found.
        QVERIFY(id);
        QVERIFY2(std::abs(page.X(id->xMin) - 230) < 3, qPrintable(QString::number(page.X(id->xMin))));
        QVERIFY2(page.Y(id->yMin) > 240 && page.Y(id->yMin) < 252,
                 qPrintable(QString::number(page.Y(id->yMin))));

        // Block 2: date, time and the request's id from 118 units.
        const QString date = before.toString("dd.MM.yyyy") + ",";
        const Word* dateWord = page.Find(date);
        QVERIFY2(dateWord, qPrintable(date));
        QVERIFY(std::abs(page.X(dateWord->xMin) - 118) < 3);
        QVERIFY2(page.Y(dateWord->yMin) > 1130 && page.Y(dateWord->yMin) < 1150,
                 qPrintable(QString::number(page.Y(dateWord->yMin))));
        const Word* requestId = page.Find("REQ-2044");
        QVERIFY(requestId);
        // Blocks 2 and 3 are printed at the same height, so the line that starts with the date
        // runs on into the office text, which is why `tail` holds both.
        const QString footer = page.LineFrom(date);
        const QString tail = ", REQ-2044 Ured <Zagreb> & Co, 01 555 0101";
        // Either minute is accepted: if printing starts at 09:59 and ends at 10:00, the letter may
        // show one or the other.
        QVERIFY2(footer == date + " " + before.toString("HH:mm") + tail ||
                     footer == date + " " + after.toString("HH:mm") + tail,
                 qPrintable(footer));
        // Block 2 has to end before 305 units, where block 3 begins, or the two texts would
        // overlap.
        QVERIFY(page.X(requestId->xMax) < 305);

        // Block 3: the office, its markup characters printed as text, beside block 2.
        QCOMPARE(page.LineFrom("Ured"), QString("Ured <Zagreb> & Co, 01 555 0101"));
        // The comparison above has already shown that the word exists, so the result of Find needs
        // no check here.
        QVERIFY(std::abs(page.X(page.Find("Ured")->xMin) - 305) < 3);
        QVERIFY(std::abs(page.Y(page.Find("Ured")->yMin) - page.Y(dateWord->yMin)) < 12);

        // Block 4: the holder, centred in the 275 units from the left edge; an empty name keeps its
        // separator.
        QCOMPARE(page.LineFrom("CARD-0042,"), QString("CARD-0042, , 69435151530"));
        const Word* oib = page.Find("69435151530");
        // The middle between the left edge of the first word and the right edge of the last; a
        // column 275 units wide from the left edge has its centre at 137.5.
        const double holderCentre = (page.X(page.Find("CARD-0042,")->xMin) + page.X(oib->xMax)) / 2;
        QVERIFY2(std::abs(holderCentre - 137.5) < 4, qPrintable(QString::number(holderCentre)));
        QVERIFY(page.Y(oib->yMin) > 288 && page.Y(oib->yMin) < 300);

        // Block 5: exactly the PIN, centred in the same column at 787 units.
        const Word* pin = page.Find("40718293");
        QVERIFY(pin);
        // The PIN is a single word, so its own two edges give the centre.
        QVERIFY2(std::abs((page.X(pin->xMin) + page.X(pin->xMax)) / 2 - 137.5) < 3,
                 qPrintable(QString::number(page.X(pin->xMin))));
        QVERIFY2(page.Y(pin->yMin) > 785 && page.Y(pin->yMin) < 800,
                 qPrintable(QString::number(page.Y(pin->yMin))));
        // The officer's name in the request begins with this word, so finding it would mean that
        // the name was printed.
        QVERIFY(!page.Find("Officer"));

        // The page as an image, for a person to look at.
        QDir().mkpath(ORV_SCREENSHOT_DIR);
        QProcess render;
        // With -singlefile pdftoppm adds no page number, so the image is named
        // reset-pin-letter.png and each run replaces the last one.
        render.start("pdftoppm", {"-png", "-r", "100", "-singlefile", pdf,
                                  QString(ORV_SCREENSHOT_DIR) + "/reset-pin-letter"});
        QVERIFY(render.waitForFinished(60000) && render.exitCode() == 0);
    }

    // A null request must be accepted: the PIN and the action id come as separate arguments and
    // still have to appear on the page.
    void NoRequestStillPrintsThePin() {
        QTemporaryDir dir;
        Orv::Middleware::Platform::Testing::FakePcsc pcsc;
        CardConfigurator window;
        window.resetPinLetterFile = dir.filePath("letter.pdf");
        window.PrintResetPinLetter(nullptr, "ACT-1", "97531");
        const Page page = ReadPage(window.resetPinLetterFile);
        QVERIFY(page.Find("97531"));
        QVERIFY(page.Find("ACT-1"));
    }
};

// The test class is declared in this source file and has Q_OBJECT, so its moc output is included
// below.
QTEST_MAIN(ResetPinLetterTest)
#include "ResetPinLetterTest.moc"
