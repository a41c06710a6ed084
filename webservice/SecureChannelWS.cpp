// The card-management service client over the generated gSOAP proxy.
#include "webservice/SecureChannelWS.h"

#include <openssl/ssl.h>

#include <mutex>

#include "EIDWebServiceEIDWebServiceProxy.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "webservice/CasServiceConfiguration.h"

namespace Orv::Middleware::Cas {

using Terminal::ByteVector;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr int MaximumChainDepth = 9;

void InitializeTlsOnce() {
    static std::once_flag once;
    std::call_once(once, [] { soap_ssl_init(); });
}

// The request's byte array points into the caller's vector for the duration of the call.
EIDWebService::xsd__hexBinary View(struct soap* context, ByteVector& bytes) {
    EIDWebService::xsd__hexBinary binary;
    binary.soap_default(context);
    binary.__ptr = bytes.empty() ? nullptr : bytes.data();
    binary.__size = static_cast<int>(bytes.size());
    return binary;
}

// The generated proxy installs its own copy of the namespace table; the program's table (which also declares
// the types namespace) is put back so every envelope carries it.
EIDWebService::EIDWebServiceProxy Proxy(struct soap* context) {
    EIDWebService::EIDWebServiceProxy proxy(context);
    ::soap_set_namespaces(context, ::namespaces);
    return proxy;
}

ByteVector Bytes(const EIDWebService::xsd__hexBinary& binary) {
    if (binary.__ptr == nullptr || binary.__size <= 0) return {};
    return ByteVector(binary.__ptr, binary.__ptr + binary.__size);
}

}  // namespace

std::string GetSoapErrorText(struct soap* context) {
    if (context == nullptr) return {};
    const char* fault = ::soap_fault_string(context);
    if (fault == nullptr) return {};
    const char* detail = ::soap_fault_detail(context);
    if (detail == nullptr) return std::string(fault) + ".";
    return std::string(fault) + ". " + detail + ".";
}

void SecureChannelWS::ContextDeleter::operator()(struct soap* soapContext) const noexcept {
    ::soap_destroy(soapContext);
    ::soap_end(soapContext);
    ::soap_free(soapContext);  // ends the context (closing any open connection and its TLS settings)
}

SecureChannelWS::SecureChannelWS(std::string hostName_, std::int32_t port_, bool useSsl_,
                                 std::string caCertificate_)
    : hostName(std::move(hostName_)),
      port(port_),
      useSsl(useSsl_),
      caCertificate(std::move(caCertificate_)),
      context(::soap_new()) {
    if (!context) throw TerminalException(TerminalError::OutOfMemory, "Unable to create SOAP context.");
    Initialize();
}

SecureChannelWS::~SecureChannelWS() = default;

void SecureChannelWS::Initialize() {
    if (useSsl) {
        InitializeTlsOnce();
        // Server authentication with the host-name check (not skipped), TLS 1.2 only, no client certificate.
        if (::soap_ssl_client_context(
                context.get(), SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2, nullptr, nullptr,
                caCertificate.empty() ? nullptr : caCertificate.c_str(), nullptr, nullptr) != SOAP_OK ||
            context->ctx == nullptr) {
            throw TerminalException(TerminalError::InternalError,
                                    "Unable to create SSL context." + GetSoapErrorText(context.get()));
        }
        ::SSL_CTX_set_options(context->ctx, SSL_OP_NO_TICKET);
        ::SSL_CTX_set_verify_depth(context->ctx, MaximumChainDepth);
        endpoint = "https://" + hostName + ":" + std::to_string(port);
    } else {
        endpoint = "http://" + hostName + ":" + std::to_string(port);
    }
}

void SecureChannelWS::Fail(const char* prefix) {
    throw TerminalException(TerminalError::InternalError, prefix + GetSoapErrorText(context.get()));
}

void SecureChannelWS::MutualAuthenticate(ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_MutualAuthenticate request;
    request.soap_default(context.get());
    request.terminalAuthenticationToken = View(context.get(), bytes);
    EIDWebService::_MutualAuthenticateResponse response;
    if (proxy.MutualAuthenticate(endpoint.c_str(), nullptr, &request, response) != SOAP_OK)
        Fail("Error calling MutualAuthenticate.");
    bytes = Bytes(response.mac_enc);
}

void SecureChannelWS::VerifyMutualAuthenticate(ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_VerifyMutualAuthenticate request;
    request.soap_default(context.get());
    request.encryptedCardAuthenticationToken = View(context.get(), bytes);
    EIDWebService::_VerifyMutualAuthenticateResponse response;
    if (proxy.VerifyMutualAuthenticate(endpoint.c_str(), nullptr, &request, response) != SOAP_OK)
        Fail("Error calling VerifyMutualAuthenticate.");
    bytes = Bytes(response.cardAuthenticationToken);
}

void SecureChannelWS::GenerateRandom(std::int32_t size, ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_GenerateRandom request;
    request.soap_default(context.get());
    request.size = size;
    EIDWebService::_GenerateRandomResponse response;
    if (proxy.GenerateRandom(endpoint.c_str(), nullptr, &request, response) != SOAP_OK)
        Fail("Error calling GenerateRandom.");
    const ByteVector random = Bytes(response.random);
    bytes.insert(bytes.begin(), random.begin(), random.end());
}

void SecureChannelWS::GetCardAction(std::string cardNumber, std::uint8_t cardStatus,
                                    EIDWebService::cardAction& action) {
    action.soap_default(context.get());
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_GetCardAction request;
    request.soap_default(context.get());
    request.cardNumber = std::move(cardNumber);
    request.cardStatus = cardStatus;
    EIDWebService::_GetCardActionResponse response;
    if (proxy.GetCardAction(endpoint.c_str(), nullptr, &request, response) != SOAP_OK)
        Fail("Error calling GetCardAction.");
    action = response.action;
}

void SecureChannelWS::ConfirmCardAction(std::string actionId, std::uint8_t result) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_ConfirmCardAction request;
    request.soap_default(context.get());
    request.actionId = std::move(actionId);
    request.result = result;
    if (proxy.send_ConfirmCardAction(endpoint.c_str(), nullptr, &request) != SOAP_OK)
        Fail("Error calling ConfirmCardAction.");
}

void InstallSecureChannelService() {
    Terminal::SetSecureChannelServiceFactory(
        [](Terminal::CasServiceSection section) -> std::unique_ptr<Terminal::ISecureChannelService> {
            const CasServiceSettings& settings =
                section == Terminal::CasServiceSection::CasServiceNL
                    ? static_cast<const CasServiceSettings&>(CasServiceNLConfiguration::Instance())
                    : static_cast<const CasServiceSettings&>(CasServiceConfiguration::Instance());
            return std::make_unique<SecureChannelWS>(settings.GetHostName(), settings.GetPort(),
                                                     settings.GetUseSsl(), settings.GetCaCertificate());
        });
}

}  // namespace Orv::Middleware::Cas
