// The fixed channel keys and counter of the secure-messaging unwrap fuzz target, shared with the tool that
// writes its seed corpus. Test values only.
#pragma once

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal::SmUnwrapFuzzing {

inline const ByteVector kEnc{0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
inline const ByteVector kMac{0x6B, 0xC1, 0xBE, 0xE2, 0x2E, 0x40, 0x9F, 0x96,
                             0xE9, 0x3D, 0x7E, 0x11, 0x73, 0x93, 0x17, 0x2A};
// The counter before Unwrap; the answer's MAC is taken over the next value.
inline const ByteVector kSsc{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0F};

// Input layout: a flag byte (bit 0: put the right MAC over the rest before unwrapping, so that mutated
// answers get past the MAC check to the cryptogram and padding checks), SW1, SW2, then the answer's data.
inline constexpr std::uint8_t kFixMac = 0x01;

}  // namespace Orv::Middleware::Terminal::SmUnwrapFuzzing
