// Where Card::GetObject may look for an object: the card-object cache, the card, or both (cache first).
#pragma once

#include <cstdint>

namespace Orv::Middleware::Terminal {

enum class CacheFlags : std::uint32_t {
    None = 0,
    FromCache = 1,
    FromCard = 2,
};

constexpr CacheFlags operator|(CacheFlags a, CacheFlags b) {
    return static_cast<CacheFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr CacheFlags operator&(CacheFlags a, CacheFlags b) {
    return static_cast<CacheFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

// True when every bit of flag is set in flags.
constexpr bool HasFlag(CacheFlags flags, CacheFlags flag) {
    return flag != CacheFlags::None && (flags & flag) == flag;
}

}  // namespace Orv::Middleware::Terminal
