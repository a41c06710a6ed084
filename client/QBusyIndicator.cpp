// The status bar's busy indicator: its spinner's running state is the window's busy state.
#include "QBusyIndicator.h"

#include <QGridLayout>

QBusyIndicator::QBusyIndicator(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Starts hidden, matching a spinner that is not yet running; setIsBusy changes both together.
    hide();
    spinner = new QSpinner(this);
    label = new QLabel(this);
    auto* layout = new QGridLayout(this);
    layout->setAlignment(Qt::AlignVCenter);
    layout->setHorizontalSpacing(5);
    layout->addWidget(spinner, 0, 0, 1, 1);
    layout->addWidget(label, 0, 1, 1, 1);
}

void QBusyIndicator::setIsBusy(bool busy) {
    // The spinner holds the only record of the busy state. A repeated value returns here, so a
    // running animation is not started again and visibility stays untouched.
    if (busy == spinner->isAnimated()) return;
    if (busy) {
        spinner->startAnimation();
        show();
    } else {
        spinner->stopAnimation();
        hide();
    }
}

void QBusyIndicator::setBusyText(QString text) {
    if (label->text() != text) label->setText(text);
}
