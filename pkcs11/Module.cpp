// The module's globals and the entry frame.
#include "pkcs11/Module.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "pkcs11/CkrNames.h"
#include "pkcs11/Pkcs11Session.h"
#include "pkcs11/Pkcs11Slot.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/winscard/CardContext.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::LogLevel;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

Terminal::Logger* ModuleLogger() {
    static Terminal::Logger* const logger = Terminal::LogManager::Instance().GetLogger("Pkcs11");
    return logger;
}

std::mutex& ObserverLock() {
    static std::mutex lock;
    return lock;
}

ModuleLogObserver& Observer() {
    static ModuleLogObserver observer;
    return observer;
}

thread_local bool skipExitLine = false;
thread_local bool holdsModuleLock = false;

// Notes for the length of one frame whether its work holds the module lock.
class HoldsModuleLockScope {
public:
    explicit HoldsModuleLockScope(bool holds) : previous_(holdsModuleLock) { holdsModuleLock = holds; }
    HoldsModuleLockScope(const HoldsModuleLockScope&) = delete;
    HoldsModuleLockScope& operator=(const HoldsModuleLockScope&) = delete;
    ~HoldsModuleLockScope() { holdsModuleLock = previous_; }

private:
    bool previous_;
};

}  // namespace

ModuleState::ModuleState() : owner(static_cast<int>(getpid())) {
    // The state is forked whole, between two calls. The child's thread has another id than the one that
    // took the lock, so the child gets a new, free lock rather than unlocking the inherited one.
    pthread_atfork(
        [] {
            Module().mutex.lock();
            Module().tableLock.lock();
        },
        [] {
            Module().tableLock.unlock();
            Module().mutex.unlock();
        },
        [] {
            new (&Module().tableLock) std::mutex();
            new (&Module().mutex) std::recursive_mutex();
        });
}

ModuleState::~ModuleState() { ForgetInheritedState(); }

void ModuleState::ForgetInheritedState() {
    if (owner == static_cast<int>(getpid())) return;
    owner = static_cast<int>(getpid());
    // Kept for the life of the process and never destroyed: destroying them would release the parent's
    // context and card handles.
    struct Inherited {
        std::shared_ptr<Terminal::WinSCard::CardContext> cardContext;
        std::vector<std::shared_ptr<Pkcs11Slot>> slots;
        std::unordered_map<CK_SESSION_HANDLE, std::shared_ptr<Pkcs11Session>> sessions;
    };
    {
        std::lock_guard table(tableLock);
        new Inherited{std::move(cardContext), std::move(slots), std::move(sessions)};
        cardContext.reset();
        slots.clear();
    }
    sessions.clear();
    changedSlots.clear();
    secondKeySetUndecided.clear();
    slotEventWaiters = 0;
}

ModuleState& Module() {
    // The logger comes first so that it outlives everything that may write to it.
    ModuleLogger();
    CkrNames();
    static ModuleState state;
    return state;
}

namespace {

std::mutex& ClockLock() {
    static std::mutex lock;
    return lock;
}

std::function<std::chrono::steady_clock::time_point()>& InstalledClock() {
    static std::function<std::chrono::steady_clock::time_point()> clock;
    return clock;
}

}  // namespace

std::chrono::steady_clock::time_point ModuleNow() {
    std::lock_guard guard(ClockLock());
    return InstalledClock() ? InstalledClock()() : std::chrono::steady_clock::now();
}

void SetModuleClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard guard(ClockLock());
    InstalledClock() = std::move(clock);
}

void ModuleLog(int level, const std::string& text) {
    if (Terminal::Logger* logger = ModuleLogger()) logger->Write(level, text);
    std::lock_guard guard(ObserverLock());
    if (Observer()) Observer()(level, text);
}

ModuleLogObserver SetModuleLogObserver(ModuleLogObserver observer) {
    std::lock_guard guard(ObserverLock());
    std::swap(Observer(), observer);
    return observer;
}

void SkipExitLine() { skipExitLine = true; }

bool FrameHoldsModuleLock() { return holdsModuleLock; }

void WriteExitLine(const char* name, CK_RV rv) {
    ModuleLog(static_cast<int>(LogLevel::Debug), std::string("EXIT ") + name + " with " + CkrName(rv));
}

namespace {

// A line written from a handler: building it can fail for want of memory, which must not leave the frame.
void LogFromHandler(const char* first, const char* second, const char* third = "",
                    const char* fourth = "") noexcept {
    try {
        ModuleLog(static_cast<int>(LogLevel::Error), std::string(first) + second + third + fourth);
    } catch (...) {
    }
}

}  // namespace

CK_RV RunFrame(const char* name, InitTest initTest, FrameLock lock, const std::function<CK_RV()>& work) {
    const int debug = static_cast<int>(LogLevel::Debug);
    int attempts = 3;
    for (;;) {
        // Everything, the module's first construction and the entry line included, runs inside the try:
        // nothing may throw across the C boundary.
        try {
            ModuleLog(debug, std::string("ENTER ") + name);
            skipExitLine = false;
            ModuleState& module = Module();
            std::unique_lock<std::recursive_mutex> guard(module.mutex, std::defer_lock);
            if (lock == FrameLock::Held) guard.lock();
            if (lock == FrameLock::IfFree) guard.try_lock();
            // Without the lock another thread of this process holds it, and that thread's call already took
            // the state over from a parent process.
            if (lock != FrameLock::IfFree || guard.owns_lock()) {
                std::lock_guard forkGuard(module.mutex);
                module.ForgetInheritedState();
            }
            const HoldsModuleLockScope holds(guard.owns_lock());
            bool initialized;
            {
                std::lock_guard table(module.tableLock);
                initialized = module.cardContext != nullptr;
            }
            CK_RV rv;
            if (initTest == InitTest::Required && !initialized)
                rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            else
                rv = work();
            if (!skipExitLine) WriteExitLine(name, rv);
            skipExitLine = false;
            return rv;
        } catch (const TerminalException& e) {
            if (e.Is(TerminalError::ConnectionReset) && --attempts > 0) continue;
            LogFromHandler("EXIT ", name, " with CKR_FUNCTION_FAILED. Terminal exception: ", e.what());
            return CKR_FUNCTION_FAILED;
        } catch (const std::exception& e) {
            LogFromHandler("EXIT ", name, " with CKR_GENERAL_ERROR. Exception: ", e.what());
            return CKR_GENERAL_ERROR;
        } catch (...) {
            LogFromHandler("EXIT ", name, " CKR_GENERAL_ERROR. Unhandled exception.");
            return CKR_GENERAL_ERROR;
        }
    }
}

std::shared_ptr<Pkcs11Slot> FindSlot(CK_SLOT_ID id) {
    ModuleState& module = Module();
    std::lock_guard table(module.tableLock);
    if (id == 0 || id > module.slots.size()) return nullptr;
    return module.slots[id - 1];
}

std::shared_ptr<Pkcs11Session> FindSession(CK_SESSION_HANDLE handle) {
    auto& sessions = Module().sessions;
    const auto found = sessions.find(handle);
    return found == sessions.end() ? nullptr : found->second;
}

void QueueSlot(CK_SLOT_ID id) {
    auto& queue = Module().changedSlots;
    if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
}

}  // namespace Orv::Middleware::Pkcs11
