// The two activation dialogs: their forms, the texts they fill in, and the code field's rule.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "client/QActivationCodeDialog.h"
#include "client/QActivationInfoDialog.h"
#include "testing/support/QtPrinters.h"

namespace {

// Runs the action on the dialog once its modal loop runs.
void WhenShown(QDialog& dialog, std::function<void()> action) {
    // A zero timer fires only when an event loop runs, so it can be set before the blocking call
    // that shows the dialog. The action is captured by copy because this function's parameter is
    // gone by then. It has to close the dialog in the end, as nothing else in these tests leaves
    // the modal loop.
    QTimer::singleShot(0, &dialog, [&dialog, action] {
        if (dialog.isVisible()) action();
    });
}

// Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. A
// missing child is reported by name and comes back as null, so a pointer needed inside the modal
// loop is asserted by the test first.
template <typename T>
T* Child(QObject& parent, const char* name) {
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

TEST(ActivationDialogsTest, InfoDialogFormAndTexts) {
    const struct {
        QString methodType;
        QString infoText;
    } cases[] = {
        {"sms", "Your card has been configured for SMS activation"},
        {"email", "Your card has been configured for E-Mail activation"},
        {"fax", "Your card has been configured for SMS activation"},  // the form's own text stays
    };
    for (const auto& c : cases) {
        // Declared before the dialog so that the dialog is destroyed first and leaves its parent's
        // child list. In the other order the parent would delete an object that lives on the
        // stack.
        QWidget parent;
        QActivationInfoDialog dialog(&parent);
        EXPECT_EQ(dialog.parent(), &parent);
        EXPECT_EQ(dialog.size(), QSize(652, 212));
        EXPECT_EQ(dialog.windowTitle(), "Activation info");
        auto* send = Child<QPushButton>(dialog, "bSendCode");
        ASSERT_NE(send, nullptr);
        EXPECT_EQ(send->text(), "Send Code");
        WhenShown(dialog, [send] { send->click(); });
        // The click set up above closes the dialog during this call, and 1 is QDialog::Accepted.
        // The labels are read afterwards, as closing only hides the dialog.
        EXPECT_EQ(dialog.ExecMethodInfo(c.methodType, "<b>+385 91 123 4567</b>"), 1);
        EXPECT_EQ(Child<QLabel>(dialog, "lInfoText")->text(), c.infoText);
        auto* receiver = Child<QLabel>(dialog, "lInfoReceiverText");
        EXPECT_EQ(receiver->text(), "Activation code will be sent to <b>+385 91 123 4567</b>");
        // As plain text, the tags in the receiver appear as typed characters instead of turning
        // the number bold.
        EXPECT_EQ(receiver->textFormat(), Qt::PlainText) << "the service's text is never markup";
    }
}

TEST(ActivationDialogsTest, InfoDialogClosedWithoutSendCodeIsRejected) {
    QActivationInfoDialog dialog(nullptr);
    WhenShown(dialog, [&dialog] { dialog.reject(); });
    EXPECT_EQ(dialog.ExecMethodInfo("sms", "x"), 0);
}

TEST(ActivationDialogsTest, CodeDialogFormAndTexts) {
    QActivationCodeDialog dialog(nullptr);
    EXPECT_EQ(dialog.size(), QSize(694, 295));
    EXPECT_EQ(dialog.windowTitle(), "Validate activation code");
    EXPECT_EQ(Child<QLabel>(dialog, "lEnterCode")->text(), "Enter received 6 digit code");
    auto* cont = Child<QPushButton>(dialog, "bContinue");
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->text(), "Continue");
    EXPECT_FALSE(cont->isEnabled());
    EXPECT_EQ(Child<QWidget>(dialog, "frame")->geometry(), QRect(30, 160, 631, 111));
    EXPECT_EQ(Child<QWidget>(dialog, "leCode")->geometry(), QRect(10, 50, 211, 51));

    WhenShown(dialog, [&dialog] { dialog.reject(); });
    // The hour, minute and second are all below ten to check the padding: 5, 7 and 9 must appear
    // as 05:07:09.
    EXPECT_EQ(dialog.ExecCodeEntry("user@example.org", QDateTime(QDate(2026, 12, 17), QTime(5, 7, 9))), 0);
    EXPECT_EQ(Child<QLabel>(dialog, "lSentTo")->text(), "Activation code sent to: user@example.org");
    EXPECT_EQ(Child<QLabel>(dialog, "lExpiresAt")->text(), "Activation code expires at: 17.12.2026 05:07:09");

    WhenShown(dialog, [&dialog] { dialog.reject(); });
    // An invalid time formats as empty text. Showing the same dialog a second time also proves
    // that the earlier expiry is replaced and not left standing.
    dialog.ExecCodeEntry("x", QDateTime());
    EXPECT_EQ(Child<QLabel>(dialog, "lExpiresAt")->text(), "Activation code expires at: ");
}

TEST(ActivationDialogsTest, CodeFieldAcceptsExactlySixDecimalDigits) {
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"12345", false},
        {"123456", true},
        {"1234567", false},
        {"12a456", false},
        {"12 456", false},
        {"", false},
        {QString::fromUtf8("١٢٣٤٥٦"), true},        // Arabic-Indic digits are decimal digits
        {QString::fromUtf8("１２３４５６"), true},  // full-width digits too
        {QString::fromUtf8("12345½"), false},
    };
    // The last case has six characters, and its final one is numeric but no decimal digit, so a
    // rule that merely asked for numeric characters would wrongly pass it.
    for (const auto& c : cases) {
        QActivationCodeDialog dialog(nullptr);
        auto* code = Child<QLineEdit>(dialog, "leCode");
        auto* cont = Child<QPushButton>(dialog, "bContinue");
        ASSERT_TRUE(code && cont);
        // Capturing by reference works because the lambda runs inside ExecCodeEntry below, while
        // this round's variables still exist.
        WhenShown(dialog, [&] {
            code->setText("654321");  // a valid code first: an invalid one must make it forgotten
            EXPECT_TRUE(cont->isEnabled());
            code->setText(c.text);
            EXPECT_EQ(cont->isEnabled(), c.valid) << c.text.toStdString();
            EXPECT_EQ(dialog.Code(), c.valid ? c.text : QString()) << c.text.toStdString();
            // Both branches close the dialog, which the modal loop needs. A disabled button
            // ignores click(), so an invalid code must take the reject path, and the result of
            // ExecCodeEntry then tells the two apart.
            if (cont->isEnabled())
                cont->click();
            else
                dialog.reject();
        });
        EXPECT_EQ(dialog.ExecCodeEntry("x", QDateTime::currentDateTime()), c.valid ? 1 : 0);
    }
}

}  // namespace
