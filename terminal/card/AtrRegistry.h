// Turns a connected card into the object of its card class, chosen by the exact ATR text; any other card
// becomes a plain Card with an empty type name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

class AtrRegistry {
public:
    using Factory = std::function<std::shared_ptr<Card>(const std::string& readerName, const std::string& atr,
                                                        std::shared_ptr<ICommandHandler> connection,
                                                        bool cachingEnabled)>;

    // Built on first use (thread-safe) and only read afterwards.
    static AtrRegistry& Instance();

    // Builds the card profile object for the ATR (hex text, any case); its constructor reads the UID.
    std::shared_ptr<Card> CreateCard(const std::string& readerName, const std::string& atr,
                                     std::shared_ptr<ICommandHandler> connection, bool cachingEnabled) const;

    // The registered ATR texts with their class names, in table order.
    const std::vector<std::pair<std::string, std::string_view>>& GetEntries() const { return entries_; }

private:
    AtrRegistry();

    template <typename T>
    void Register(std::string_view atr);

    std::map<std::string, Factory> factories_;
    std::vector<std::pair<std::string, std::string_view>> entries_;
};

// Upper-case ASCII copy of the text.
std::string ToUpperText(std::string_view text);

template <typename T>
void AtrRegistry::Register(std::string_view atr) {
    std::string key = ToUpperText(atr);
    if (factories_.count(key) != 0)
        throw TerminalException(TerminalError::InternalError, "ATR already registered.");
    factories_.emplace(key, [](const std::string& readerName, const std::string& upperAtr,
                               std::shared_ptr<ICommandHandler> connection, bool cachingEnabled) {
        return std::shared_ptr<Card>(std::make_shared<T>(readerName, upperAtr, std::move(connection),
                                                         cachingEnabled, std::string(T::ClassName)));
    });
    entries_.emplace_back(std::move(key), T::ClassName);
}

}  // namespace Orv::Middleware::Terminal
