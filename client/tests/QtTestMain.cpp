// GoogleTest main for the Client's tests: one QApplication on the offscreen platform, with the settings of
// this run in a temporary config home so that no test touches the user's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir configHome;
    if (!configHome.isValid()) return 2;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ORV"));
    QCoreApplication::setApplicationName(QStringLiteral("ClientTests"));
    return RUN_ALL_TESTS();
}
