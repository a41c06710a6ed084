// The tray icon and its menu.
#include "signer/app/TrayIcon.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Signer {

// Puts an icon with a Quit entry into the system tray and removes it on destruction. Quit ends the
// event loop with code 0, after which SignerMain closes the prompts and stops the service.
TrayIcon::TrayIcon() {
    QIcon icon;
    icon.addFile(":/CardConfigurator/Images/Vestrima.png", QSize(32, 32), QIcon::Normal, QIcon::Off);
    trayIcon_ = std::make_unique<QSystemTrayIcon>(icon);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        throw Terminal::TerminalException(Terminal::TerminalError::InternalError,
                                          tr("Unable to register application to system tray.").toStdString());
    }
    trayIcon_->setVisible(true);
    trayIcon_->setToolTip("Vestrima Signer");
    menu_ = std::make_unique<QMenu>();
    auto* quit = new QAction(tr("Quit"), this);
    connect(quit, &QAction::triggered, []() { QCoreApplication::exit(0); });
    menu_->addAction(quit);
    // QSystemTrayIcon does not take ownership of its context menu, so menu_ has to keep it alive.
    trayIcon_->setContextMenu(menu_.get());
}

TrayIcon::~TrayIcon() {
    if (trayIcon_) trayIcon_->setVisible(false);
}

}  // namespace Orv::Middleware::Signer
