// Fuzz target for the card-management service client's reading of answers: the input is what the service
// sends back (an HTTP answer, or an envelope that gets a plain HTTP header put in front of it), served to
// each of the five calls through a replaced transport. Every call must end with its answer or a
// TerminalException, within the answer size limit, whatever the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "terminal/TerminalException.h"
#include "webservice/SecureChannelWS.h"

using Orv::Middleware::Cas::SecureChannelWS;
using Orv::Middleware::Terminal::ByteVector;
using Orv::Middleware::Terminal::TerminalException;

namespace {

// Stands in for a socket: never a real descriptor, so nothing reaches the system.
constexpr SOAP_SOCKET FakeSocket = -2;

struct Exchange {
    std::string answer;
    std::size_t position = 0;
};

Exchange* current = nullptr;

SOAP_SOCKET Open(struct soap*, const char*, const char*, int) {
    current->position = 0;  // every call reads the same answer
    return FakeSocket;
}
int Send(struct soap*, const char*, std::size_t) { return SOAP_OK; }
std::size_t Receive(struct soap*, char* buffer, std::size_t length) {
    const std::size_t count = std::min(length, current->answer.size() - current->position);
    std::memcpy(buffer, current->answer.data() + current->position, count);
    current->position += count;
    return count;
}
int Close(struct soap*) { return SOAP_OK; }
int CloseSocket(struct soap*, SOAP_SOCKET) { return SOAP_OK; }
int Shutdown(struct soap*, SOAP_SOCKET, int) { return SOAP_OK; }

// True when the call delivered an answer; a failure must be a TerminalException.
template <typename Call>
bool Run(Call&& call) {
    try {
        call();
        return true;
    } catch (const TerminalException&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Exchange exchange;
    exchange.answer.assign(reinterpret_cast<const char*>(data), size);
    if (std::string_view(exchange.answer).substr(0, 5) != "HTTP/")
        exchange.answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + exchange.answer;
    current = &exchange;

    SecureChannelWS client("127.0.0.1", 1, false, "");
    struct soap* context = client.GetContext();
    context->fopen = Open;
    context->fsend = Send;
    context->frecv = Receive;
    context->fclose = Close;
    context->fclosesocket = CloseSocket;
    context->fshutdownsocket = Shutdown;

    // A delivered byte string is never longer than the answer that carried it.
    ByteVector bytes(64, 0x42);
    if (Run([&] { client.MutualAuthenticate(bytes); }) && bytes.size() > size) std::abort();
    bytes.assign(64, 0x42);
    if (Run([&] { client.VerifyMutualAuthenticate(bytes); }) && bytes.size() > size) std::abort();
    bytes.assign(2, 0x42);
    if (Run([&] { client.GenerateRandom(8, bytes); }) && bytes.size() > size + 2) std::abort();
    EIDWebService::cardAction action;
    Run([&] { client.GetCardAction("C1", 4, action); });
    for (const EIDWebService::certificate& certificate : action.certificates)
        if (certificate.value.size() > size) std::abort();
    Run([&] { client.ConfirmCardAction("a-1", 1); });
    current = nullptr;
    return 0;
}
