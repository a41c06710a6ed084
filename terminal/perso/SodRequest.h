// The national eID card's document security object (EF.SOD), fetched from the signing gateway: one framed
// request with data groups 1 to 7 in Base64, one framed reply holding a header, an empty line and the object.
//
// The gateway is set in section [Sod] of the module settings file (the module's path with ".cfg"):
//   Address = localhost     host name or dotted IPv4 address
//   Port    = 35000         TCP port
//   Timeout = 30000         milliseconds for the connection, the send and each receive step
#pragma once

#include <array>
#include <string>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

inline constexpr std::size_t SodDataGroupCount = 7;
using SodDataGroups = std::array<ByteVector, SodDataGroupCount>;

struct SodGatewaySettings {
    std::string address = "localhost";
    int port = 35000;
    int timeoutMs = 30000;
};

// Reads [Sod] from the settings file; missing keys keep their defaults. A file that cannot be opened: -11
// "Configuration not found"; a syntax error: -11 "Invalid configuration at line <n>".
SodGatewaySettings ReadSodGatewaySettings(const std::string& settingsPath);

// The request body: "workerName=MRTDSODSigner&dataGroup1=<Base64>&...&dataGroup16=&encoding=base64&...", a
// form-encoded body whose Base64 values have "+", "/" and "=" percent-encoded.
std::string BuildSodRequestBody(const SodDataGroups& dataGroups);
// The body behind its BER length; a body longer than 65535 bytes cannot be framed: -4.
ByteVector FrameSodRequest(const std::string& body);
// The object out of a reply: from the first 77 82 to the end. No empty line (0D 0A 0D 0A): -4 "Pattern1 not
// found."; no 77 82: -4 "Pattern2 not found.".
ByteVector ExtractSod(const ByteVector& reply);

// One exchange with the gateway of the given settings file.
ByteVector RequestSod(const std::string& settingsPath, const SodDataGroups& dataGroups);
// One exchange with the gateway of the module settings file; the data groups are passed in order 1 to 7.
ByteVector RequestSod(ByteVector dataGroup1, ByteVector dataGroup2, ByteVector dataGroup3,
                      ByteVector dataGroup4, ByteVector dataGroup5, ByteVector dataGroup6,
                      ByteVector dataGroup7);

}  // namespace Orv::Middleware::Terminal
