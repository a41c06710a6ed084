// The busy spinner: geometry from the widget's smaller side, eight bars fading by 1/12 each.
#include "QSpinner.h"

#include <QPainter>

// Draws a turning ring of fading bars, driven by a widget timer. Each tick advances the angle and
// requests a repaint, and paintEvent derives everything else from that angle, the colour and the
// widget's size. A timerId of -1 means stopped, and the start, stop and delay methods all keep to
// that.
QSpinner::QSpinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

bool QSpinner::isAnimated() const { return timerId != -1; }

bool QSpinner::isDisplayedWhenStopped() const { return displayedWhenStopped; }

// Calling this while running only resets the angle; the existing timer is kept, so a second one is
// never started.
void QSpinner::startAnimation() {
    angle = 0;
    if (timerId == -1) timerId = startTimer(delay, Qt::CoarseTimer);
}

void QSpinner::stopAnimation() {
    if (timerId != -1) killTimer(timerId);
    timerId = -1;
    update();
}

void QSpinner::setAnimationDelay(int newDelay) {
    if (timerId != -1) {
        killTimer(timerId);
        // A running timer keeps the interval it was started with, so it is replaced; the angle
        // carries on.
        delay = newDelay;
        timerId = startTimer(delay, Qt::CoarseTimer);
    } else {
        delay = newDelay;
    }
}

void QSpinner::setDisplayedWhenStopped(bool state) {
    displayedWhenStopped = state;
    update();
}

void QSpinner::setColor(QColor newColor) {
    colorValue = newColor;
    update();
}

QSize QSpinner::sizeHint() const { return QSize(20, 20); }

int QSpinner::heightForWidth(int w) const { return w; }

void QSpinner::timerEvent(QTimerEvent*) {
    angle = (angle + 30) % 360;
    update();
}

// Results are cut to whole pixels. Side 20 gives half 9.5, outer 9, inner 3, length 6, width 2,
// height 4, x -1, y -9 and radius 1.
QSpinner::Geometry QSpinner::ComputeGeometry(int side) {
    Geometry g{};
    const double half = (side - 1) * 0.5;
    g.outer = static_cast<int>(half);
    g.inner = static_cast<int>(half * 0.38);
    g.barLength = g.outer - g.inner;
    g.barWidth = static_cast<int>(side > 32 ? g.barLength * 0.23 : g.barLength * 0.35);
    g.barHeight = static_cast<int>(g.barLength * 0.8);
    g.x = static_cast<int>(-g.barWidth * 0.5);
    g.y = -(g.inner + g.barLength);
    g.cornerRadius = g.barWidth / 2;
    return g;
}

void QSpinner::paintEvent(QPaintEvent*) {
    if (!displayedWhenStopped && !isAnimated()) return;
    const int side = qMin(width(), height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Geometry g = ComputeGeometry(side);
    for (int i = 0; i < 8; ++i) {
        QColor barColor = colorValue;
        barColor.setAlphaF(1.0f - static_cast<float>(i) / 12.0f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(barColor);
        painter.save();
        painter.translate(rect().center());
        // Bar 0 leads at full opacity and later bars trail by 30 degrees each, down to 5/12
        // opacity for bar 7.
        painter.rotate(angle - i * 30.0);
        painter.drawRoundedRect(g.x, g.y, g.barWidth, g.barHeight, g.cornerRadius, g.cornerRadius,
                                Qt::AbsoluteSize);
        painter.restore();
    }
}
