// The machine identifier and the update notice: which reply shows what, and which address is opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "client/VersionCheck.h"
#include "client/tests/UrlRecorder.h"
#include "testing/support/QtPrinters.h"

namespace Orv::Middleware::Client {
namespace {

using ClientTesting::UrlRecorder;

// What a message box looked like when it was answered.
struct SeenBox {
    // Stays 0 when no box was answered, which is how a test tells that none was handled.
    int count = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QList<QMessageBox::StandardButton> buttons;
};

// Answers the next message box: with the standard button, or with Escape when none is given.
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton answer) {
    // Has to be called before the code that opens the box, since that call blocks: the timer then
    // fires inside the box's own event loop. `seen` is captured by reference and must outlive the
    // answer.
    QTimer::singleShot(0, [&seen, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            // Queues another attempt until a message box is the active modal window. This has no
            // limit, so it is meant only for cases where a box does appear.
            AnswerNextBox(seen, answer);  // not shown yet
            return;
        }
        ++seen.count;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        // The buttons are recorded before the answer closes the box, in the order in which the box
        // lists them.
        for (auto* button : box->buttons()) seen.buttons.append(box->standardButton(button));
        // Any other answer must be a button the box really has, because button() returns null for
        // one it lacks.
        if (answer == QMessageBox::NoButton)
            box->reject();  // Escape, the title bar's close button
        else
            box->button(answer)->click();
    });
}

TEST(VersionCheckTest, MachineIdIsCreatedOnceAndKept) {
    QString first;
    {
        // The scope ends before the file is read: destroying QSettings writes pending changes to
        // disk.
        QSettings settings;
        // Removes an id left by an earlier run or test, so that the call below has to create one.
        settings.remove("mid");
        first = ReadOrCreateMachineId(settings);
    }
    // Expects the braced form in lowercase hexadecimal, with groups of 8, 4, 4, 4 and 12 digits.
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    // Stored in the user's settings file under the temporary config home of this run.
    const QString file = QSettings().fileName();
    EXPECT_TRUE(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << file.toStdString();
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // Looks at the raw file, so the id must be stored under "mid" with its braces and without any
    // quoting.
    EXPECT_TRUE(stored.readAll().contains("mid=" + first.toLatin1()));

    // A new settings object finds the stored id, and the function returns it instead of making
    // another.
    QSettings again;
    EXPECT_EQ(ReadOrCreateMachineId(again), first);
}

TEST(VersionCheckTest, RequestAndReplyMembers) {
    // Four plain strings go in, and their order decides which member each one fills; comparing
    // whole objects also catches a surplus member.
    const QJsonObject request = CheckVersionRequest("1.7.0", "vestrimaMiddleware", "windows", "{id}");
    EXPECT_EQ(request, (QJsonObject{{"installed_version", "1.7.0"},
                                    {"product_code", "vestrimaMiddleware"},
                                    {"platform", "windows"},
                                    {"machine_id", "{id}"}}));
    // The string "true" does not make the reply unreadable: it is parsed, its other members are
    // kept, and the update merely counts as not required.
    const std::optional<VersionReply> reply = ParseVersionReply(
        {{"update_required", "true"}, {"update_url", "https://x/"}, {"latest_version", "1.8.0"}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->updateRequired) << "only the JSON boolean true counts";
    EXPECT_EQ(reply->updateUrl, "https://x/");
    EXPECT_EQ(reply->latestVersion, "1.8.0");
}

// A reply that names no latest version says nothing about an update (a body that is not JSON reads as {}).
TEST(VersionCheckTest, ReplyWithoutALatestVersionIsUnreadable) {
    // The latest version is absent in the first two cases, then empty, a number and an object;
    // only a non-empty string would count. An update_required of true does not rescue a reply
    // without one.
    const QJsonObject cases[] = {
        {},
        {{"update_required", true}, {"update_url", "https://x/"}},
        {{"update_url", "https://x/"}, {"latest_version", ""}},
        {{"update_url", "https://x/"}, {"latest_version", 2}},
        {{"update_url", "https://x/"}, {"latest_version", QJsonObject{{"major", 2}}}},
    };
    for (const QJsonObject& object : cases)
        EXPECT_FALSE(ParseVersionReply(object)) << QJsonDocument(object).toJson().toStdString();
}

TEST(VersionCheckTest, OnlyHttpsAddressesAreOpened) {
    const struct {
        QString url;
        bool openable;
    } cases[] = {
        {"https://download.example.org/client-1.8.0.deb", true},
        {"HTTPS://download.example.org/", true},
        {"http://download.example.org/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///nohost", false},
        {"/relative/path", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOpenableUpdateUrl(c.url), c.openable) << c.url.toStdString();
}

TEST(VersionCheckTest, NoticeTable) {
    const QString url = "https://download.example.org/client-1.7.1.deb";
    // Each row gives the installed version, the reply and the answer, then what must be seen.
    // Versions are compared as text: equal ones show no box even when the update is required,
    // while "1.7" against "1.7.0" does show one. The values are positional, so a new field must be
    // added at the same place in every row.
    const struct {
        const char* name;
        QString installed;
        VersionReply reply;
        QMessageBox::StandardButton answer;  // NoButton: closed with Escape
        // When false, no answer is queued and the four box fields after it are not compared.
        bool shown;
        QMessageBox::Icon icon;
        // Plain text, unlike the body: a version of "<b>2.0</b>" stays as it is here but appears
        // as "&lt;b&gt;2.0&lt;/b&gt;" in the text.
        QString title;
        // HTML. The address stands in a single-quoted href, so an apostrophe in it has to become
        // "&#39;" or it would end the attribute early. An address that may not be opened appears
        // as escaped text without a link.
        QString text;
        // A required update offers Open alone, and there even Escape opens the address; an
        // optional one has Close as well, and Escape opens nothing.
        QList<QMessageBox::StandardButton> buttons;
        // Empty also for a required update answered with Open when its address is a file URL: the
        // notice is shown, but nothing is opened.
        QList<QUrl> opened;
    } cases[] = {
        {"same version", "1.7.0", {true, url, "1.7.0"}, QMessageBox::Open, false, {}, {}, {}, {}, {}},
        {"textual comparison",
         "1.7.0",
         {false, url, "1.7"},
         QMessageBox::Close,
         true,
         QMessageBox::Information,
         "Update Available (1.7)",
         "<p>New update available for download (1.7)</p><a href='" + url + "'>" + url + "</a>",
         {QMessageBox::Open, QMessageBox::Close},
         {}},
        {"available, opened",
         "1.7.0",
         {false, url, "1.7.1"},
         QMessageBox::Open,
         true,
         QMessageBox::Information,
         "Update Available (1.7.1)",
         "<p>New update available for download (1.7.1)</p><a href='" + url + "'>" + url + "</a>",
         {QMessageBox::Open, QMessageBox::Close},
         {QUrl(url)}},
        {"available, escaped",
         "1.7.0",
         {false, url, "1.7.1"},
         QMessageBox::NoButton,
         true,
         QMessageBox::Information,
         "Update Available (1.7.1)",
         "<p>New update available for download (1.7.1)</p><a href='" + url + "'>" + url + "</a>",
         {QMessageBox::Open, QMessageBox::Close},
         {}},
        {"required, opened",
         "1.7.0",
         {true, url, "1.8.0"},
         QMessageBox::Open,
         true,
         QMessageBox::Warning,
         "Update Required (1.8.0)",
         "<p>New critical update available for download (1.8.0)</p><p>Please install update as soon as "
         "possible</p><a href='" +
             url + "'>" + url + "</a>",
         {QMessageBox::Open},
         {QUrl(url)}},
        {"required, escaped still opens",
         "1.7.0",
         {true, url, "1.8.0"},
         QMessageBox::NoButton,
         true,
         QMessageBox::Warning,
         "Update Required (1.8.0)",
         "<p>New critical update available for download (1.8.0)</p><p>Please install update as soon as "
         "possible</p><a href='" +
             url + "'>" + url + "</a>",
         {QMessageBox::Open},
         {QUrl(url)}},
        {"required, file url never opened",
         "1.7.0",
         {true, "file:///etc/passwd", "1.8.0"},
         QMessageBox::Open,
         true,
         QMessageBox::Warning,
         "Update Required (1.8.0)",
         "<p>New critical update available for download (1.8.0)</p><p>Please install update as soon as "
         "possible</p>file:///etc/passwd",
         {QMessageBox::Open},
         {}},
        {"markup from the service is escaped",
         "1.7.0",
         {false, "https://x.example/a'b", "<b>2.0</b>"},
         QMessageBox::Open,
         true,
         QMessageBox::Information,
         "Update Available (<b>2.0</b>)",
         "<p>New update available for download (&lt;b&gt;2.0&lt;/b&gt;)</p><a "
         "href='https://x.example/a&#39;b'>https://x.example/a&#39;b</a>",
         {QMessageBox::Open, QMessageBox::Close},
         {QUrl("https://x.example/a'b")}},
        {"an address that is no URL is only text",
         "1.7.0",
         {false, "https://x.example/<i>", "2.0"},
         QMessageBox::Open,
         true,
         QMessageBox::Information,
         "Update Available (2.0)",
         "<p>New update available for download (2.0)</p>https://x.example/&lt;i&gt;",
         {QMessageBox::Open, QMessageBox::Close},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so addresses from one row cannot count in the next, and in place
        // before the notice can open anything.
        UrlRecorder recorder;
        SeenBox seen;
        QWidget window;
        // Queued ahead of the blocking call below. In the row without a box it would keep
        // rescheduling itself and hold a reference to a `seen` that is gone.
        if (c.shown) AnswerNextBox(seen, c.answer);
        ShowVersionNotice(&window, c.installed, c.reply);
        EXPECT_EQ(seen.count, c.shown ? 1 : 0);
        if (c.shown) {
            EXPECT_EQ(seen.icon, c.icon);
            EXPECT_EQ(seen.title, c.title);
            EXPECT_EQ(seen.text, c.text);
            EXPECT_EQ(seen.buttons, c.buttons);
        }
        // Checked for every row, so the one without a box also proves that nothing was opened
        // silently.
        EXPECT_EQ(recorder.opened, c.opened);
    }
}

}  // namespace
}  // namespace Orv::Middleware::Client
