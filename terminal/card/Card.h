// The card profile object of one inserted card: command chaining, the status check and the card's identity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/signal.hpp>

#include "terminal/card/CardBase.h"

namespace Orv::Middleware::Terminal {

class Card : public CardBase {
public:
    using DataChangedSignal = boost::signals2::signal<void(const std::string& typeName, const std::string& property)>;

    Card(std::string readerName, std::string atr, std::shared_ptr<ICommandHandler> connection, bool cachingEnabled,
         std::string typeName);
    ~Card() override;

    // Sends the command with chaining and GET RESPONSE; returns only answers with status 9000, anything else
    // raises -5 with the status word as four upper-case hex digits.
    ApduResponse Execute(const ApduCommand& command) override;

    // The card's serial number, read from the card at most once.
    std::string GetSerialNumber();
    virtual std::string ReadSerialNumber();

    std::string GetUid() const { return uid_; }
    const std::string& GetAtr() const { return atr_; }
    const std::string& GetTypeName() const { return typeName_; }
    bool IsSupported() const { return supported_; }
    bool IsCachingEnabled() const { return cachingEnabled_; }

    boost::signals2::connection ConnectDataChanged(const DataChangedSignal::slot_type& slot);

protected:
    DataChangedSignal& DataChanged() { return dataChanged_; }

private:
    ApduResponse ExecuteChecked(const ApduCommand& command);

    std::string atr_;
    std::string uid_;
    std::optional<std::string> serialNumber_;
    std::string typeName_;
    bool supported_;
    bool cachingEnabled_;
    DataChangedSignal dataChanged_;
};

// The status word as the text a -5 failure carries ("6A82").
std::string StatusWordText(std::uint16_t statusWord);

}  // namespace Orv::Middleware::Terminal
