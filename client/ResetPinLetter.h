// The reset-PIN letter: the new PIN of an unlocked corporate card with the office's and the holder's data,
// written into the empty areas of the letter template on one A4 page.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class QPrinter;

namespace Orv::Middleware::Client {

// What the letter shows besides the template: the unlock action's id, the office's and the holder's data of
// its request, and the new PIN. The service's texts are escaped when the blocks are made.
struct ResetPinLetterData {
    QString actionId;
    QString requestId;
    QString officeName;
    QString officeContact;
    QString cardId;
    QString userName;
    QString userOib;
    QString newPin;
};

// The size of the letter's logical page; the texts are placed in these units.
inline constexpr double LetterLogicalWidth = 892.0;
inline constexpr double LetterLogicalHeight = 1262.0;

inline constexpr char LetterTemplateResource[] =
    ":/CardConfigurator/ResourceFiles/Vestrima_ResetPinTemplate.png";
inline constexpr char LetterPinFontResource[] = ":/CardConfigurator/ResourceFiles/MesloLGL-Regular.ttf";

// The five text blocks as small HTML documents, in drawing order: the action id, the date and time with the
// request's id, the office, the holder, the PIN.
QStringList ResetPinLetterBlocks(const ResetPinLetterData& data, const QDateTime& now);

// Prepares a printer the way the letter is printed: screen-resolution mode, A4, 300 dots per inch,
// portrait, painting on the whole paper.
void SetUpLetterPrinter(QPrinter& printer);

// Paints the template over the whole paper and the blocks over it, and ends the page. False when painting
// could not begin or the printer reported an error.
bool PaintResetPinLetter(QPrinter& printer, const QStringList& blocks);

// Overwrites the characters of texts that held the PIN.
void WipeLetterTexts(QStringList& blocks);

}  // namespace Orv::Middleware::Client
