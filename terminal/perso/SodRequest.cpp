// The EF.SOD exchange with the signing gateway. Its reply is outside input: the length prefix is checked
// before anything is allocated for it, and the object is cut out only where its marker was found.
#include "terminal/perso/SodRequest.h"

#include <INIReader.h>

#include <algorithm>
#include <limits>

#include "terminal/Encoding.h"
#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"
#include "terminal/perso/SocketClient.h"

namespace Orv::Middleware::Terminal {

namespace {

// A request runs in one straight line: the settings are read, the seven data groups become a form
// body, the body gets a length prefix, and the frame goes out over a fresh connection. The reply
// uses the same framing, so its prefix is read first and then exactly that many bytes, from which
// the object is cut. Bad settings, bad input and socket failures surface as TerminalException
// rather than as a partial result.
constexpr char Section[] = "Sod";
constexpr std::size_t MaximumFrameLength = 0xFFFF;
const ByteVector EmptyLine{0x0D, 0x0A, 0x0D, 0x0A};
const ByteVector SodMarker{0x77, 0x82};

[[noreturn]] void BadInput(const std::string& message) {
    throw TerminalException(TerminalError::InvalidArgument, message);
}

// INIReader returns a long, which on 64-bit Linux is wider than int. A plain cast could turn port
// 4294967376 into 80; clamping gives 2147483647, which Connect refuses as out of range.
int ClampToInt(long value) {
    return static_cast<int>(
        std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

ByteVector::const_iterator Find(const ByteVector& data, const ByteVector& pattern) {
    return std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
}

// The reply's BER length: one byte below 0x80, or 0x81 / 0x82 with one or two more bytes.
std::size_t ReceiveReplyLength(SocketClient& client, int timeoutMs) {
    ByteVector first(1);
    client.Receive(first, timeoutMs);
    if ((first[0] & 0x80) == 0) return first[0];
    if (first[0] != 0x81 && first[0] != 0x82) BadInput("Length tag not recognized.");
    // The low bits count the length bytes that follow: 0x81 gives 1 and 0x82 gives 2. With other
    // forms refused above, the length cannot exceed 65535.
    ByteVector rest(first[0] & 0x07);
    client.Receive(rest, timeoutMs);
    std::size_t length = 0;
    // The most significant byte comes first: 01 then 2C gives (1 << 8) | 0x2C = 300.
    for (const std::uint8_t byte : rest) length = (length << 8) | byte;
    return length;
}

// Base64 as a form value: its three characters outside the unreserved set are percent-encoded.
std::string FormEncodeBase64(const std::string& base64) {
    std::string encoded;
    encoded.reserve(base64.size() + base64.size() / 8);
    for (const char c : base64) {
        switch (c) {
            // A bare plus sign in a form body is read as a space, which would corrupt the Base64.
            // "ab+/cQ==" leaves here as "ab%2B%2FcQ%3D%3D".
            case '+':
                encoded += "%2B";
                break;
            case '/':
                encoded += "%2F";
                break;
            case '=':
                encoded += "%3D";
                break;
            default:
                encoded += c;
        }
    }
    return encoded;
}

}  // namespace

SodGatewaySettings ReadSodGatewaySettings(const std::string& settingsPath) {
    const INIReader reader(settingsPath);
    const int error = reader.ParseError();
    if (error == -1) throw TerminalException(TerminalError::InvalidConfiguration, "Configuration not found");
    if (error > 0)
        throw TerminalException(TerminalError::InvalidConfiguration,
                                "Invalid configuration at line " + std::to_string(error));
    if (error != 0) throw TerminalException(TerminalError::InvalidConfiguration, "Configuration not found");
    SodGatewaySettings settings;
    settings.address = reader.Get(Section, "Address", settings.address);
    settings.port = ClampToInt(reader.GetInteger(Section, "Port", settings.port));
    settings.timeoutMs = ClampToInt(reader.GetInteger(Section, "Timeout", settings.timeoutMs));
    return settings;
}

std::string BuildSodRequestBody(const SodDataGroups& dataGroups) {
    std::string body = "workerName=MRTDSODSigner&";
    // Sixteen fields are written although only seven groups exist; the rest go out empty, as in
    // "dataGroup8=&". Field names count from 1, the array from 0.
    for (std::size_t k = 1; k <= 16; ++k) {
        body += "dataGroup" + std::to_string(k) + "=";
        if (k <= dataGroups.size()) body += FormEncodeBase64(EncodeBase64(dataGroups[k - 1]));
        body += "&";
    }
    body += "encoding=base64&ldsVersion=0107&submit=Submit";
    return body;
}

ByteVector FrameSodRequest(const std::string& body) {
    // The length field holds 16 bits; a longer body would go out with a wrong length.
    if (body.size() > MaximumFrameLength) BadInput("Request too large for the signing gateway.");
    // The check above keeps this cast exact; a size of 65536 would become 0.
    ByteVector frame = EncodeBerLength(static_cast<std::uint16_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

ByteVector ExtractSod(const ByteVector& reply) {
    if (Find(reply, EmptyLine) == reply.end()) BadInput("Pattern1 not found.");
    const auto object = Find(reply, SodMarker);
    if (object == reply.end()) BadInput("Pattern2 not found.");
    return ByteVector(object, reply.end());
}

ByteVector RequestSod(const std::string& settingsPath, const SodDataGroups& dataGroups) {
    const SodGatewaySettings settings = ReadSodGatewaySettings(settingsPath);
    // Both steps run before a socket exists, so an oversized body fails without contacting the
    // gateway.
    const ByteVector frame = FrameSodRequest(BuildSodRequestBody(dataGroups));

    SocketClient client(settings.address, settings.port);
    client.Connect(settings.timeoutMs);
    client.Send(frame, settings.timeoutMs);
    // The buffer's size tells Receive how many bytes to wait for. A zero length gives an empty
    // buffer, which Receive leaves at once and ExtractSod then rejects.
    ByteVector reply(ReceiveReplyLength(client, settings.timeoutMs));
    client.Receive(reply, settings.timeoutMs);
    return ExtractSod(reply);
}

ByteVector RequestSod(ByteVector dataGroup1, ByteVector dataGroup2, ByteVector dataGroup3,
                      ByteVector dataGroup4, ByteVector dataGroup5, ByteVector dataGroup6,
                      ByteVector dataGroup7) {
    // Position decides the field name: element 0 is sent as "dataGroup1".
    const SodDataGroups dataGroups{std::move(dataGroup1), std::move(dataGroup2), std::move(dataGroup3),
                                   std::move(dataGroup4), std::move(dataGroup5), std::move(dataGroup6),
                                   std::move(dataGroup7)};
    return RequestSod(GetModuleSettingsPath(), dataGroups);
}

}  // namespace Orv::Middleware::Terminal
