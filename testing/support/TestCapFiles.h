// CAP files made in a test: ZIP archives with stored or deflated entries, with or without data descriptors,
// and the four packages of the IAS-ECC applet with a Header component that names each package. A test that
// includes this links zlib.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Orv::Testing {

using ZipBytes = std::vector<std::uint8_t>;

inline std::uint32_t ZipCrc32(const ZipBytes& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// How a test ZIP archive writes its entries: stored or deflated (zlib's raw deflate, as Java archivers write
// them), and with the CRC and sizes in the local header or, as streaming writers do, zero there (flag bit 3)
// and in a data descriptor (signature 50 4B 07 08) after the data.
struct ZipLayout {
    bool deflate = false;
    bool dataDescriptors = false;
};

inline ZipBytes RawDeflate(const ZipBytes& data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    ZipBytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// A ZIP archive of the entries (name, data) in the given order, with its central directory.
inline ZipBytes Zip(const std::vector<std::pair<std::string, ZipBytes>>& entries, ZipLayout layout = {}) {
    ZipBytes out;
    ZipBytes central;
    auto put16 = [](ZipBytes& b, std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](ZipBytes& b, std::uint32_t v) {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    };
    const std::uint32_t version = layout.deflate ? 20 : 10;
    const std::uint32_t flags = layout.dataDescriptors ? 0x0008 : 0;
    const std::uint32_t method = layout.deflate ? 8 : 0;
    for (const auto& [name, data] : entries) {
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = ZipCrc32(data);
        const ZipBytes written = layout.deflate ? RawDeflate(data) : data;
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto writtenSize = static_cast<std::uint32_t>(written.size());
        put32(out, 0x04034B50);
        put16(out, version);
        put16(out, flags);
        put16(out, method);
        put16(out, 0);     // time
        put16(out, 0x21);  // date
        put32(out, layout.dataDescriptors ? 0 : crc);
        put32(out, layout.dataDescriptors ? 0 : writtenSize);
        put32(out, layout.dataDescriptors ? 0 : size);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);  // extra field
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), written.begin(), written.end());
        if (layout.dataDescriptors) {
            put32(out, 0x08074B50);
            put32(out, crc);
            put32(out, writtenSize);
            put32(out, size);
        }

        put32(central, 0x02014B50);
        put16(central, 20);
        put16(central, version);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, writtenSize);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

inline ZipBytes StoredZip(const std::vector<std::pair<std::string, ZipBytes>>& entries) {
    return Zip(entries);
}

inline void WriteBytes(const std::string& path, const ZipBytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A Header component (tag 01, u2 size, magic DECAFFED, CAP version 2.1, flags, package version 1.0, AID).
inline ZipBytes HeaderComponent(const ZipBytes& packageAid) {
    ZipBytes body{0xDE, 0xCA, 0xFF, 0xED, 0x01,
                  0x02, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(packageAid.size())};
    body.insert(body.end(), packageAid.begin(), packageAid.end());
    ZipBytes component{0x01, 0x00, static_cast<std::uint8_t>(body.size())};
    component.insert(component.end(), body.begin(), body.end());
    return component;
}

// A component of the given tag whose body is `size` bytes of a counting pattern.
inline ZipBytes FillerComponent(std::uint8_t tag, std::size_t size) {
    ZipBytes component{tag, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    for (std::size_t i = 0; i < size; ++i) component.push_back(static_cast<std::uint8_t>(i * 7 + tag));
    return component;
}

// A CAP file of a package: its components under "<folder>/javacard/" in the order a converter writes them,
// with a manifest before them. methodSize sets the size of the Method component (the bulk of the file).
inline ZipBytes CapFile(const ZipBytes& packageAid, const std::string& folder, std::size_t methodSize = 200,
                        ZipLayout layout = {}) {
    const std::string base = folder + "/javacard/";
    return Zip(
        {
            {"META-INF/MANIFEST.MF", ZipBytes{'M', 'a', 'n', 'i', 'f', 'e', 's', 't', '\n'}},
            {base + "Header.cap", HeaderComponent(packageAid)},
            {base + "Directory.cap", FillerComponent(0x02, 20)},
            {base + "Import.cap", FillerComponent(0x04, 10)},
            {base + "Class.cap", FillerComponent(0x06, 30)},
            {base + "Method.cap", FillerComponent(0x07, methodSize)},
            {base + "StaticField.cap", FillerComponent(0x08, 12)},
            {base + "ConstantPool.cap", FillerComponent(0x05, 40)},
            {base + "RefLocation.cap", FillerComponent(0x09, 16)},
            {base + "Descriptor.cap", FillerComponent(0x0B, 24)},
        },
        layout);
}

}  // namespace Orv::Testing
