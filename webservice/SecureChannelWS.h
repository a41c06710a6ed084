// The client of the card-management web service: one SOAP context per object, one new connection per call,
// and every failure turned into a TerminalException that carries the runtime's fault text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "EIDWebServiceH.h"
#include "terminal/ByteVector.h"
#include "terminal/card/MutualAuthentication.h"

struct soap;

namespace Orv::Middleware::Cas {

// The text of the last failure of a SOAP context: "", "FAULT." or "FAULT. DETAIL.".
std::string GetSoapErrorText(struct soap* context);

class SecureChannelWS : public Terminal::ISecureChannelService {
public:
    // The end point is "https://" (useSsl) or "http://", the host, ":" and the port. With useSsl a TLS 1.2
    // client is prepared that accepts only a server certificate chaining to caCertificate (or the default
    // locations) and issued for hostName. Throws -1 "Unable to create SSL context." + fault text.
    // Every call gives up after `timeout` while connecting, while sending, and while waiting for the answer
    // (each phase, and the whole exchange); answers longer than MaximumAnswerSize bytes are refused, and
    // compressed answers are neither asked for nor accepted. Texts travel as UTF-8 both ways.
    SecureChannelWS(std::string hostName, std::int32_t port, bool useSsl, std::string caCertificate,
                    std::chrono::milliseconds timeout = DefaultTimeout);
    ~SecureChannelWS() override;
    SecureChannelWS(const SecureChannelWS&) = delete;
    SecureChannelWS& operator=(const SecureChannelWS&) = delete;

    // The buffer's contents are replaced by the answer's mac-enc.
    void MutualAuthenticate(Terminal::ByteVector& bytes) override;
    // The buffer's contents are replaced by the answer's cardAuthenticationToken.
    void VerifyMutualAuthenticate(Terminal::ByteVector& bytes) override;
    // The service's random bytes are inserted in front of what bytes holds.
    void GenerateRandom(std::int32_t size, Terminal::ByteVector& bytes);
    // The action's request lives in this object's memory: use it while the object lives.
    void GetCardAction(std::string cardNumber, std::uint8_t cardStatus, EIDWebService::cardAction& action);
    // Sends the confirmation and reads the service's answer: an empty answer (HTTP 200 or 202) is success, a
    // SOAP Fault or an HTTP error fails like any other call.
    void ConfirmCardAction(std::string actionId, std::uint8_t result);

    const std::string& GetEndpoint() const noexcept { return endpoint; }

    static constexpr std::chrono::milliseconds DefaultTimeout{std::chrono::seconds(30)};
    static constexpr std::size_t MaximumAnswerSize = std::size_t{1} << 20;

    // The context every call runs on; tests and the fuzzer replace its transport.
    struct soap* GetContext() noexcept {
        return context.get();
    }

private:
    void Initialize();
    int ReceiveConfirmation();
    [[noreturn]] void Fail(const char* prefix);

    std::string hostName;
    std::int32_t port;
    bool useSsl;
    std::string caCertificate;
    std::string endpoint;
    std::chrono::milliseconds timeout;
    struct ContextDeleter {
        void operator()(struct soap* context) const noexcept;
    };
    std::unique_ptr<struct soap, ContextDeleter> context;
};

// Lets the card model's type-5 channels build a SecureChannelWS from CasServiceConfiguration, or from
// CasServiceNLConfiguration for the Nal corporate card. Programs that open such channels call it once.
void InstallSecureChannelService();

}  // namespace Orv::Middleware::Cas
