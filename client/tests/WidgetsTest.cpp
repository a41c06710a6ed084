// The spinner, the busy indicator and the information box.
#include <QTest>

#include "QBusyIndicator.h"
#include "QInfoBox.h"
#include "QSpinner.h"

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
};

QTEST_MAIN(WidgetsTest)
#include "WidgetsTest.moc"
