// What the configuration scripts' tests share: independent encoders of the expected bytes, the tables of
// what a simulated card holds afterwards, and the progress lines of the "Terminal" logger.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "terminal/FileSystem.h"
#include "terminal/Logger.h"
#include "terminal/perso/SodRequest.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::Middleware::Terminal::Testing {

namespace Sim = Orv::CardSim;

// ---- independent encoders of the expected bytes ------------------------------------------------------

inline std::string Tlv(const std::string& tagHex, const std::string& valueHex) {
    const std::size_t length = valueHex.size() / 2;
    char buffer[32];
    if (length < 0x80)
        std::snprintf(buffer, sizeof buffer, "%02zX", length);
    else if (length < 0x100)
        std::snprintf(buffer, sizeof buffer, "81%02zX", length);
    else
        std::snprintf(buffer, sizeof buffer, "82%04zX", length);
    return tagHex + buffer + valueHex;
}
inline std::string Hx(const Sim::Bytes& bytes) { return Sim::ToHex(bytes); }
inline std::string Text(const std::string& text) { return HexOf(text); }
inline std::string Padded(const std::string& contentHex, std::size_t size) {
    return contentHex + std::string(size * 2 - contentHex.size(), '0');
}

// The FCP a CREATE FILE must carry: 62 { 80 size, 88 SFI (empty for none), 82 01, 83 id, A1 { 8C rules } }
// for an EF, 62 { 82 38, 83 id, A1 { 8C rules } } for a DF.
inline std::string EfFcp(const std::string& id, std::size_t size, const std::string& rules,
                         const std::string& sfi = "") {
    char sizeHex[8];
    std::snprintf(sizeHex, sizeof sizeHex, "%04zX", size);
    return Tlv("62", Tlv("80", sizeHex) + Tlv("88", sfi) + Tlv("82", "01") + Tlv("83", id) +
                         Tlv("A1", Tlv("8C", rules)));
}
inline std::string DfFcp(const std::string& id, const std::string& rules) {
    return Tlv("62", Tlv("82", "38") + Tlv("83", id) + Tlv("A1", Tlv("8C", rules)));
}

// ---- what the simulated card holds afterwards ------------------------------------------------------

// One line per file, by path: "path size rules content" for an EF, "path DF rules" for a DF.
inline std::map<std::string, std::string> FileTable(const Sim::CardFile& folder,
                                                    const std::string& prefix = "") {
    std::map<std::string, std::string> table;
    for (const Sim::CardFile& file : folder.children) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", file.id);
        const std::string path = prefix + id;
        if (file.IsDedicated()) {
            table[path] = "DF " + Hx(file.accessRules);
            auto inner = FileTable(file, path);
            table.insert(inner.begin(), inner.end());
        } else {
            table[path] =
                std::to_string(file.content.size()) + " " + Hx(file.accessRules) + " " + Hx(file.content);
        }
    }
    return table;
}

// One line per security data object, by "class/reference": its header, then each value template with the
// secret elements shown by their length only ("82#6").
inline std::map<std::string, std::string> ObjectTable(const Sim::SecurityObjectStore& store) {
    const auto secretIn = [](const Sim::Bytes& templateTag, const Sim::Bytes& tag) {
        if (templateTag == Sim::Bytes{0x7F, 0x41}) return tag == Sim::Bytes{0x82};
        if (templateTag == Sim::Bytes{0xA2}) return tag == Sim::Bytes{0x90} || tag == Sim::Bytes{0x91};
        if (templateTag == Sim::Bytes{0x7F, 0x48}) return tag.size() == 1 && tag[0] >= 0x92 && tag[0] <= 0x96;
        return false;
    };
    std::map<std::string, std::string> table;
    for (const auto& [key, object] : const_cast<Sim::SecurityObjectStore&>(store).All()) {
        std::string line = "A0=" + Hx(object.header);
        for (const auto& [tag, content] : object.values) {
            line += " " + Hx(tag) + "=";
            for (const Sim::TlvElement& e : Sim::ParseTlv(content).value_or(std::vector<Sim::TlvElement>{})) {
                if (secretIn(tag, e.tag))
                    line += Hx(e.tag) + "#" + std::to_string(e.value.size());
                else
                    line += Sim::ToHex(Sim::EncodeTlv(e.tag, e.value));
            }
        }
        char name[8];
        std::snprintf(name, sizeof name, "%02X/%02X", key.first, key.second);
        table[name] = line;
    }
    return table;
}

// The CREATE FILE commands the card received, by file identifier: their FCP.
inline std::map<std::string, std::string> CreatedFcps(const Sim::SimulatedCard& card) {
    std::map<std::string, std::string> fcps;
    for (const auto& entry : card.Trace()) {
        const auto& c = entry.command;
        if (c.size() > 5 && c[1] == 0xE0) {
            const Sim::Bytes fcp(c.begin() + 5, c.begin() + 5 + c[4]);
            const Sim::Bytes marker{0x83, 0x02};
            const auto at = std::search(fcp.begin(), fcp.end(), marker.begin(), marker.end());
            if (fcp.end() - at >= 4) fcps[Hx(Sim::Bytes(at + 2, at + 4))] = Hx(fcp);
        }
    }
    return fcps;
}

// ---- progress lines --------------------------------------------------------------------------------

// The "Terminal" logger writes to a file of the test's own while the suite runs.
class TerminalLog {
public:
    TerminalLog() {
        folder_ = std::filesystem::temp_directory_path() / ("orv-script-log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        settings_ = GetModuleSettingsPath();
        std::ofstream(settings_) << "[Log]\nIsEnabled = true\nLogLevel = INFO\n[LogBackends]\nTerminal = "
                                 << (folder_ / "terminal.log").string() << "\n";
        LogManager::Instance().Reload();
    }
    ~TerminalLog() {
        std::filesystem::remove(settings_);
        std::filesystem::remove_all(folder_);
    }
    // The messages written since the last call.
    std::vector<std::string> Take() {
        std::ifstream in(folder_ / "terminal.log");
        std::string line;
        std::vector<std::string> lines;
        std::size_t index = 0;
        while (std::getline(in, line)) {
            if (index++ < consumed_) continue;
            const auto at = line.find("Terminal : ");
            if (at == std::string::npos) continue;
            std::string message = line.substr(at + 11);
            if (!message.empty() && message.back() == '\r') message.pop_back();
            lines.push_back(message);
        }
        consumed_ = index;
        return lines;
    }

private:
    std::filesystem::path folder_;
    std::string settings_;
    std::size_t consumed_ = 0;
};

// A stand-in for the signing gateway's object: tag 77, a two-byte length, the SHA-256 of the data groups.
inline ByteVector FakeSod(const SodDataGroups& groups) {
    ByteVector all;
    for (const ByteVector& group : groups) all.insert(all.end(), group.begin(), group.end());
    ByteVector sod{0x77, 0x82, 0x00, 0x20};
    sod.resize(4 + SHA256_DIGEST_LENGTH);
    SHA256(all.data(), all.size(), sod.data() + 4);
    return sod;
}

inline bool IsProgress(const std::string& line) {
    for (const char* start : {"Configure...", "Prepare", "Delete", "Create", "Personalize", "Set applet",
                              "Set value", "Extract", "Retrieve"})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

}  // namespace Orv::Middleware::Terminal::Testing
