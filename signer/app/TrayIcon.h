// The signer's presence in the system tray: an icon whose one menu entry "Quit" ends the program.
#pragma once

#include <QObject>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace Orv::Middleware::Signer {

class TrayIcon : public QObject {
    Q_OBJECT

public:
    // Shows the icon. Throws TerminalException (-1) when the desktop has no system tray.
    TrayIcon();
    // Hides the icon at once.
    ~TrayIcon() override;

private:
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace Orv::Middleware::Signer
