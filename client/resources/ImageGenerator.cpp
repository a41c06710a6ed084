// Draws Client's pictures (icons, logo, header placeholder, letter template) into a folder,
// deterministically: the same QPainter calls and fixed fonts every run. Run at build time:
//     client_image_generator OUTPUT_FOLDER
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Set by main before DrawAll runs and read by Save for each picture, so it must hold the target
// folder before the first Save. The pictures themselves are built in memory by the drawing
// functions and know nothing of the folder.
QString outputFolder;
// Save raises this flag and nothing clears it, so one picture that can't be written does not stop
// the others but still turns the exit code into 1.
bool failed = false;

// A new QImage has uninitialised pixels; the fill makes the parts that no shape covers transparent
// instead of random. The format carries alpha, which the rounded corners and smoothed edges need.
QImage NewImage(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// Writes one picture below the output folder. The format is handed to the writer explicitly, so
// the ICO files must name theirs while the others rely on the PNG default. A failure is printed
// and recorded rather than thrown, and the caller goes on with the next picture.
void Save(const QImage& image, const QString& relativePath, const char* format = "PNG") {
    const QString path = outputFolder + QLatin1Char('/') + relativePath;
    // The writer does not create folders. The result isn't tested here because a folder that could
    // not be made lets the write below fail, and that failure is reported.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImageWriter writer(path, format);
    if (!writer.write(image)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
        failed = true;
    }
}

// Paints on a fresh square image of `size` pixels with a coordinate system of 16 units.
QImage Draw(int width, int height, double units, const std::function<void(QPainter&)>& paint) {
    QImage image = NewImage(width, height);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Turns drawing units into pixels: with 16 units, a 64 pixel picture gets the factor 4 and a
    // 63 pixel one 3.9375. Pen widths and font sizes are scaled along with the coordinates, so one
    // drawing serves all sizes.
    painter.scale(width / units, height / units);
    paint(painter);
    // Ended explicitly so that no painter is still active on the image when it goes to the caller.
    painter.end();
    return image;
}

// Fixes the grid at 16 x 16 units whatever the pixel size. The helpers below count on it: a
// coordinate of 15 is near the right or bottom edge in a 16 pixel icon as well as in a 32 pixel
// one.
QImage Icon(int size, const std::function<void(QPainter&)>& paint) { return Draw(size, size, 16.0, paint); }

// The palette shared by the helpers, the logo, the letter and DrawAll. QColor needs no application
// object, so these can be constants built before main starts.
const QColor kBlue(32, 96, 176);
const QColor kDarkBlue(14, 48, 96);
const QColor kRed(200, 32, 32);
const QColor kGreen(40, 150, 60);
const QColor kYellow(240, 190, 20);
const QColor kGrey(110, 110, 110);
const QColor kDark(40, 40, 48);

// The contact plate is placed by fractions of the card, so it follows any rectangle: for the 14 x
// 9 card at (1, 3.5) it starts at (3.1, 6.2) and measures 3.5 x 3.15 units. The pen and brush stay
// changed afterwards, so a caller sets its own before drawing more.
void Card(QPainter& p, QRectF r, QColor body) {
    p.setPen(QPen(kDark, 0.6));
    p.setBrush(body);
    p.drawRoundedRect(r, 1.2, 1.2);
    p.setBrush(QColor(220, 180, 60));
    p.setPen(QPen(QColor(120, 90, 20), 0.3));
    p.drawRoundedRect(
        QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.3, r.width() * 0.25, r.height() * 0.35),
        0.5, 0.5);
}

void Prohibition(QPainter& p, QRectF r) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kRed, r.width() * 0.14));
    // Half of the ring's pen, 7% of the width, falls outside the ellipse, so the 8% inset keeps
    // the stroke within r. For a square of 16 units the pen is 2.24 wide, the inset 1.28, and the
    // ring ends 0.16 unit inside the edge.
    const QRectF inner = r.adjusted(r.width() * 0.08, r.width() * 0.08, -r.width() * 0.08, -r.width() * 0.08);
    p.drawEllipse(inner);
    // The bar must end under the ring. On the diagonal the circle passes about 14.6% in from the
    // corner of its square, so ends at 18% lie within the ring's thick stroke and leave no gap.
    p.drawLine(QPointF(inner.left() + inner.width() * 0.18, inner.top() + inner.height() * 0.18),
               QPointF(inner.right() - inner.width() * 0.18, inner.bottom() - inner.height() * 0.18));
}

void Cross(QPainter& p, double margin) {
    p.setPen(QPen(kRed, 3.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(margin, margin), QPointF(16 - margin, 16 - margin));
    p.drawLine(QPointF(16 - margin, margin), QPointF(margin, 16 - margin));
}

// The outline is a darker shade of the fill. Half of its 0.6 width lies outside the ellipse, which
// leaves 0.7 unit free at each side of the grid.
void Disc(QPainter& p, QColor color) {
    p.setPen(QPen(color.darker(130), 0.6));
    p.setBrush(color);
    p.drawEllipse(QRectF(1, 1, 14, 14));
}

// Meant to go on top of a Disc: the text box is the disc's own rectangle, so centring in it
// centres the mark, and the disc has to be painted first or it would cover the text.
void QuestionMark(QPainter& p) {
    p.setPen(Qt::white);
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size, unlike a point size, does not depend on the screen's resolution. It counts in
    // grid units here, so 11 becomes 22 pixels in a 32 pixel icon.
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("?"));
}

// The shackle is drawn before the body, which then covers the line ends that reach y = 7. Closed,
// both legs stand on the body; open, the bow is moved to the right, with one leg in the body and
// the other ending free at (15, 6).
void Padlock(QPainter& p, bool open) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kGrey.darker(120), 1.6));
    QPainterPath shackle;
    if (open) {
        shackle.moveTo(10.5, 7);
        shackle.lineTo(10.5, 4.5);
        // The arc starts at the left middle of its rectangle, (10.5, 4), and arcTo first joins the
        // current point to it with a straight line, so the short step from y = 4.5 leaves no gap.
        shackle.arcTo(QRectF(10.5, 1.5, 4.5, 5), 180, -180);
        shackle.lineTo(15, 6);
    } else {
        shackle.moveTo(5, 7);
        shackle.lineTo(5, 4.5);
        // Angles count counter-clockwise from three o'clock: 180 starts at the left, (5, 4.5), and
        // a sweep of -180 runs clockwise over the top to (11, 4.5). A positive sweep would make
        // the bow hang downwards.
        shackle.arcTo(QRectF(5, 1.5, 6, 6), 180, -180);
        shackle.lineTo(11, 7);
    }
    p.drawPath(shackle);
    p.setPen(QPen(QColor(140, 100, 10), 0.6));
    p.setBrush(kYellow);
    p.drawRoundedRect(QRectF(3, 7, 10, 8), 1, 1);
    p.setBrush(kDark);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(7, 9.5, 2, 2));
}

// Draws in a coordinate system of its own. The save and restore pair gives the caller back its
// transformation, pen and brush, so that a second key can be placed without regard to the first.
void Key(QPainter& p, QPointF at, double scale, QColor color) {
    p.save();
    // The move comes before the scaling so that the position counts in the caller's units. In the
    // reverse order an offset of 4 would shrink to 3 at scale 0.75.
    p.translate(at);
    p.scale(scale, scale);
    p.setPen(QPen(color, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1, 1, 5, 5));
    p.drawLine(QPointF(5.3, 5.3), QPointF(13, 13));
    p.drawLine(QPointF(10, 10), QPointF(12, 8));
    p.drawLine(QPointF(11.5, 11.5), QPointF(13.5, 9.5));
    p.restore();
}

void Shield(QPainter& p, QColor color) {
    QPainterPath path;
    // The outline runs from the top centre down the right side to the tip at (8, 15) and back up
    // the left. The control points on the left mirror those on the right, x becoming 16 - x, so
    // change both curves together to keep the shield symmetrical; closing the path adds the last
    // edge from (2, 3).
    path.moveTo(8, 1);
    path.lineTo(14, 3);
    path.cubicTo(14, 9, 12, 13, 8, 15);
    path.cubicTo(4, 13, 2, 9, 2, 3);
    path.closeSubpath();
    p.setPen(QPen(color.darker(140), 0.6));
    p.setBrush(color);
    p.drawPath(path);
}

// The product logo: a white stylised "V" on a dark-blue rounded square.
QImage Logo(int size) {
    return Icon(size, [](QPainter& p) {
        // Gradient points count in the same units as the shapes, so the shading runs from the top
        // to the bottom of the grid at any picture size.
        QLinearGradient gradient(0, 0, 0, 16);
        gradient.setColorAt(0, kBlue);
        gradient.setColorAt(1, kDarkBlue);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
        // The letter is one closed outline that is filled, not a stroked line: from the top left
        // along the inner notch at (8, 9.5) to the top right, then back along the foot at y =
        // 12.8.
        QPainterPath v;
        v.moveTo(3.5, 3.5);
        v.lineTo(6.2, 3.5);
        v.lineTo(8, 9.5);
        v.lineTo(9.8, 3.5);
        v.lineTo(12.5, 3.5);
        v.lineTo(9.2, 12.8);
        v.lineTo(6.8, 12.8);
        v.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(v);
    });
}

// The identity-card mark: a white card with a head and lines on a blue square.
QImage IdentityMark(int size) {
    return Icon(size, [](QPainter& p) {
        // No outline, so that the filled shapes keep their exact size. They are painted back to
        // front: the square, the white card on it, then the figure on the card.
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 2.5, 2.5);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(2, 4, 12, 8), 1, 1);
        p.setBrush(kBlue);
        p.drawEllipse(QRectF(3.3, 5.2, 2.6, 2.6));
        p.drawRoundedRect(QRectF(2.9, 8, 3.4, 2.6), 1, 1);
        // A line is drawn by the pen alone, so one has to be set again after the filled shapes or
        // nothing would appear.
        p.setPen(QPen(kBlue, 0.7));
        p.drawLine(QPointF(7.5, 6.2), QPointF(12.5, 6.2));
        p.drawLine(QPointF(7.5, 8.2), QPointF(12.5, 8.2));
        p.drawLine(QPointF(7.5, 10.2), QPointF(11, 10.2));
    });
}

// A neutral header placeholder: the product's name beside its logo, no emblem of any institution.
QImage HeaderBanner() {
    // Laid out directly in pixels, without the unit grid of Draw, so changing the size means
    // moving the frame, logo and both text boxes by hand.
    QImage image = NewImage(427, 111);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 208, 220), 2));
    p.setBrush(QColor(244, 247, 252));
    p.drawRoundedRect(QRectF(2, 2, 423, 107), 10, 10);
    // The logo is rendered at the size at which it is shown, so no resampling blurs it. With 23
    // pixels above and 24 below, it is centred in the height of 111.
    p.drawImage(QRectF(20, 23, 64, 64), Logo(64));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(30);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kDarkBlue);
    p.drawText(QRectF(100, 18, 310, 44), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Vestrima"));
    font.setPixelSize(18);
    font.setBold(false);
    // The painter keeps its own copy of a font, so a change to the local object shows only after
    // it is set again. The same holds for each font change in the letter below.
    p.setFont(font);
    p.setPen(kGrey);
    p.drawText(QRectF(100, 58, 310, 34), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("eID Middleware"));
    p.end();
    return image;
}

// The reset-PIN letter's background: an A4 page at 200 dots per inch with a palette of few colours. The
// letter code prints the date, the holder's data and the PIN into the areas left empty.
QImage LetterTemplate() {
    // A4 is 210 x 297 mm, which at 200 dots per inch gives 1653.5 x 2338.6 pixels, rounded up
    // here. The page is opaque, so the format needs no alpha.
    QImage page(1654, 2339, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter p(&page);
    // Smoothing is off for shapes and text because it would add many mixed shades along the edges,
    // and the finished page has to fit a table of at most 256 colours.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    // Drawn in the letter's logical page of 892 x 1262 units, in which the program writes its five blocks:
    // the request number at (230, 244), the holder's data in the left column (0-275) from 290 and the new PIN
    // there from 787, the date with the request id at (118, 1133) and the office at (305, 1133). Those areas
    // stay empty here.
    p.scale(1654.0 / 892.0, 2339.0 / 1262.0);
    // At about 1.854 pixels per unit, 95 units are 176 pixels, so a logo rendered at 180 is shown
    // at nearly its own size.
    p.drawImage(QRectF(40, 40, 95, 95), Logo(180));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    p.setFont(font);
    p.setPen(kDarkBlue);
    p.drawText(QRectF(540, 50, 310, 90), Qt::AlignRight | Qt::AlignTop,
               QStringLiteral(
                   "Vestrima d.o.o.\nKorisnička podrška\ntel. +385 1 000 0000\npodrska@vestrima.example"));

    p.setPen(Qt::black);
    font.setPixelSize(17);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(40, 180, 812, 30), Qt::AlignLeft, QStringLiteral("Novi inicijalni PIN kartice"));
    // Only the size changes here; the caption keeps the bold face of the heading above it.
    font.setPixelSize(15);
    p.setFont(font);
    // Right-aligned in a box that ends at x = 40 + 180 = 220, so the caption stops ten units
    // before the number printed at 230.
    p.drawText(QRectF(40, 244, 180, 24), Qt::AlignRight | Qt::AlignTop, QStringLiteral("Broj naloga:"));

    // The left column: captions and frames around the holder's data and the PIN.
    font.setPixelSize(12);
    font.setBold(false);
    p.setFont(font);
    p.setPen(kGrey);
    // The box ends at 272 + 16 = 288, just above the holder's data that begin at 290. Moving or
    // enlarging a caption must keep clear of the printed blocks in this way.
    p.drawText(QRectF(0, 272, 275, 16), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Kartica, korisnik, OIB"));
    p.drawText(QRectF(0, 766, 275, 16), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Novi inicijalni PIN"));
    p.setPen(QPen(QColor(150, 150, 150), 1));
    p.setBrush(Qt::NoBrush);
    // The frame begins where the caption's box ends, 766 + 16 = 782, and reaches down to 826, so
    // the PIN printed from 787 falls inside it.
    p.drawRoundedRect(QRectF(20, 782, 235, 44), 6, 6);

    // The text column beside it.
    p.setPen(Qt::black);
    font.setPixelSize(16);
    p.setFont(font);
    // Starts to the right of the left column, which ends at 275, and ends at 300 + 552 = 852, the
    // right edge shared by the heading's box and the footer's rule.
    const double column = 300;
    const double width = 552;
    p.drawText(QRectF(column, 350, width, 24), Qt::AlignLeft, QStringLiteral("Poštovani,"));
    p.drawText(
        QRectF(column, 390, width, 120), Qt::AlignLeft | Qt::TextWordWrap,
        QStringLiteral("Vaša je kartica na zahtjev Vašeg ureda otključana. Za karticu je postavljen novi "
                       "inicijalni PIN otisnut u ovom pismu i karticu je potrebno ponovno aktivirati:"));
    // The newlines separate the three steps, and word wrap additionally breaks a step that is
    // longer than the column.
    p.drawText(QRectF(column, 465, width, 150), Qt::AlignLeft | Qt::TextWordWrap,
               QStringLiteral("1. instalirajte programsku podršku Vestrima Middleware,\n"
                              "2. otvorite je i aktivirajte karticu novim inicijalnim PIN-om,\n"
                              "3. odaberite nove lozinke za potpisni i identifikacijski certifikat."));
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(column, 680, width, 60), Qt::AlignLeft | Qt::TextWordWrap,
               QStringLiteral("Podatke za aktivaciju čuvajte od gubitka i neovlaštenog otkrivanja."));
    // Bold is still on from the paragraph before, so this one is both bold and italic. The footer
    // has to switch both off again.
    font.setItalic(true);
    p.setFont(font);
    p.setPen(kBlue);
    p.drawText(
        QRectF(column, 860, width, 60), Qt::AlignLeft | Qt::TextWordWrap,
        QStringLiteral("Aktivirajte uslugu mobilnog identiteta Tessen i koristite karticu i na mobitelu."));

    // The footer: captions over the date and the office, the rule, the company's lines.
    font.setBold(false);
    font.setItalic(false);
    font.setPixelSize(10);
    p.setFont(font);
    p.setPen(kGrey);
    // Both footer captions start at the x of the value printed under them, 118 and 305, and their
    // boxes end at 1115 + 14 = 1129, above the values at 1133.
    p.drawText(QRectF(118, 1115, 180, 14), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("Datum, vrijeme, zahtjev"));
    p.drawText(QRectF(305, 1115, 300, 14), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Ured"));
    p.setPen(QPen(QColor(150, 150, 150), 1.5));
    p.drawLine(QPointF(40, 1200), QPointF(852, 1200));
    font.setPixelSize(11);
    p.setFont(font);
    p.setPen(kGrey);
    p.drawText(QRectF(40, 1208, 812, 40), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Vestrima d.o.o., Primjerna ulica 1, 10000 Zagreb\n"
                              "Upisano u sudski registar pod brojem 000000000 (primjer), OIB 00000000000"));
    // Painting has to be finished before the page is converted, since the conversion copies the
    // pixels as they are.
    p.end();
    // Reduces the page to one byte per pixel with a colour table. The flags ask for the nearest
    // colour instead of a dither pattern, which would speckle the flat areas.
    QImage indexed = page.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    // An image stores its resolution in dots per metre: 200 / 0.0254 = 7874.02, rounded to 7874.
    // It is set on the converted image, the one that is saved, so that a reader honouring it gets
    // the page in A4 size.
    const int dotsPerMeter = static_cast<int>(std::lround(200.0 / 0.0254));
    indexed.setDotsPerMeterX(dotsPerMeter);
    indexed.setDotsPerMeterY(dotsPerMeter);
    return indexed;
}

// The entries don't depend on each other: each draws on a fresh image, so one can be added or
// moved without touching the rest. Within an entry the order matters, as later shapes cover
// earlier ones.
void DrawAll() {
    Save(IdentityMark(64), QStringLiteral("CardConfigurator.ico"), "ICO");
    // The product logo is 63 pixels wide and high.
    Save(Logo(63), QStringLiteral("CardConfiguratorVestrima.ico"), "ICO");
    // The number in the name is not the pixel size here: this is the same 63 pixel logo as in the
    // line above.
    Save(Logo(63), QStringLiteral("Images/vestrima64.ico"), "ICO");
    Save(IdentityMark(32), QStringLiteral("Images/eidclient32.png"));
    Save(IdentityMark(64), QStringLiteral("Images/eidclient64.png"));
    Save(Logo(32), QStringLiteral("Images/vestrima32.png"));
    Save(Logo(63), QStringLiteral("Images/vestrima64.png"));
    // The program's header picture is stored under this name, although it shows the logo and two
    // lines of text and no flag.
    Save(HeaderBanner(), QStringLiteral("Images/EU_flag.png"));

    Save(Icon(16, [](QPainter& p) { Card(p, QRectF(1, 3.5, 14, 9), kDark); }),
         QStringLiteral("Images/Card_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  // The card is smaller than in the plain card icon and moved to the upper left,
                  // which leaves room for the sign drawn over its lower right corner.
                  Card(p, QRectF(0.5, 2.5, 12, 8), kDark);
                  Prohibition(p, QRectF(6, 6, 10, 10));
              }),
         QStringLiteral("Images/CardNok_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  Card(p, QRectF(0.5, 1, 11, 7.5), QColor(170, 170, 170));
                  p.setPen(QPen(kGrey, 2.2));
                  p.setBrush(QColor(200, 200, 200));
                  p.drawEllipse(QRectF(8, 8, 6, 6));
                  for (int i = 0; i < 8; ++i) {
                      // Eight teeth, 45 degrees apart, around the centre (11, 11) of the circle
                      // above. Each starts on its edge at radius 3 and ends at 4.6: for i = 0 the
                      // line runs from (14, 11) to (15.6, 11).
                      const double a = i * M_PI / 4;
                      p.drawLine(QPointF(11 + 3 * std::cos(a), 11 + 3 * std::sin(a)),
                                 QPointF(11 + 4.6 * std::cos(a), 11 + 4.6 * std::sin(a)));
                  }
              }),
         QStringLiteral("Images/Configuration_16.png"));
    Save(Icon(16, [](QPainter& p) { Cross(p, 3.5); }), QStringLiteral("Images/Delete_16.png"));
    // The margin counts in units, not pixels, so 2.5 gives this icon longer arms in proportion
    // than the 3.5 of the small one.
    Save(Icon(32, [](QPainter& p) { Cross(p, 2.5); }), QStringLiteral("Images/Delete_32.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kDark, 0.5));
                  p.setBrush(kYellow);
                  // The shaft shares the edge from (3, 11) to (5, 13) with the tip drawn next, so
                  // both polygons must change together to stay joined.
                  QPolygonF pencil({{3, 11}, {11, 3}, {13, 5}, {5, 13}});
                  p.drawPolygon(pencil);
                  p.setBrush(QColor(230, 200, 160));
                  p.drawPolygon(QPolygonF({{3, 11}, {5, 13}, {2, 14}}));
              }),
         QStringLiteral("Images/Edit_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  Disc(p, kBlue);
                  QuestionMark(p);
              }),
         QStringLiteral("Images/Help_16.png"));
    Save(Icon(32,
              [](QPainter& p) {
                  Disc(p, kBlue);
                  QuestionMark(p);
              }),
         QStringLiteral("Images/Help_32.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kGrey, 0.6));
                  p.setBrush(Qt::white);
                  p.drawPolygon(QPolygonF({{2.5, 1}, {9, 1}, {12, 4}, {12, 15}, {2.5, 15}}));
                  p.setPen(QPen(kGreen, 2.2));
                  // The two strokes cross at (11.5, 11.5) and form a plus sign over the lower
                  // right part of the page.
                  p.drawLine(QPointF(11.5, 8), QPointF(11.5, 15));
                  p.drawLine(QPointF(8, 11.5), QPointF(15, 11.5));
              }),
         QStringLiteral("Images/Import_16.png"));
    Save(Icon(16, [](QPainter& p) { Key(p, QPointF(0, 0), 1.0, kDark); }),
         QStringLiteral("Images/Key_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  Key(p, QPointF(0, 0), 0.75, QColor(160, 120, 20));
                  // Drawn last, so it lies over the first key. Its tip, (13, 13) in the key's own
                  // units, lands at 4 + 13 * 0.75 = 13.75.
                  Key(p, QPointF(4, 4), 0.75, kGrey);
              }),
         QStringLiteral("Images/Keys_16.png"));
    Save(Icon(16, [](QPainter& p) { Padlock(p, false); }), QStringLiteral("Images/Lock_16.png"));
    Save(Icon(16, [](QPainter& p) { Prohibition(p, QRectF(0, 0, 16, 16)); }),
         QStringLiteral("Images/Nok_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  Disc(p, kGreen);
                  p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                  p.setBrush(Qt::NoBrush);
                  p.drawPolyline(QPolygonF({{4.5, 8.5}, {7, 11}, {11.5, 5.5}}));
              }),
         QStringLiteral("Images/Ok_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kGrey, 0.8));
                  p.setBrush(Qt::white);
                  p.drawRect(QRectF(0.5, 4.5, 15, 7));
                  p.setPen(Qt::NoPen);
                  p.setBrush(kDark);
                  p.drawEllipse(QRectF(3, 6.5, 3, 3));
                  p.drawEllipse(QRectF(8, 6.5, 3, 3));
              }),
         QStringLiteral("Images/Password_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kGreen, 2.0));
                  p.setBrush(Qt::NoBrush);
                  // drawArc takes sixteenths of a degree, hence the factor 16. The arc starts at
                  // 60 degrees and runs 280 counter-clockwise to 340, and the arrowhead sits at
                  // its start, beside the gap of 80 degrees.
                  p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 280 * 16);
                  p.setPen(Qt::NoPen);
                  p.setBrush(kGreen);
                  p.drawPolygon(QPolygonF({{9, 0.5}, {13.5, 3}, {9, 6}}));
              }),
         QStringLiteral("Images/Refresh_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kGrey, 1.2));
                  p.setBrush(Qt::NoBrush);
                  p.drawPolyline(QPolygonF({{1.5, 10}, {1.5, 14.5}, {14.5, 14.5}, {14.5, 10}}));
                  p.setPen(Qt::NoPen);
                  p.setBrush(kBlue);
                  // The shaft ends at y = 7, where the arrowhead begins, and the tip at 12 stays
                  // above the tray's floor at 14.5.
                  p.drawRect(QRectF(6.5, 1, 3, 6));
                  p.drawPolygon(QPolygonF({{4, 7}, {12, 7}, {8, 12}}));
              }),
         QStringLiteral("Images/Save_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  // The same shield serves the high and the low icon; they differ in the mark as
                  // well as in the colour, so they can be told apart without colour.
                  Shield(p, kGreen);
                  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                  p.setBrush(Qt::NoBrush);
                  p.drawPolyline(QPolygonF({{5, 8}, {7.2, 10.2}, {11, 5.5}}));
              }),
         QStringLiteral("Images/SecurityHigh_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  Shield(p, kRed);
                  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
                  p.drawLine(QPointF(5.5, 5), QPointF(10.5, 10));
                  p.drawLine(QPointF(10.5, 5), QPointF(5.5, 10));
              }),
         QStringLiteral("Images/SecurityLow_16.png"));
    Save(Icon(16, [](QPainter& p) { Padlock(p, true); }), QStringLiteral("Images/Unlock_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(QColor(150, 110, 0), 0.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                  p.setBrush(kYellow);
                  p.drawPolygon(QPolygonF({{8, 1}, {15.5, 14.5}, {0.5, 14.5}}));
                  p.setPen(QPen(kDark, 1.8, Qt::SolidLine, Qt::RoundCap));
                  p.drawLine(QPointF(8, 5.5), QPointF(8, 10));
                  // A point takes the shape of the pen: with round caps and a width of 1.8 it
                  // becomes the round dot of the exclamation mark.
                  p.drawPoint(QPointF(8, 12.5));
              }),
         QStringLiteral("Images/Warning_16.png"));
    Save(Icon(16,
              [](QPainter& p) {
                  p.setPen(QPen(kDark, 1.6));
                  p.setBrush(QColor(210, 230, 250));
                  p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
                  p.setPen(QPen(kDark, 2.6, Qt::SolidLine, Qt::RoundCap));
                  // The handle begins at the rim: the lens has its centre at (6, 6) and radius
                  // 4.5, so its outline crosses the diagonal at about 9.2 and the round cap covers
                  // the joint.
                  p.drawLine(QPointF(9.5, 9.5), QPointF(14.5, 14.5));
              }),
         QStringLiteral("Images/Zoom_16.png"));
    Save(LetterTemplate(), QStringLiteral("ResourceFiles/Vestrima_ResetPinTemplate.png"));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Text drawing needs this object, so it has to exist before the first picture. It also comes
    // before the argument check because it takes the options Qt itself understands, such as
    // -platform, out of argc and argv; the check then counts only what is left.
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_image_generator OUTPUT_FOLDER\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    DrawAll();
    // The exit code tells a build step what happened: 0 when all pictures were written, 1 when at
    // least one was not, 2 above for a wrong call.
    return failed ? 1 : 0;
}
