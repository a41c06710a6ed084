// The card tool bar's overflow menu.
#include "client/CardToolbarOverflow.h"

#include <QEvent>
#include <QFrame>
#include <QLayout>
#include <QMenu>
#include <QStyle>
#include <QToolButton>

namespace {

QList<QToolButton*> LayoutButtons(QLayout* layout) {
    QList<QToolButton*> buttons;
    for (int i = 0; i < layout->count(); ++i)
        if (auto* button = qobject_cast<QToolButton*>(layout->itemAt(i)->widget())) buttons.append(button);
    return buttons;
}

}  // namespace

CardToolbarOverflow* CardToolbarOverflow::Install(QFrame* frame) {
    if (auto* existing = frame->findChild<CardToolbarOverflow*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new CardToolbarOverflow(frame);
}

CardToolbarOverflow::CardToolbarOverflow(QFrame* owner) : QObject(owner), frame(owner) {
    // The buttons no longer set the frame's (and so the window's) least width: the frame keeps room for the
    // menu button alone, and its preferred width is still that of every button.
    const QMargins margins = frame->layout()->contentsMargins();
    layoutMargins = margins;
    QToolButton probe;
    probe.setIcon(probe.style()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton));
    probe.setAutoRaise(true);
    frame->setMinimumWidth(margins.left() + margins.right() + 2 * frame->frameWidth() +
                           probe.sizeHint().width());
    frame->installEventFilter(this);
}

QList<QAction*> CardToolbarOverflow::FoldedActions() const {
    if (!overflowButton) return {};
    return overflowButton->menu()->actions();
}

bool CardToolbarOverflow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == frame) {
        switch (event->type()) {
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::LayoutRequest:
                Arrange();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void CardToolbarOverflow::Arrange() {
    if (arranging) return;
    arranging = true;
    QLayout* layout = frame->layout();
    const QMargins margins = layoutMargins;
    const int spacing = layout->spacing();
    const int available = frame->contentsRect().width() - margins.left() - margins.right();
    const QList<QToolButton*> buttons = LayoutButtons(layout);

    int needed = 0;
    for (QToolButton* button : buttons) needed += button->sizeHint().width() + (needed > 0 ? spacing : 0);
    if (needed <= available) {
        for (QToolButton* button : buttons) button->setVisible(true);
        layout->setContentsMargins(margins);
        RemoveOverflowButton();
        arranging = false;
        return;
    }

    QToolButton* menuButton = MakeOverflowButton();
    const int menuWidth = menuButton->sizeHint().width();
    // Buttons in order while they fit beside the menu button; that one and every later one go into the menu.
    QList<QAction*> folded;
    int used = 0;
    for (QToolButton* button : buttons) {
        const int width = button->sizeHint().width() + (used > 0 ? spacing : 0);
        const bool fits = folded.isEmpty() && used + width + spacing + menuWidth <= available;
        if (fits)
            used += width;
        else
            folded.append(button->defaultAction());
        button->setVisible(fits);
    }
    menuButton->menu()->clear();
    menuButton->menu()->addActions(folded);

    // The shown buttons share the row up to the menu button.
    layout->setContentsMargins(margins.left(), margins.top(), margins.right() + menuWidth + spacing,
                               margins.bottom());
    const QRect contents = frame->contentsRect().marginsRemoved(margins);
    menuButton->setGeometry(contents.right() + 1 - menuWidth, contents.top(), menuWidth, contents.height());
    menuButton->show();
    menuButton->raise();
    arranging = false;
}

QToolButton* CardToolbarOverflow::MakeOverflowButton() {
    if (overflowButton) return overflowButton;
    overflowButton = new QToolButton(frame);
    overflowButton->setObjectName(QStringLiteral("bCardToolbarOverflow"));
    overflowButton->setAutoRaise(true);
    overflowButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    overflowButton->setIcon(
        overflowButton->style()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton));
    overflowButton->setPopupMode(QToolButton::InstantPopup);
    overflowButton->setMenu(new QMenu(overflowButton));
    return overflowButton;
}

void CardToolbarOverflow::RemoveOverflowButton() {
    if (!overflowButton) return;
    // Gone at once from the frame (which then holds exactly its tool buttons), deleted once no event of its
    // own (an open menu) is running.
    QToolButton* button = overflowButton;
    overflowButton = nullptr;
    button->hide();
    button->setParent(nullptr);
    button->deleteLater();
}
