// The clock of the module's pauses, held by a test: it moves only when the test moves it.
#pragma once

#include <chrono>

#include "pkcs11/Module.h"

namespace Orv::Middleware::Pkcs11::Testing {

class ManualModuleClock {
public:
    ManualModuleClock() {
        SetModuleClock([this] { return now_; });
    }
    ~ManualModuleClock() { SetModuleClock(nullptr); }
    ManualModuleClock(const ManualModuleClock&) = delete;
    ManualModuleClock& operator=(const ManualModuleClock&) = delete;

    void Advance(std::chrono::milliseconds step) { now_ += step; }

private:
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

}  // namespace Orv::Middleware::Pkcs11::Testing
