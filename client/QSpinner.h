// An animated ring of eight rounded bars, turning 30 degrees per step while it runs.
#pragma once

#include <QColor>
#include <QWidget>

class QSpinner : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)

public:
    explicit QSpinner(QWidget* parent = nullptr);

    bool isAnimated() const;
    bool isDisplayedWhenStopped() const;
    int animationDelay() const { return delay; }
    const QColor& color() const { return colorValue; }
    int currentAngle() const { return angle; }

    // The bar geometry paintEvent uses for a widget whose smaller side is `side` pixels.
    struct Geometry {
        int outer, inner, barLength, barWidth, barHeight, x, y, cornerRadius;
    };
    static Geometry ComputeGeometry(int side);

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;

public slots:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(QColor color);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int angle = 0;
    int timerId = -1;
    int delay = 75;
    bool displayedWhenStopped = false;
    QColor colorValue = Qt::black;
};
