#include "terminal/card/Card.h"

#include <algorithm>
#include <boost/signals2/signal.hpp>
#include <cstdio>
#include <iterator>

#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/ResponseChain.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Terminal {

namespace {

// Rounds of a chained command that a connection reset interrupted after its first piece.
constexpr int kChainRounds = 3;

ApduCommand WithData(const ApduCommand& command, std::uint8_t cla, ByteVector::const_iterator first,
                     ByteVector::const_iterator last) {
    return ApduCommand(cla, command.GetIns(), command.GetP1(), command.GetP2(), ByteVector(first, last),
                       command.GetLe());
}

}  // namespace

class Card::DataChangedSignal
    : public boost::signals2::signal<void(const std::string& typeName, const std::string& property)> {};

Card::Card(std::string readerName, std::string atr, std::shared_ptr<ICommandHandler> connection,
           bool cachingEnabled, std::string typeName)
    : CardBase(std::move(readerName), std::move(connection)),
      atr_(std::move(atr)),
      typeName_(std::move(typeName)),
      supported_(!typeName_.empty()),
      cachingEnabled_(cachingEnabled),
      dataChanged_(std::make_unique<DataChangedSignal>()) {
    uid_ = ReadCardUid(*this);
}

void Card::DropSecretObjects() {
    const std::string prefixes[] = {CacheKey<Pin>(""), CacheKey<PrivateKey>(""), CacheKey<SecretKey>("")};
    cache_.RemoveIf([&prefixes](const std::string& key) {
        return std::any_of(std::begin(prefixes), std::end(prefixes),
                           [&key](const std::string& prefix) { return key.starts_with(prefix); });
    });
}

void Card::Configure(const JobDocument::Job_Card_ContactChipData& /*chipData*/) {}

void Card::Personalize(int /*reserved1*/, int /*reserved2*/) {}

Card::~Card() {
    alive_.reset();
    dataChanged_->disconnect_all_slots();
}

ApduResponse Card::Execute(const ApduCommand& command) {
    try {
        return ExecuteChecked(command);
    } catch (const TerminalException&) {
        throw;
    } catch (...) {
        throw TerminalException(TerminalError::InternalError, "Execute - Internal error.");
    }
}

ApduResponse Card::ExecuteChecked(const ApduCommand& command) {
    std::optional<ApduResponse> response;
    for (int round = 1; !response; ++round) response = SendChained(command, round == kChainRounds);

    // Further GET RESPONSE commands go through CardBase::Execute, so they are protected when a channel is
    // open.
    ApduResponse answer = GatherResponseChain(
        std::move(*response), [this](const ApduCommand& next) { return CardBase::Execute(next); });

    if (answer.GetStatusWord() != 0x9000) throw TerminalException::CardAnswered(answer.GetStatusWord());
    return answer;
}

// The first piece (or the whole command) gets CardBase's own reset retry. A later piece must not be sent
// again on its own after a reset, since the card would take it for the start of the command: such a reset
// gives nothing (the channel is open again) and the caller sends all pieces again; in the last round the -10
// is passed on.
std::optional<ApduResponse> Card::SendChained(const ApduCommand& command, bool lastRound) {
    const std::size_t maxData = CardBase::GetMaxDataSize();
    const ByteVector& data = command.GetData();
    if (data.size() <= maxData) return CardBase::Execute(command);

    const auto chainedCla = static_cast<std::uint8_t>(command.GetCla() | 0x10);
    ApduResponse chunk =
        CardBase::Execute(WithData(command, chainedCla, data.begin(), data.begin() + maxData));
    auto offset = data.begin() + static_cast<std::ptrdiff_t>(maxData);
    try {
        for (;;) {
            if (chunk.GetStatusWord() != 0x9000) throw TerminalException::CardAnswered(chunk.GetStatusWord());
            if (static_cast<std::size_t>(data.end() - offset) <= maxData)
                return ExecuteSingleAttempt(WithData(command, command.GetCla(), offset, data.end()));
            chunk = ExecuteSingleAttempt(WithData(command, chainedCla, offset, offset + maxData));
            offset += static_cast<std::ptrdiff_t>(maxData);
        }
    } catch (const TerminalException& e) {
        if (!e.Is(TerminalError::ConnectionReset) || lastRound) throw;
        return std::nullopt;
    }
}

std::string Card::GetSerialNumber() {
    if (serialNumber_) return *serialNumber_;
    {
        // The caller's shared pointer keeps this card alive; the scope needs only the address.
        TransactionScope transaction(std::shared_ptr<ICommandHandler>(std::shared_ptr<void>(), this));
        serialNumber_ = ReadSerialNumber();
    }
    return *serialNumber_;
}

std::string Card::ReadSerialNumber() { return {}; }

Connection Card::ConnectDataChanged(const DataChangedSlot& slot) {
    return MakeConnection(dataChanged_->connect(slot));
}

void Card::OnObjectChanged(const std::string& typeName, const std::string& propertyName) {
    (*dataChanged_)(typeName, propertyName);
}

}  // namespace Orv::Middleware::Terminal
