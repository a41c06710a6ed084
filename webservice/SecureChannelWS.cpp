// The card-management service client over the generated gSOAP proxy.
#include "webservice/SecureChannelWS.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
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

// The runtime's own HTTP header writer and parser, which the hooks below pass everything else on to. They are
// the same for every context.
using HeaderFunction = int (*)(struct soap*, const char*, const char*);
HeaderFunction runtimePostHeader = nullptr;
HeaderFunction runtimeParseHeader = nullptr;

// No compressed answers are asked for: an inflated answer would escape the size limit.
int PostHeader(struct soap* soapContext, const char* key, const char* value) {
    if (key != nullptr && ::strcasecmp(key, "Accept-Encoding") == 0) return SOAP_OK;
    return runtimePostHeader(soapContext, key, value);
}

// ... and none are taken, whatever the service sends.
int ParseHeader(struct soap* soapContext, const char* key, const char* value) {
    if (key != nullptr && ::strcasecmp(key, "Content-Encoding") == 0 &&
        (value == nullptr || ::strcasecmp(value, "identity") != 0))
        return ::soap_set_receiver_error(soapContext, "Compressed answer refused", value, SOAP_HTTP_ERROR);
    return runtimeParseHeader(soapContext, key, value);
}

// gSOAP takes a negative time-out as microseconds.
int RuntimeTimeout(std::chrono::milliseconds timeout) {
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (micro <= 0) return -1000;
    if (micro % 1000000 == 0) return static_cast<int>(std::min<long long>(micro / 1000000, 1 << 30));
    return -static_cast<int>(std::min<long long>(micro, 1 << 30));
}

void PrepareContext(struct soap* soapContext, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [soapContext] {
        runtimePostHeader = soapContext->fposthdr;
        runtimeParseHeader = soapContext->fparsehdr;
    });
    soapContext->fposthdr = PostHeader;
    soapContext->fparsehdr = ParseHeader;
    // Texts are UTF-8 both ways, so names with letters beyond Latin-1 survive.
    soap_set_mode(soapContext, SOAP_C_UTFSTRING);
    soapContext->connect_timeout = RuntimeTimeout(timeout);
    soapContext->send_timeout = RuntimeTimeout(timeout);
    soapContext->recv_timeout = RuntimeTimeout(timeout);
    soapContext->transfer_timeout = RuntimeTimeout(timeout);
    soapContext->recv_maxlength = SecureChannelWS::MaximumAnswerSize;
}

// Reads the answer to a two-way call: the element `tag` in the body, or else a SOAP Fault. An answer whose
// body holds neither fails with the runtime's client fault; the connection is closed in every case.
template <typename Answer>
int ReceiveAnswer(struct soap* soapContext, Answer& answer, const char* tag) {
    answer.soap_default(soapContext);
    if (::soap_begin_recv(soapContext) != SOAP_OK || ::soap_envelope_begin_in(soapContext) != SOAP_OK ||
        ::soap_recv_header(soapContext) != SOAP_OK || ::soap_body_begin_in(soapContext) != SOAP_OK)
        return ::soap_closesock(soapContext);
    if (answer.soap_in(soapContext, tag, nullptr) == nullptr || soapContext->error != SOAP_OK) {
        if (soapContext->error == SOAP_NO_TAG && soapContext->level < 2) {  // an empty body
            ::soap_set_sender_error(soapContext, "Answer element missing", tag, SOAP_NO_TAG);
            return ::soap_closesock(soapContext);
        }
        return ::soap_recv_fault(soapContext, 0);
    }
    if (::soap_body_end_in(soapContext) == SOAP_OK && ::soap_envelope_end_in(soapContext) == SOAP_OK)
        ::soap_end_recv(soapContext);
    return ::soap_closesock(soapContext);  // the first failure stays the call's error
}

// Failures of the connection itself get the runtime's description (a time-out, a refused connection); a
// malformed answer keeps the fault text the runtime recorded, if any.
bool IsTransportFailure(int error) {
    return error == SOAP_EOF || error == SOAP_TCP_ERROR || error == SOAP_SSL_ERROR ||
           error == SOAP_HTTP_ERROR || error == SOAP_LENGTH ||
           (error >= 300 && error < 600);  // the last: an HTTP status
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
                                 std::string caCertificate_, std::chrono::milliseconds timeout_)
    : hostName(std::move(hostName_)),
      port(port_),
      useSsl(useSsl_),
      caCertificate(std::move(caCertificate_)),
      timeout(timeout_),
      context(::soap_new()) {
    if (!context) throw TerminalException(TerminalError::OutOfMemory, "Unable to create SOAP context.");
    PrepareContext(context.get(), timeout);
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
    struct soap* soapContext = context.get();
    if (IsTransportFailure(soapContext->error) && ::soap_fault_string(soapContext) == nullptr)
        ::soap_set_fault(soapContext);
    throw TerminalException(TerminalError::InternalError, prefix + GetSoapErrorText(context.get()));
}

void SecureChannelWS::MutualAuthenticate(ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_MutualAuthenticate request;
    request.soap_default(context.get());
    request.terminalAuthenticationToken = View(context.get(), bytes);
    EIDWebService::_MutualAuthenticateResponse response;
    if (proxy.send_MutualAuthenticate(endpoint.c_str(), nullptr, &request) != SOAP_OK ||
        ReceiveAnswer(context.get(), response, "MutualAuthenticateResponse") != SOAP_OK)
        Fail("Error calling MutualAuthenticate.");
    bytes = Bytes(response.mac_enc);
}

void SecureChannelWS::VerifyMutualAuthenticate(ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_VerifyMutualAuthenticate request;
    request.soap_default(context.get());
    request.encryptedCardAuthenticationToken = View(context.get(), bytes);
    EIDWebService::_VerifyMutualAuthenticateResponse response;
    if (proxy.send_VerifyMutualAuthenticate(endpoint.c_str(), nullptr, &request) != SOAP_OK ||
        ReceiveAnswer(context.get(), response, "VerifyMutualAuthenticateResponse") != SOAP_OK)
        Fail("Error calling VerifyMutualAuthenticate.");
    bytes = Bytes(response.cardAuthenticationToken);
}

void SecureChannelWS::GenerateRandom(std::int32_t size, ByteVector& bytes) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_GenerateRandom request;
    request.soap_default(context.get());
    request.size = size;
    EIDWebService::_GenerateRandomResponse response;
    if (proxy.send_GenerateRandom(endpoint.c_str(), nullptr, &request) != SOAP_OK ||
        ReceiveAnswer(context.get(), response, "GenerateRandomResponse") != SOAP_OK)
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
    if (proxy.send_GetCardAction(endpoint.c_str(), nullptr, &request) != SOAP_OK ||
        ReceiveAnswer(context.get(), response, "GetCardActionResponse") != SOAP_OK)
        Fail("Error calling GetCardAction.");
    action = response.action;
}

void SecureChannelWS::ConfirmCardAction(std::string actionId, std::uint8_t result) {
    EIDWebService::EIDWebServiceProxy proxy = Proxy(context.get());
    EIDWebService::_ConfirmCardAction request;
    request.soap_default(context.get());
    request.actionId = std::move(actionId);
    request.result = result;
    if (proxy.send_ConfirmCardAction(endpoint.c_str(), nullptr, &request) != SOAP_OK ||
        ReceiveConfirmation() != SOAP_OK)
        Fail("Error calling ConfirmCardAction.");
}

// The answer to a confirmation: nothing (HTTP 200 or 202 without a body), an envelope with an empty body,
// or a SOAP Fault, which is the call's failure. The connection is closed in every case.
int SecureChannelWS::ReceiveConfirmation() {
    struct soap* soapContext = context.get();
    if (::soap_begin_recv(soapContext) != SOAP_OK) {
        const int error = soapContext->error;
        if (error == SOAP_NO_DATA || error == 200 || error == 202) soapContext->error = SOAP_OK;
        return ::soap_closesock(soapContext);
    }
    if (::soap_envelope_begin_in(soapContext) != SOAP_OK || ::soap_recv_header(soapContext) != SOAP_OK ||
        ::soap_body_begin_in(soapContext) != SOAP_OK)
        return ::soap_closesock(soapContext);
    if (::soap_peek_element(soapContext) == SOAP_OK &&
        ::soap_match_tag(soapContext, soapContext->tag, "SOAP-ENV:Fault") == SOAP_OK) {
        soapContext->error = SOAP_NO_TAG;
        return ::soap_recv_fault(soapContext, 0);
    }
    soapContext->error = SOAP_OK;
    return ::soap_closesock(soapContext);
}

void InstallSecureChannelService() {
    Terminal::SetSecureChannelServiceFactory(
        [](Terminal::CasServiceSection section) -> std::unique_ptr<Terminal::ISecureChannelService> {
            const CasServiceSettings& settings =
                section == Terminal::CasServiceSection::CasServiceNL
                    ? static_cast<const CasServiceSettings&>(CasServiceNLConfiguration::Instance())
                    : static_cast<const CasServiceSettings&>(CasServiceConfiguration::Instance());
            return std::make_unique<SecureChannelWS>(settings.GetHostName(), settings.GetPort(),
                                                     settings.GetUseSsl(), settings.GetCaCertificate(),
                                                     std::chrono::seconds(settings.GetTimeout()));
        });
}

}  // namespace Orv::Middleware::Cas
