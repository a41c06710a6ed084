// Card objects that describe the applet and the card as a whole: the applet's status and version, the card
// manager, the set of certificate files and its one-byte fingerprint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/Version.h"
#include "terminal/card/CardObject.h"
#include "terminal/card/File.h"
#include "terminal/card/TypeName.h"

namespace Orv::Middleware::Terminal {

// Handle through which the applet's life-cycle status is read and set.
class AppletStatus : public ComplexCardObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::AppletStatus";

    AppletStatus(Card* card, std::string identifier) : ComplexCardObject(card, std::move(identifier)) {}
    ~AppletStatus() override = default;

    // The status is not kept here: each call asks or writes the card.
    std::uint8_t GetStatus() const;
    void SetStatus(std::uint8_t status);
};

// Handle through which the card manager is addressed.
class CardManager : public ComplexCardObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::CardManager";

    CardManager(Card* card, std::string identifier) : ComplexCardObject(card, std::move(identifier)) {}
    ~CardManager() override = default;

    // The chip phase of a blank chip (ChipCommands.h): select the root applet with the transport key, boot,
    // write the three card-manager keys (32 hex digits each) and those of the IO and historical bytes that
    // are not empty (first byte and rest at their two addresses), protect, and fuse when asked. All values
    // are hexadecimal texts. A missing key is -4 "All required parameters not sent", a key of another size
    // -4 "Wrong key size"; both before anything is sent.
    void InitializeChip(const std::string& transportKey, const std::string& key1, const std::string& key2,
                        const std::string& key3, const std::string& coldHistoricalBytes,
                        const std::string& warmHistoricalBytes, const std::string& coldIoBytes,
                        const std::string& warmIoBytes, bool fuse);
    // INSTALL for install and make selectable of a loaded package's applet (privileges 04, install
    // parameters C9 00, no token); the AIDs are hexadecimal texts.
    void InstallAndMakeSelectable(const std::string& packageAid, const std::string& moduleAid,
                                  const std::string& instanceAid);
};

inline constexpr std::string_view SmartObjectCollectionNameHead =
    "class Orv::Middleware::Terminal::SmartObjectCollection<";
inline constexpr std::string_view SmartObjectCollectionNameTail = ">";

// An ordered list of card objects, kept in the order they were read.
template <typename T>
class SmartObjectCollection : public ComplexCardObject {
public:
    static constexpr std::string_view TypeName =
        JoinedName<SmartObjectCollectionNameHead, T::TypeName, SmartObjectCollectionNameTail>::value;

    SmartObjectCollection(Card* card, std::string identifier)
        : ComplexCardObject(card, std::move(identifier)) {}
    ~SmartObjectCollection() override = default;

    const std::vector<std::shared_ptr<T>>& GetItems() const { return items_; }
    // Replaces the whole list.
    void SetItems(std::vector<std::shared_ptr<T>> items) { items_ = std::move(items); }

private:
    std::vector<std::shared_ptr<T>> items_;
};

// The applet's version; it carries no card reference and outlives the card.
class AppletVersion : public SimpleCardObject<Version> {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::AppletVersion";

    explicit AppletVersion(std::string identifier) : SimpleCardObject(std::move(identifier)) {}
    ~AppletVersion() override = default;

    Version GetVersion() const { return GetValue(); }
    void SetVersion(const Version& version) { SetValue(version); }
};

// The one-byte fingerprint of the certificate set; it carries no card reference and outlives the card.
class CertificatesVersion : public SimpleCardObject<std::uint8_t> {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::CertificatesVersion";

    explicit CertificatesVersion(std::string identifier) : SimpleCardObject(std::move(identifier)) {}
    ~CertificatesVersion() override = default;
};

}  // namespace Orv::Middleware::Terminal
