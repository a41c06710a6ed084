// What the chip-initialisation tests give the Client: the chip secrets in the device key file and the four
// CAP files of the IAS-ECC applet in a folder.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/ChipCommands.h"
#include "testing/support/TestCapFiles.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Client::Testing {

inline constexpr char kCardManagerKey[] = "404142434445464748494A4B4C4D4E4F";

// The key file's chip secrets beside the test device keys.
inline void AddChipSecrets(const Orv::Middleware::Terminal::Testing::TestKeyFile& keys,
                           const std::string& managerKey) {
    std::ifstream in(keys.Path());
    std::stringstream text;
    text << in.rdbuf();
    text << "[ChipInitialization]\nTransportKey = "
         << Orv::CardSim::ToHex(Orv::CardSim::Profiles::BlankChipTransportKey())
         << "\nCardManagerKey = " << managerKey << "\n";
    keys.Write(text.str(), 0600);
}

// The four CAP files of the applet as converters write them (deflated, with data descriptors), the last one
// large enough to need several LOAD blocks.
inline void WriteCapFiles(const QString& folder, bool withUtil = true) {
    const std::pair<const char*, const char*> packages[] = {
        {"sdosystem.cap", Orv::CardSim::ChipPackages::kSdoSystem},
        {"filesystem.cap", Orv::CardSim::ChipPackages::kFileSystem},
        {"util.cap", Orv::CardSim::ChipPackages::kUtil},
        {"iasecc.cap", Orv::CardSim::ChipPackages::kIasEcc},
    };
    for (const auto& [name, aid] : packages) {
        if (!withUtil && std::string(name) == "util.cap") continue;
        Orv::Testing::WriteBytes((folder + "/" + name).toStdString(),
                                 Orv::Testing::CapFile(*Orv::CardSim::FromHex(aid), "pkg",
                                                       std::string(name) == "iasecc.cap" ? 1500 : 200,
                                                       {.deflate = true, .dataDescriptors = true}));
    }
}

// Closes every message box that comes up while it lives, each with its default button (the run's outcome is
// checked through the task signals, not through the boxes).
class MessageBoxCloser {
public:
    MessageBoxCloser() {
        QObject::connect(&timer_, &QTimer::timeout, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->isVisible()) box->done(QMessageBox::Ok);
        });
        timer_.start(10);
    }

private:
    QTimer timer_;
};

}  // namespace Orv::Middleware::Client::Testing
