// The host's side of device authentication and secure messaging, written in the tests with OpenSSL's
// low-level DES functions so that the card side is checked against code it shares nothing with.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Orv::CardSim::Sm::TestHost {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                    : c - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Random(std::size_t count) {
    Bytes out(count);
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes");
    return out;
}

// A response that is only a status word.
inline Bytes StatusOnly(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)};
}

inline DES_key_schedule Schedule(const std::uint8_t* key8) {
    DES_cblock block;
    std::memcpy(block, key8, 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&block, &schedule);
    return schedule;
}

inline Bytes PadMethod2(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
    return data;
}

// Two-key 3DES CBC, zero IV, whole blocks.
inline Bytes TripleDes(const Bytes& key, const Bytes& data, bool encrypt) {
    DES_key_schedule k1 = Schedule(key.data());
    DES_key_schedule k2 = Schedule(key.data() + 8);
    DES_cblock iv = {};
    Bytes out(data.size());
    DES_ede3_cbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &k1, &k2, &k1, &iv,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
    return out;
}

// Retail MAC over input that is already padded: the caller shows the padding bytes.
inline Bytes RetailMacOfPadded(const Bytes& key, const Bytes& padded) {
    DES_key_schedule k1 = Schedule(key.data());
    DES_key_schedule k2 = Schedule(key.data() + 8);
    DES_cblock h = {};
    for (std::size_t offset = 0; offset < padded.size(); offset += 8) {
        for (int i = 0; i < 8; ++i) h[i] ^= padded[offset + static_cast<std::size_t>(i)];
        DES_ecb_encrypt(&h, &h, &k1, DES_ENCRYPT);
    }
    DES_ecb_encrypt(&h, &h, &k2, DES_DECRYPT);
    DES_ecb_encrypt(&h, &h, &k1, DES_ENCRYPT);
    return Bytes(h, h + 8);
}

inline Bytes RetailMac(const Bytes& key, const Bytes& data) {
    return RetailMacOfPadded(key, PadMethod2(data));
}

inline void Increment(Bytes& ssc) {
    for (auto it = ssc.rbegin(); it != ssc.rend(); ++it)
        if (++*it != 0) break;
}

inline Bytes Length(std::size_t length) {
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    if (length < 0x100) return {0x81, static_cast<std::uint8_t>(length)};
    return {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

struct Answer {
    Bytes data;
    std::uint16_t sw = 0;
};

// A host secure channel: KEnc, KMac and its own copy of the SSC.
struct Channel {
    Bytes kEnc;
    Bytes kMac;
    Bytes ssc;

    // The data object carrying enciphered command data (87 with indicator for even INS, 85 for odd).
    Bytes DataObject(std::uint8_t ins, const Bytes& data) const {
        const Bytes cryptogram = TripleDes(kEnc, PadMethod2(data), true);
        if (ins & 1) return Concat({{0x85}, Length(cryptogram.size()), cryptogram});
        return Concat({{0x87}, Length(cryptogram.size() + 1), {0x01}, cryptogram});
    }

    // CLA' INS P1 P2 Lc [objects] 8E 08 MAC Le, the MAC taken over the next SSC value.
    Bytes Protect(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& objects,
                  std::uint8_t le) {
        Increment(ssc);
        const Bytes mac = RetailMac(kMac, Concat({ssc, {cla, ins, p1, p2, 0x80, 0, 0, 0}, objects}));
        const Bytes field = Concat({objects, {0x8E, 0x08}, mac});
        return Concat({{cla, ins, p1, p2, static_cast<std::uint8_t>(field.size())}, field, {le}});
    }

    Bytes Wrap(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
               std::uint8_t le) {
        const Bytes objects = Concat({data.empty() ? Bytes{} : DataObject(ins, data), {0x97, 0x01, le}});
        return Protect(static_cast<std::uint8_t>(cla | 0x0C), ins, p1, p2, objects, le);
    }

    // Checks a protected answer strictly: 8E 08 MAC last, 99 02 equal to the outer SW, MAC over the next SSC.
    // Returns nothing when any check fails.
    std::optional<Answer> Unwrap(const Bytes& response) {
        Increment(ssc);
        if (response.size() < 2 + 4 + 10) return std::nullopt;
        Answer answer;
        answer.sw = static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
        const Bytes body(response.begin(), response.end() - 2);
        const Bytes covered(body.begin(), body.end() - 10);
        if (body[body.size() - 10] != 0x8E || body[body.size() - 9] != 0x08) return std::nullopt;
        if (RetailMac(kMac, Concat({ssc, covered})) != Bytes(body.end() - 8, body.end())) return std::nullopt;
        const Bytes status(covered.end() - 4, covered.end());
        if (status != Bytes{0x99, 0x02, response[response.size() - 2], response.back()}) return std::nullopt;
        const Bytes object(covered.begin(), covered.end() - 4);
        if (object.empty()) return answer;
        std::size_t pos = 1;
        std::size_t length = object[pos++];
        if (length == 0x81)
            length = object[pos++];
        else if (length == 0x82) {
            length = static_cast<std::size_t>(object[pos] << 8 | object[pos + 1]);
            pos += 2;
        }
        if (pos + length != object.size()) return std::nullopt;
        if (object[0] == 0x87) {
            if (object[pos] != 0x01) return std::nullopt;
            ++pos;
        } else if (object[0] != 0x85) {
            return std::nullopt;
        }
        Bytes plain =
            TripleDes(kEnc, Bytes(object.begin() + static_cast<std::ptrdiff_t>(pos), object.end()), false);
        while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
        if (plain.empty() || plain.back() != 0x80) return std::nullopt;
        plain.pop_back();
        answer.data = plain;
        return answer;
    }
};

}  // namespace Orv::CardSim::Sm::TestHost
