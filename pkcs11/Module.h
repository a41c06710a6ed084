// The module's global state and the frame every PKCS#11 entry point runs in: ENTER and EXIT log lines, the
// module lock, the initialisation test, the re-run of a whole call after a reset card connection, and the
// mapping of escaping exceptions to return values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkcs11/Pkcs11.h"

namespace Orv::Middleware::Terminal::WinSCard {
class CardContext;
}

namespace Orv::Middleware::Terminal {

// Raises the counter for its lifetime, so that every way out of a scope lowers it again.
class CounterScope {
public:
    explicit CounterScope(std::atomic<std::int32_t>* counter) : counter_(counter) { ++*counter_; }
    CounterScope(const CounterScope&) = delete;
    CounterScope& operator=(const CounterScope&) = delete;
    virtual ~CounterScope() { --*counter_; }

private:
    std::atomic<std::int32_t>* counter_;
};

}  // namespace Orv::Middleware::Terminal

namespace Orv::Middleware::Pkcs11 {

class Pkcs11Slot;
class Pkcs11Session;

inline constexpr std::size_t SlotCount = 5;

struct ModuleState {
    ModuleState();
    ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // A child made by fork() inherits the parent's state, whose PC/SC context and card handles share the
    // parent's connection to the PC/SC service: the child drops it without releasing anything and starts
    // uninitialised. Called under the lock by every entry point, and at unload.
    void ForgetInheritedState();

    // The module lock: held by every call that may reach a card, for its whole work.
    std::recursive_mutex mutex;
    // Guards whether the module is initialised and the slot table, for the calls that answer without the
    // module lock while another thread holds it. Changed only under both locks; taken briefly and never
    // before the module lock.
    std::mutex tableLock;
    // The process the state belongs to.
    int owner;
    // Empty while the module is not initialised.
    std::shared_ptr<Terminal::WinSCard::CardContext> cardContext;
    std::vector<std::shared_ptr<Pkcs11Slot>> slots;
    std::vector<CK_SLOT_ID> changedSlots;
    // Readers whose card's second key set could not be read for a passing fault: looked at again, with
    // growing pauses between the looks, for as long as that insertion of the card lasts.
    struct UndecidedKeySet {
        std::uint64_t insertion = 0;  // which insertion: a card put in anew starts afresh
        int looks = 0;                // the looks that failed so far
        std::chrono::steady_clock::time_point nextLook{};
    };
    std::map<std::string, UndecidedKeySet> secondKeySetUndecided;
    // Cards inserted into the module's readers so far.
    std::uint64_t insertions = 0;
    std::unordered_map<CK_SESSION_HANDLE, std::shared_ptr<Pkcs11Session>> sessions;
    std::atomic<std::int32_t> slotEventWaiters{0};
};

ModuleState& Module();

// The clock of the module's pauses: the steady clock, unless a test set another (an empty one restores it).
std::chrono::steady_clock::time_point ModuleNow();
void SetModuleClock(std::function<std::chrono::steady_clock::time_point()> clock);

// Writes one line to the "Pkcs11" logger (and to the observer, when a test installed one).
void ModuleLog(int level, const std::string& text);
using ModuleLogObserver = std::function<void(int level, const std::string& text)>;
// For tests: sees every line the module writes. Returns the observer it replaces.
ModuleLogObserver SetModuleLogObserver(ModuleLogObserver observer);

enum class InitTest { Required, None };
// Held: the work runs under the module lock. ByWork: the work takes it itself. IfFree: for calls that never
// reach a card; they take the lock only when no other thread holds it, so that they never wait behind card
// work, and otherwise answer from what the module already knows (FrameHoldsModuleLock tells which).
enum class FrameLock { Held, ByWork, IfFree };

// Runs an entry point's work inside the frame.
CK_RV RunFrame(const char* name, InitTest initTest, FrameLock lock, const std::function<CK_RV()>& work);
inline CK_RV RunFrame(const char* name, InitTest initTest, const std::function<CK_RV()>& work) {
    return RunFrame(name, initTest, FrameLock::Held, work);
}
// Called by the work: this run ends without the EXIT line (the caller writes it later, or never).
void SkipExitLine();
void WriteExitLine(const char* name, CK_RV rv);
// Whether the work of the current call runs under the module lock.
bool FrameHoldsModuleLock();

// Empty when the id is not 1 to the number of slots.
std::shared_ptr<Pkcs11Slot> FindSlot(CK_SLOT_ID id);
// Under the module lock. Empty when the handle is not open.
std::shared_ptr<Pkcs11Session> FindSession(CK_SESSION_HANDLE handle);

// Runs the frame around work on the session of the handle; an unknown handle answers
// CKR_SESSION_HANDLE_INVALID.
template <typename Work>
CK_RV RunInSession(const char* name, InitTest initTest, CK_SESSION_HANDLE handle, Work&& work) {
    return RunFrame(name, initTest, [&] {
        const auto session = FindSession(handle);
        return session ? work(*session) : CKR_SESSION_HANDLE_INVALID;
    });
}
// Appends the id to the changed-slot queue unless it is already queued.
void QueueSlot(CK_SLOT_ID id);

}  // namespace Orv::Middleware::Pkcs11
