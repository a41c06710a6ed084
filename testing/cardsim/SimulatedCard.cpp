// The simulated card's command path, its trace and its fault injection, and the commands every card answers.
#include "testing/cardsim/SimulatedCard.h"

#include <optional>

#include "testing/cardsim/AppletCommands.h"
#include "testing/cardsim/CardFileSystem.h"
#include "testing/cardsim/CardTransport.h"
#include "testing/cardsim/ChipCommands.h"
#include "testing/cardsim/SecurityCommands.h"

namespace Orv::CardSim {
namespace {

// GET UID of the PC/SC reader pseudo-APDUs: FF CA 00 00 Le.
ResponseApdu GetUid(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kFunctionNotSupported};
    const Bytes& uid = card.Profile().uid;
    // Without Le, or with Le 00, the whole UID is returned. A shorter Le gets no data but a status
    // word with the UID's length in its low byte, so Le 04 for a 7-byte UID gives a status ending
    // in 07. A longer Le gets the whole UID with the end-of-data status.
    const std::size_t expected = command.ExpectedLength();
    if (command.le && *command.le != 0 && expected < uid.size())
        return {{}, static_cast<std::uint16_t>(StatusWord::kWrongLe | uid.size())};
    if (command.le && *command.le != 0 && expected > uid.size()) return {uid, StatusWord::kEndOfData};
    return {uid, StatusWord::kOk};
}

}  // namespace

CommandClass ClassOf(std::uint8_t cla) {
    // Tested first because FF also has the top bit set and would otherwise count as proprietary.
    if (cla == 0xFF) return CommandClass::Reader;
    return (cla & 0x80) != 0 ? CommandClass::Proprietary : CommandClass::Interindustry;
}

SimulatedCard::SimulatedCard(CardProfile profile) : profile_(std::move(profile)) { Setup(); }

void SimulatedCard::Become(CardProfile profile) {
    std::lock_guard guard(lock_);
    profile_ = std::move(profile);
    // Setup only adds handlers and builds secure messaging only for profiles that have it, so
    // whatever the old profile left must be dropped first. The trace, command counts and pending
    // faults carry over.
    handlers_.clear();
    security_.reset();
    session_.clear();
    Setup();
}

// The commands of what the profile holds.
void SimulatedCard::Setup() {
    // Register overwrites, so where two of these steps name the same class and INS, the later one
    // wins.
    Register(CommandClass::Reader, 0xCA, GetUid);
    if (profile_.chip) RegisterChipCommands(*this);
    RegisterAppletCommands(*this);
    // The cards with secure messaging are the ones that hold the applet.
    if (profile_.secureMessaging) RegisterSecurityCommands(*this);
    if (profile_.masterFile) InstallFileSystem(*this);
    if (profile_.secureMessaging) EnableSecureMessaging(profile_.deviceKeys);
}

void SimulatedCard::EnableSecureMessaging(std::map<std::uint8_t, Sm::DeviceKeyPair> deviceKeys) {
    std::lock_guard guard(lock_);
    profile_.secureMessaging = true;
    // Copied here before the next line moves the map away. The parameter is taken by value because
    // Setup passes the profile's own map, which this line assigns to.
    profile_.deviceKeys = deviceKeys;
    security_ = std::make_unique<Sm::CardSecurityLayer>(std::move(deviceKeys), profile_.serialNumber);
}

// A blank applet authenticates with the device keys and the EF.SN that were written to it.
void SimulatedCard::FollowConfiguration() {
    if (!security_) return;
    const Bytes* serialNumber = &profile_.serialNumber;
    if (profile_.masterFile) {
        // When the file system holds a transparent file at D0 03, its present content replaces the
        // profile's serial number; otherwise the profile's value stays in use.
        const Bytes path{0xD0, 0x03};
        if (const CardFile* file = CardFiles::Find(*profile_.masterFile, path); file && file->IsTransparent())
            serialNumber = &file->content;
    }
    security_->UpdateDeviceKeys(profile_.deviceKeys, *serialNumber);
}

Sm::CardSecurityLayer* SimulatedCard::Security() {
    std::lock_guard guard(lock_);
    return security_.get();
}

Bytes SimulatedCard::Atr() const {
    std::lock_guard guard(lock_);
    return profile_.atr;
}

Exchange SimulatedCard::Transmit(ByteSpan command) {
    // Held for the whole exchange. The mutex is recursive, so handlers, layers and hooks may call
    // the card's locking methods from the same thread.
    std::lock_guard guard(lock_);
    if (!present_) return {{}, ExchangeEvent::Removed};

    // Counted before the faults are looked up, so a command that a fault swallows still uses up
    // its number.
    const std::size_t number = ++commandCount_;
    // CLA 0C and 8C count as protected. 04 has only one of the two bits, 4C lies outside the first
    // interindustry range, and FF belongs to the reader.
    const bool isProtected =
        !command.empty() && command[0] != 0xFF && (command[0] & 0x40) == 0 && (command[0] & 0x0C) == 0x0C;
    const std::size_t protectedNumber = isProtected ? ++protectedCount_ : 0;
    TraceEntry entry{Bytes(command.begin(), command.end()), {}, ExchangeEvent::None};
    std::optional<Fault> fired;
    // A fault set for this command number goes before one set for the protected number, and both
    // go before the faults by INS. The fault is copied out before the erase, which invalidates the
    // iterator.
    if (auto fault = faultsAt_.find(number); fault != faultsAt_.end()) {
        fired = fault->second;
        faultsAt_.erase(fault);
    } else if (auto onProtected = faultsAtProtected_.find(protectedNumber);
               isProtected && onProtected != faultsAtProtected_.end()) {
        fired = onProtected->second;
        faultsAtProtected_.erase(onProtected);
    }
    if (fired) {
        const Fault f = *fired;
        switch (f.kind) {
            case Fault::Kind::Reset:
                // Process is skipped, so no handler sees the command; the session is cleared and
                // the reset hooks run before the event is reported.
                Reset();
                entry.event = ExchangeEvent::Reset;
                break;
            case Fault::Kind::Remove:
                Remove();
                entry.event = ExchangeEvent::Removed;
                break;
            case Fault::Kind::Answer:
                // The status word goes out plain even for a protected command, because secure
                // messaging is bypassed and its state stays untouched.
                entry.response = ResponseApdu{{}, f.statusWord}.Encode();
                break;
        }
    } else if (auto byIns = command.size() >= 2 ? faultsByIns_.find(command[1]) : faultsByIns_.end();
               byIns != faultsByIns_.end()) {
        entry.response = ResponseApdu{{}, byIns->second}.Encode();
    } else {
        entry.response = Process(command).Encode();
        entry.unwrapped = std::move(unwrapped_);
    }
    trace_.push_back(entry);
    return {entry.response, entry.event};
}

// The card's own stages, outermost first: response splitting sees the wire, so a wrapped answer is split
// after secure messaging protected it; chaining sits inside secure messaging, so each chunk is opened on its
// own.
ResponseApdu SimulatedCard::Process(ByteSpan bytes) {
    // Filled again only when a protected command is opened; without the reset, the trace could
    // show the previous command's plain form.
    unwrapped_.reset();
    // Done before every command, so device keys or a serial number written by one command take
    // effect with the next.
    if (profile_.configurable) FollowConfiguration();
    auto command = ParseCommandApdu(bytes);
    if (!command)
        return security_ ? security_->RefuseMalformed(bytes) : ResponseApdu{{}, StatusWord::kWrongLength};
    return SplitLongResponses(*this, *command, [this](const CommandApdu& c) { return Secure(c); });
}

ResponseApdu SimulatedCard::Secure(const CommandApdu& command) {
    const NextStage chaining = [this](const CommandApdu& c) {
        return JoinChainedCommands(*this, c, [this](const CommandApdu& whole) { return RunLayer(0, whole); });
    };
    if (!security_) return chaining(command);
    return security_->Process(command, [&](const CommandApdu& plain) {
        // Noted before chaining joins anything, so each protected chunk is traced with its own
        // plain command rather than the joined one.
        if (plain.secureMessaging) unwrapped_ = plain;
        return chaining(plain);
    });
}

ResponseApdu SimulatedCard::RunLayer(std::size_t index, const CommandApdu& command) {
    // With two layers the calls run RunLayer(0), the first layer, RunLayer(1), the second layer,
    // RunLayer(2), and then Dispatch. A layer that does not call its next stage answers in place
    // of everything further in.
    if (index == layers_.size()) return Dispatch(command);
    return layers_[index](*this, command,
                          [this, index](const CommandApdu& c) { return RunLayer(index + 1, c); });
}

ResponseApdu SimulatedCard::Dispatch(const CommandApdu& command) {
    // The lookup uses the class family and not the exact CLA, so 00 and 0C with the same INS reach
    // the same handler.
    auto handler = handlers_.find({ClassOf(command.cla), command.ins});
    if (handler == handlers_.end()) return {{}, StatusWord::kInsNotSupported};
    return handler->second(*this, command);
}

void SimulatedCard::Register(CommandClass commandClass, std::uint8_t ins, CommandHandler handler) {
    std::lock_guard guard(lock_);
    handlers_[{commandClass, ins}] = std::move(handler);
}

void SimulatedCard::AddLayer(CommandLayer layer) {
    std::lock_guard guard(lock_);
    layers_.push_back(std::move(layer));
}

void SimulatedCard::AddResetHook(std::function<void(SimulatedCard&)> hook) {
    std::lock_guard guard(lock_);
    resetHooks_.push_back(std::move(hook));
}

void SimulatedCard::EndSessions() {
    // Leaves the reset hooks out: power-off and removal need only this, and the hooks run once the
    // card has power again.
    session_.clear();
    if (security_) security_->Reset();
}

void SimulatedCard::ClearSession() {
    // Must come before the hooks, so that session state a hook sets up survives into the new
    // session.
    EndSessions();
    for (auto& hook : resetHooks_) hook(*this);
}

void SimulatedCard::PowerOff() {
    std::lock_guard guard(lock_);
    powered_ = false;
    EndSessions();
}

void SimulatedCard::PowerOn() {
    std::lock_guard guard(lock_);
    powered_ = true;
    ClearSession();
}

void SimulatedCard::Reset() {
    std::lock_guard guard(lock_);
    powered_ = true;
    ClearSession();
}

bool SimulatedCard::IsPowered() const {
    std::lock_guard guard(lock_);
    return powered_;
}

bool SimulatedCard::IsPresent() const {
    std::lock_guard guard(lock_);
    return present_;
}

void SimulatedCard::Remove() {
    std::lock_guard guard(lock_);
    present_ = false;
    powered_ = false;
    EndSessions();
}

void SimulatedCard::Insert() {
    std::lock_guard guard(lock_);
    // Inserting a card that is already present changes nothing; in particular it does not reset
    // the session.
    if (present_) return;
    present_ = true;
    powered_ = true;
    ClearSession();
}

std::vector<TraceEntry> SimulatedCard::Trace() const {
    std::lock_guard guard(lock_);
    return trace_;
}

void SimulatedCard::ClearTrace() {
    // The command count is kept, so clearing the trace does not shift faults already set.
    std::lock_guard guard(lock_);
    trace_.clear();
}

void SimulatedCard::ResetAt(std::size_t n) {
    std::lock_guard guard(lock_);
    // After 5 commands, ResetAt(3) is stored under number 8. A second fault for the same number
    // replaces the first, and n = 0 names a command already counted, so it never fires.
    faultsAt_[commandCount_ + n] = {Fault::Kind::Reset};
}

void SimulatedCard::RemoveAt(std::size_t n) {
    std::lock_guard guard(lock_);
    faultsAt_[commandCount_ + n] = {Fault::Kind::Remove};
}

void SimulatedCard::AnswerAt(std::size_t n, std::uint16_t statusWord) {
    std::lock_guard guard(lock_);
    faultsAt_[commandCount_ + n] = {Fault::Kind::Answer, statusWord};
}

void SimulatedCard::RemoveAtProtected(std::size_t n) {
    std::lock_guard guard(lock_);
    // Uses the separate protected count: with 10 commands sent, 4 of them protected, n = 1 hits
    // protected command 5, however many plain ones come before it.
    faultsAtProtected_[protectedCount_ + n] = {Fault::Kind::Remove};
}

void SimulatedCard::AnswerAtProtected(std::size_t n, std::uint16_t statusWord) {
    std::lock_guard guard(lock_);
    faultsAtProtected_[protectedCount_ + n] = {Fault::Kind::Answer, statusWord};
}

void SimulatedCard::AnswerIns(std::uint8_t ins, std::uint16_t statusWord) {
    std::lock_guard guard(lock_);
    faultsByIns_[ins] = statusWord;
}

void SimulatedCard::ClearFaults() {
    std::lock_guard guard(lock_);
    // Both counts run on, since new faults are placed relative to them.
    faultsAt_.clear();
    faultsAtProtected_.clear();
    faultsByIns_.clear();
}

}  // namespace Orv::CardSim
