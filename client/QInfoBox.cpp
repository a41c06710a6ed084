// The information box: the help icon and a notice two points larger than the default label font.
#include "QInfoBox.h"

#include <QGridLayout>

QInfoBox::QInfoBox(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Being hidden explicitly, the box stays out of sight when its parent is shown, until someone
    // shows it.
    hide();
    iconLabel = new QLabel(this);
    iconLabel->setMinimumSize(32, 32);
    iconLabel->setFrameShape(QFrame::NoFrame);
    iconLabel->setPixmap(QPixmap(QStringLiteral(":/CardConfigurator/Images/Help_32.png")));
    // The picture is stretched to the label's size, which the minimum above keeps at 32 by 32 or
    // more.
    iconLabel->setScaledContents(true);
    textLabel = new QLabel(this);
    QFont font = textLabel->font();
    // Relative to the label's own font: 9 points become 11.
    font.setPointSize(font.pointSize() + 2);
    textLabel->setFont(font);
    auto* layout = new QGridLayout(this);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    layout->setVerticalSpacing(5);
    layout->setHorizontalSpacing(10);
    layout->addWidget(iconLabel, 0, 0);
    layout->addWidget(textLabel, 0, 1);
}

void QInfoBox::setText(QString text) { textLabel->setText(text); }
