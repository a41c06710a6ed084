// Draws the signer's tray icon (32 x 32 PNG): a pen nib over a card, in flat colours. Run at build time; the
// output is the same on every run.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: DrawSignerIcon OUTPUT.png\n");
        return 2;
    }
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The card.
    painter.setPen(QPen(QColor(0x1F, 0x3A, 0x5F), 1.5));
    painter.setBrush(QColor(0x3C, 0x78, 0xB4));
    painter.drawRoundedRect(QRectF(2.5, 8.5, 27, 18), 3, 3);
    // Its chip.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xE8, 0xC5, 0x4A));
    painter.drawRoundedRect(QRectF(6, 13, 7, 6), 1, 1);
    // The pen nib, writing a stroke.
    QPainterPath nib;
    nib.moveTo(27, 3);
    nib.lineTo(30, 6);
    nib.lineTo(19, 17);
    nib.lineTo(15, 18);
    nib.lineTo(16, 14);
    nib.closeSubpath();
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
    painter.setBrush(QColor(0xF5, 0xF5, 0xF5));
    painter.drawPath(nib);
    painter.setPen(QPen(QColor(0xF5, 0xF5, 0xF5), 1.5));
    painter.drawLine(QPointF(16, 23), QPointF(26, 23));
    painter.end();
    return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
