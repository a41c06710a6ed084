// Start-up failures of the Signer program end in one critical box and exit code 1: a desktop without a system
// tray (the offscreen platform has none) and a port that another program holds. The box is read and closed by
// a helper that finds it, as a user would read and close it. The program listens on a port the test chose
// (ORV_SIGNER_TEST_PORT), never on its own port 55555.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "signer/app/SignerMain.h"

namespace Orv::Middleware::Signer {
namespace {

namespace fs = std::filesystem;

struct Box {
    QString title;
    QString text;
};

// Runs the program's start-up and answers the first message box it shows.
int RunSignerAndReadBox(Box& box) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            if (QCoreApplication* application = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    application,
                    [&box] {
                        for (QWidget* widget : QApplication::topLevelWidgets()) {
                            auto* message = qobject_cast<QMessageBox*>(widget);
                            if (message == nullptr || !message->isVisible()) continue;
                            box = {message->windowTitle(), message->text()};
                            message->button(QMessageBox::Ok)->click();
                        }
                    },
                    Qt::QueuedConnection);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    char program[] = "Signer";
    char platform[] = "-platform";
    char offscreen[] = "offscreen";
    char* argv[] = {program, platform, offscreen, nullptr};
    const int code = SignerMain(3, argv);
    done = true;
    watcher.join();
    return code;
}

// A listening socket on a loopback port the system chose; -1 when none could be made.
int ListenOnSomePort(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

class SignerStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("signer-startup-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "config/ORV");
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);  // the user's certificate stores live under it
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        fs::permissions(dir_, fs::perms::owner_all);
        // A TLS source of the test's own (key and certificate made for the run).
        const std::string pem = (dir_ / "chain.pem").string();
        ASSERT_EQ(
            std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                         pem + ".key' -out '" + pem + "' >/dev/null 2>&1 && cat '" + pem + ".key' >> '" +
                         pem + "'")
                            .c_str()),
            0);
        std::ofstream(dir_ / "config/ORV/Signer.conf")
            << "[Service]\nCertificateChain=" << pem
            << "\nAllowedOrigins=https://page.example.org\nPkcs11Module=" << ORV_PKCS11_MODULE << "\n";
        ::unsetenv("ORV_DEVICE_KEY_FILE");
    }
    void TearDown() override {
        ::unsetenv("ORV_SIGNER_TEST_PORT");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(SignerStartupTest, ADesktopWithoutASystemTray) {
    // A port that was free a moment ago: the service starts, then the tray is missing.
    std::uint16_t port = 0;
    const int fd = ListenOnSomePort(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::setenv("ORV_SIGNER_TEST_PORT", std::to_string(port).c_str(), 1);
    Box box;
    EXPECT_EQ(RunSignerAndReadBox(box), 1);
    EXPECT_EQ(box.title, "Signer Error");
    EXPECT_EQ(box.text, "Internal error.\n\nUnable to register application to system tray. Error code [-1]");
}

TEST_F(SignerStartupTest, APortThatAnotherProgramHolds) {
    std::uint16_t port = 0;
    const int fd = ListenOnSomePort(port);
    ASSERT_GE(fd, 0);
    ::setenv("ORV_SIGNER_TEST_PORT", std::to_string(port).c_str(), 1);
    Box box;
    EXPECT_EQ(RunSignerAndReadBox(box), 1);
    ::close(fd);
    EXPECT_EQ(box.title, "Signer Error");
    EXPECT_EQ(box.text,
              "Internal error.\n\nUnable to start signing service on port " + QString::number(port) +
                  ".\nPlease allow access to the port and ensure port is not used by another process. Error "
                  "code [-11]");
}

}  // namespace
}  // namespace Orv::Middleware::Signer
