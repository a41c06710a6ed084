// The spinner, the busy indicator and the information box.
#include <QImage>
#include <QTest>
#include <QTimerEvent>
#include <cmath>

#include "CardConfigurator.h"
#include "QBusyIndicator.h"
#include "QInfoBox.h"
#include "QSpinner.h"

namespace {

// One step of the spinner's timer, delivered by hand so that the test sees every step.
void Step(QSpinner& spinner) {
    QTimerEvent event(0);
    QCoreApplication::sendEvent(&spinner, &event);
}

// The spinner as drawn on a transparent image.
QImage Drawn(QSpinner& spinner) {
    QImage image(spinner.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The opacity of the drawn ring at the clock position (12 at the top, 3 to the right), halfway along a bar.
int AlphaAt(const QImage& image, double hour) {
    const double radians = hour * 30.0 * M_PI / 180.0;
    const QPoint centre = image.rect().center();
    const double distance = 18.0;  // a 50-pixel spinner's bars reach from 9 to 24 pixels from the centre
    return qAlpha(image.pixel(centre.x() + qRound(distance * std::sin(radians)),
                              centre.y() - qRound(distance * std::cos(radians))));
}

// Antialiasing may shade the sampled pixel of a slanted bar a little.
bool Near(int alpha, double expected) { return std::abs(alpha - qRound(255 * expected)) <= 3; }

}  // namespace

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void SpinnerGeometry_data() {
        QTest::addColumn<int>("side");
        QTest::addColumn<QList<int>>("expected");  // outer, inner, length, width, height, x, y, radius
        QTest::newRow("20x20") << 20 << QList<int>{9, 3, 6, 2, 4, -1, -9, 1};
        QTest::newRow("40x30") << 30 << QList<int>{14, 5, 9, 3, 7, -1, -14, 1};
        QTest::newRow("50") << 50 << QList<int>{24, 9, 15, 3, 12, -1, -24, 1};
        QTest::newRow("32 uses 0.35") << 32 << QList<int>{15, 5, 10, 3, 8, -1, -15, 1};
        QTest::newRow("33 uses 0.23") << 33 << QList<int>{16, 6, 10, 2, 8, -1, -16, 1};
    }
    void SpinnerGeometry() {
        QFETCH(int, side);
        QFETCH(QList<int>, expected);
        const QSpinner::Geometry g = QSpinner::ComputeGeometry(side);
        const QList<int> actual{g.outer,     g.inner, g.barLength, g.barWidth,
                                g.barHeight, g.x,     g.y,         g.cornerRadius};
        QCOMPARE(actual, expected);
    }

    void SpinnerTurnsOnlyWhileRunning() {
        QSpinner spinner;
        spinner.setAnimationDelay(10);
        QVERIFY2(!spinner.isAnimated(), "a new delay does not start a stopped spinner");
        spinner.startAnimation();
        QVERIFY(spinner.isAnimated());
        QTRY_VERIFY(spinner.currentAngle() != 0);   // its own timer turns it
        spinner.setAnimationDelay(60 * 60 * 1000);  // from here on only the steps sent by hand
        const QList<int> expected{30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 0};
        spinner.startAnimation();
        QCOMPARE(spinner.currentAngle(), 0);
        QList<int> angles;
        for (int i = 0; i < 12; ++i) {
            Step(spinner);
            angles << spinner.currentAngle();
        }
        QCOMPARE(angles, expected);
        Step(spinner);
        spinner.startAnimation();
        QCOMPARE(spinner.currentAngle(), 0);  // a running spinner starts its turn again
        Step(spinner);
        spinner.stopAnimation();
        QVERIFY(!spinner.isAnimated());
        QCOMPARE(spinner.currentAngle(), 30);  // the ring stays where it stopped
    }

    // The first bar points at the angle, fully opaque; the seven behind it, 30 degrees apart against the
    // turn, fade by a twelfth each; the four positions behind the tail stay empty.
    void SpinnerDrawsTheRingAtItsAngle() {
        QSpinner spinner;
        spinner.resize(50, 50);
        QVERIFY2(
            Drawn(spinner) ==
                [&] {
                    QImage empty(spinner.size(), QImage::Format_ARGB32);
                    empty.fill(Qt::transparent);
                    return empty;
                }(),
            "a stopped spinner draws nothing");
        spinner.setDisplayedWhenStopped(true);
        QImage image = Drawn(spinner);
        QCOMPARE(AlphaAt(image, 12), 255);
        QVERIFY(Near(AlphaAt(image, 11), 1 - 1 / 12.0));
        QVERIFY(Near(AlphaAt(image, 5), 1 - 7 / 12.0));
        for (int hour : {1, 2, 3, 4}) QCOMPARE(AlphaAt(image, hour), 0);

        spinner.setAnimationDelay(60 * 60 * 1000);
        spinner.startAnimation();
        Step(spinner);
        spinner.stopAnimation();
        image = Drawn(spinner);
        QVERIFY(Near(AlphaAt(image, 1), 1));
        QVERIFY(Near(AlphaAt(image, 12), 1 - 1 / 12.0));
        QCOMPARE(AlphaAt(image, 2), 0);
    }

    void BusyIndicatorShowsARunningSpinnerWhileBusy() {
        QBusyIndicator indicator;
        QVERIFY(indicator.isHidden());
        QVERIFY(!indicator.isBusy());
        indicator.setBusyText("Loading Data...");
        indicator.setIsBusy(true);
        indicator.setIsBusy(true);
        QVERIFY(!indicator.isHidden());
        QVERIFY(indicator.Spinner()->isAnimated());
        QCOMPARE(indicator.busyText(), QString("Loading Data..."));
        QCOMPARE(indicator.Label()->text(), QString("Loading Data..."));
        indicator.setIsBusy(false);
        QVERIFY(indicator.isHidden());
        QVERIFY(!indicator.Spinner()->isAnimated());
        QCOMPARE(indicator.busyText(), QString("Loading Data..."));  // the text is kept
    }

    void InfoBoxShowsTheHelpIconAndALargerText() {
        InitClientResources();
        QInfoBox box;
        QVERIFY(box.isHidden());
        box.setText("Please insert the card into reader.");
        QCOMPARE(box.text(), QString("Please insert the card into reader."));
        QCOMPARE(box.TextLabel()->text(), box.text());
        QVERIFY(!box.IconLabel()->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(box.TextLabel()->font().pointSize(), QLabel().font().pointSize() + 2);
    }
};

QTEST_MAIN(WidgetsTest)
#include "WidgetsTest.moc"
