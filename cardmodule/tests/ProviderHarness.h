// Plays the smart-card base provider for the module's tests: a tracking allocator whose leaks a test can see,
// a CARD_DATA record over a card handle the harness opened itself, and helpers that call the filled entry
// points.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardmodule/CardModule.h"

namespace Orv::Middleware::Mindel::Testing {

using Bytes = std::vector<std::uint8_t>;

// Every block the module takes from the provider, until the provider frees it.
class TrackingAllocator {
public:
    static std::size_t Live() {
        std::lock_guard guard(Lock());
        return Blocks().size();
    }
    static void FailNext(bool fail) { failNext_ = fail; }

    static void* Alloc(std::size_t size) {
        if (failNext_) {
            failNext_ = false;
            return nullptr;
        }
        void* memory = std::malloc(size == 0 ? 1 : size);
        std::lock_guard guard(Lock());
        Blocks()[memory] = size;
        return memory;
    }
    static void* ReAlloc(void* address, std::size_t size) {
        std::lock_guard guard(Lock());
        if (Blocks().erase(address) == 0) ADD_FAILURE() << "re-allocation of a block the provider never gave";
        void* memory = std::realloc(address, size);
        Blocks()[memory] = size;
        return memory;
    }
    static void Free(void* address) {
        if (address == nullptr) return;
        std::lock_guard guard(Lock());
        if (Blocks().erase(address) == 0) ADD_FAILURE() << "freeing a block the provider never gave";
        std::free(address);
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<void*, std::size_t>& Blocks() {
        static std::map<void*, std::size_t> blocks;
        return blocks;
    }
    static inline bool failNext_ = false;
};

// A CARD_DATA record as the provider fills it before CardAcquireContext.
inline CARD_DATA MakeCardData(SCARDCONTEXT context, SCARDHANDLE card, Bytes& atr) {
    static WCHAR cardName[] = u"ORV eID";
    CARD_DATA data{};
    data.dwVersion = kCardDataCurrentVersion;
    data.pbAtr = atr.data();
    data.cbAtr = static_cast<DWORD>(atr.size());
    data.pwszCardName = cardName;
    data.pfnCspAlloc = TrackingAllocator::Alloc;
    data.pfnCspReAlloc = TrackingAllocator::ReAlloc;
    data.pfnCspFree = TrackingAllocator::Free;
    data.hSCardCtx = context;
    data.hScard = card;
    return data;
}

// Reads a file through the record and hands back a copy, freeing the provider's block.
inline DWORD ReadFile(CARD_DATA& data, const char* directory, const char* file, Bytes& content,
                      DWORD flags = 0) {
    BYTE* buffer = nullptr;
    DWORD length = 0;
    const DWORD result = data.pfnCardReadFile(&data, const_cast<char*>(directory), const_cast<char*>(file),
                                              flags, &buffer, &length);
    content.assign(buffer, buffer + (buffer != nullptr ? length : 0));
    TrackingAllocator::Free(buffer);
    return result;
}

inline DWORD Authenticate(CARD_DATA& data, const std::string& pin, DWORD* attempts = nullptr) {
    WCHAR user[] = u"user";
    return data.pfnCardAuthenticatePin(&data, user, reinterpret_cast<BYTE*>(const_cast<char*>(pin.data())),
                                       static_cast<DWORD>(pin.size()), attempts);
}

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace Orv::Middleware::Mindel::Testing
