// The card profile object of one inserted card: command chaining, the status check and the card's identity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "terminal/Connection.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Actions.h"
#include "terminal/card/Cache.h"
#include "terminal/card/CacheFlags.h"
#include "terminal/card/CardBase.h"
#include "terminal/card/CardObject.h"

// The chip data of one personalization job card (the job-document bindings, which build on this library).
namespace JobDocument {
class Job_Card_ContactChipData;
}

namespace Orv::Middleware::Terminal {

class Card : public CardBase {
public:
    using DataChangedSlot = std::function<void(const std::string& typeName, const std::string& property)>;

    Card(std::string readerName, std::string atr, std::shared_ptr<ICommandHandler> connection,
         bool cachingEnabled, std::string typeName);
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

    // Personalization of a blank applet: Configure builds the card's files and security objects from a job
    // card's chip data and leaves the applet CONFIGURED; Personalize then moves it to PERSONALIZED. A plain
    // card does neither. Both run inside the caller's transaction and channel and open none of their own.
    virtual void Configure(const JobDocument::Job_Card_ContactChipData& chipData);
    // Both arguments are reserved and ignored.
    virtual void Personalize(int reserved1, int reserved2);

    // Tells of every change of an object this card handed out, on the thread that changed it.
    Connection ConnectDataChanged(const DataChangedSlot& slot);

    // Object access through the card-profile actions and the card-object cache.
    template <ActionType V, typename T, typename Argument>
    auto ExecuteAction(const Argument& argument);
    template <typename T>
    std::shared_ptr<T> GetObject(const std::string& identifier, CacheFlags flags);
    template <typename T>
    void CreateObject(const std::shared_ptr<T>& object);
    template <typename T>
    void UpdateObject(const std::shared_ptr<T>& object);
    template <typename T>
    void DeleteObject(const std::string& identifier);

    using ObjectCache = CardCache<std::string, CardObject>;
    ObjectCache& GetCache() { return cache_; }
    // Drops the cached PINs and keys, the objects that may hold values to be written to the card; each wipes
    // its values once its last holder lets go of it.
    void DropSecretObjects();

protected:
    // Card classes fill their table while they are constructed.
    template <ActionType V, typename T>
    void RegisterAction(Action<V, T> callable);

private:
    class DataChangedSignal;

    void OnObjectChanged(const std::string& typeName, const std::string& propertyName);

    ApduResponse ExecuteChecked(const ApduCommand& command);
    std::optional<ApduResponse> SendChained(const ApduCommand& command, bool lastRound);

    std::string atr_;
    std::string uid_;
    std::optional<std::string> serialNumber_;
    std::string typeName_;
    bool supported_;
    bool cachingEnabled_;
    ObjectCache cache_;
    ActionMap actions_;
    const std::unique_ptr<DataChangedSignal> dataChanged_;
    // Objects forward their changes only while this lives, so an object that outlives its card reaches
    // nobody.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

template <ActionType V, typename T>
void Card::RegisterAction(Action<V, T> callable) {
    std::string key = ActionKey<V, T>();
    if (actions_.count(key) != 0)
        throw TerminalException(TerminalError::InvalidArgument,
                                "CardProfile action function already registered.");
    actions_.emplace(std::move(key), std::move(callable));
}

template <ActionType V, typename T, typename Argument>
auto Card::ExecuteAction(const Argument& argument) {
    if (actions_.empty()) throw TerminalException(TerminalError::CardHasBeenRemoved, "Action not found.");
    auto found = actions_.find(ActionKey<V, T>());
    if (found == actions_.end()) throw TerminalException(TerminalError::InvalidArgument, "Action not found.");
    return std::any_cast<const Action<V, T>&>(found->second)(argument);
}

template <typename T>
std::shared_ptr<T> Card::GetObject(const std::string& identifier, CacheFlags flags) {
    const std::string key = CacheKey<T>(identifier);
    if (HasFlag(flags, CacheFlags::FromCache)) {
        // The key names the type, so the entry is a T.
        if (auto cached = cache_.Get(key)) return std::static_pointer_cast<T>(cached);
    }
    if (!HasFlag(flags, CacheFlags::FromCard)) return nullptr;

    std::shared_ptr<T> object = ExecuteAction<ActionType::Get, T>(identifier);
    if (!object) return nullptr;
    if (cachingEnabled_) cache_.Put(key, object);
    object->ConnectChanged([this, alive = std::weak_ptr<int>(alive_)](const std::string& property) {
        if (std::shared_ptr<int> lock = alive.lock()) OnObjectChanged(std::string(T::TypeName), property);
    });
    return object;
}

template <typename T>
void Card::CreateObject(const std::shared_ptr<T>& object) {
    if (!object) throw TerminalException(TerminalError::InvalidArgument, "");
    ExecuteAction<ActionType::Create, T>(object);
    if (cachingEnabled_) cache_.Put(CacheKey<T>(object->GetIdentifier()), object);
}

template <typename T>
void Card::UpdateObject(const std::shared_ptr<T>& object) {
    if (!object) throw TerminalException(TerminalError::InvalidArgument, "");
    ExecuteAction<ActionType::Update, T>(object);
}

template <typename T>
void Card::DeleteObject(const std::string& identifier) {
    ExecuteAction<ActionType::Delete, T>(identifier);
    if (cachingEnabled_) cache_.Remove(CacheKey<T>(identifier));
}

}  // namespace Orv::Middleware::Terminal
