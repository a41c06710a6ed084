// The byte buffer type every part of the library passes around.
#pragma once

#include <cstdint>
#include <vector>

namespace Orv::Middleware::Terminal {

using ByteVector = std::vector<std::uint8_t>;

}  // namespace Orv::Middleware::Terminal
