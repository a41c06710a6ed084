// Keeps the card tool bar inside the window's width: the tool buttons that do not fit in the frame are
// hidden, and their actions are offered, in the same order, by a menu button at the row's end. A narrow
// window thus still reaches every action of the tool bar, and a wide one shows them all as buttons.
#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QToolButton>

class QAction;
class QFrame;

class CardToolbarOverflow : public QObject {
    Q_OBJECT

public:
    // The frame's helper, created (owned by the frame) on first use. The frame's layout holds only the tool
    // buttons; the menu button is the frame's child outside the layout.
    static CardToolbarOverflow* Install(QFrame* frame);

    // The menu button while some buttons are folded into it, else null.
    QToolButton* OverflowButton() const { return overflowButton; }
    // The actions of the hidden buttons, in tool bar order.
    QList<QAction*> FoldedActions() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CardToolbarOverflow(QFrame* frame);
    void Arrange();
    QToolButton* MakeOverflowButton();
    void RemoveOverflowButton();

    QFrame* frame;
    QMargins layoutMargins;  // the frame layout's own, kept while the menu button's room is added
    QPointer<QToolButton> overflowButton;
    bool arranging = false;
};
