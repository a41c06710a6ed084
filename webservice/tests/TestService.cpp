// The test card-management service over the generated server bindings.
#include "webservice/tests/TestService.h"

#include <stdexcept>

#include "EIDWebServiceTestServerEIDWebServiceService.h"
#include "webservice/SecureChannelWS.h"

namespace Orv::Middleware::Cas::Testing {

namespace Gen = EIDWebServiceTestServer;
using Terminal::ByteVector;

namespace {

// Serves canned answers through gSOAP, one connection at a time. The constructor prepares one SOAP
// context and starts a thread; Run accepts a connection on it, does the TLS handshake if there is
// one, and lets the Handler decode the request and call the function the test has set. The
// returned bytes, card action or fault are then copied into the generated response types. Handler
// and thread share that context, so nothing else may touch it between the start of the thread and
// the join in the destructor.
ByteVector Bytes(const Gen::xsd__hexBinary& binary) {
    if (binary.__ptr == nullptr || binary.__size <= 0) return {};
    return ByteVector(binary.__ptr, binary.__ptr + binary.__size);
}

// The copy lives in memory owned by the context, because it must outlast this function until the
// response is written; soap_end in Run releases it after the request. An empty vector leaves the
// defaults in place.
Gen::xsd__hexBinary Binary(struct soap* context, const ByteVector& bytes) {
    Gen::xsd__hexBinary binary;
    binary.soap_default(context);
    if (!bytes.empty()) {
        binary.__ptr = static_cast<unsigned char*>(::soap_malloc(context, bytes.size()));
        std::copy(bytes.begin(), bytes.end(), binary.__ptr);
        binary.__size = static_cast<int>(bytes.size());
    }
    return binary;
}

}  // namespace

// Being nested, it may reach the private lock and log of its owner. Its operations run on the
// service's thread.
class TestService::Handler : public Gen::EIDWebServiceService {
public:
    Handler(struct soap* context, TestService& owner_) : Gen::EIDWebServiceService(context), owner(owner_) {}

    // One service object serves every request; no copies are made.
    Gen::EIDWebServiceService* copy() override { return nullptr; }

    int MutualAuthenticate(Gen::_MutualAuthenticate* request,
                           Gen::_MutualAuthenticateResponse& response) override {
        return Respond(owner.mutualAuthenticate, Bytes(request->terminalAuthenticationToken),
                       response.mac_enc);
    }
    int VerifyMutualAuthenticate(Gen::_VerifyMutualAuthenticate* request,
                                 Gen::_VerifyMutualAuthenticateResponse& response) override {
        return Respond(owner.verifyMutualAuthenticate, Bytes(request->encryptedCardAuthenticationToken),
                       response.cardAuthenticationToken);
    }
    // These two operations are refused without being counted in requests.
    int GetCVC(Gen::_GetCVC*, Gen::_GetCVCResponse&) override { return SOAP_NO_METHOD; }
    int Encrypt(Gen::_Encrypt*, Gen::_EncryptResponse&) override { return SOAP_NO_METHOD; }
    int GenerateRandom(Gen::_GenerateRandom* request, Gen::_GenerateRandomResponse& response) override {
        const int size = request->size;
        // The lambda adapts a function of a size to the byte signature Respond expects; the empty
        // input is ignored.
        return Respond([&](const ByteVector&) { return owner.generateRandom(size); }, {}, response.random);
    }
    int GetCardAction(Gen::_GetCardAction* request, Gen::_GetCardActionResponse& response) override {
        ++owner.requests;
        // A test that sets no card actions gets the answer of a card without one.
        const ServiceCardAction action = owner.getCardAction
                                             ? owner.getCardAction(request->cardNumber, request->cardStatus)
                                             : ServiceCardAction{};
        // Checked before any response field is filled, so a fault carries no half-built action.
        if (action.answer.fault) return Fault(action.answer);
        response.action.id = action.id;
        response.action.type = action.type;
        for (const ServiceCertificate& item : action.certificates) {
            Gen::certificate certificate;
            certificate.privateKey = item.privateKey;
            certificate.type = item.type;
            certificate.value = item.value;
            response.action.certificates.push_back(certificate);
        }
        if (action.withRequest) {
            // Allocated by the context, so soap_destroy in Run frees it after the response has
            // gone out.
            response.action.request = Gen::soap_new_cardActionRequest(soap);
            response.action.request->officer = action.officer;
            response.action.request->id = action.requestId;
            response.action.request->officeName = action.officeName;
            response.action.request->officeContact = action.officeContact;
            response.action.request->cardId = action.cardId;
            response.action.request->userName = action.userName;
            response.action.request->userOib = action.userOib;
        }
        return SOAP_OK;
    }
    int ConfirmCardAction(Gen::_ConfirmCardAction* request) override {
        owner.confirmedActionId = request->actionId;
        owner.confirmedResult = request->result;
        {
            // The log is a vector that the test's thread may copy or clear meanwhile, hence the
            // lock.
            std::lock_guard guard(owner.confirmationLock);
            owner.confirmationLog.push_back({request->actionId, request->result});
        }
        // Raised last: a thread that sees the new count also sees the log entry and fields written
        // before it. Confirmations don't add to requests.
        ++owner.confirmations;
        // The operation has no response message, so a bare 202 with no envelope is sent.
        return send_ConfirmCardAction_empty_response(202);
    }

private:
    // Common path of the operations that answer bytes. The request is counted first, so refused
    // and faulted ones count too; out is written only on success.
    int Respond(const std::function<ServiceAnswer(const ByteVector&)>& handlerFunction, const ByteVector& in,
                Gen::xsd__hexBinary& out) {
        ++owner.requests;
        if (!handlerFunction) return SOAP_NO_METHOD;
        const ServiceAnswer answer = handlerFunction(in);
        if (answer.fault) return Fault(answer);
        out = Binary(soap, answer.bytes);
        return SOAP_OK;
    }
    int Fault(const ServiceAnswer& answer) {
        // A null detail, not an empty string, stands for a fault without one.
        return soap_receiverfault(answer.faultString.c_str(),
                                  answer.faultDetail.empty() ? nullptr : answer.faultDetail.c_str());
    }

    TestService& owner;
};

TestService::TestService(const std::string& serverKeyAndCertificate)
    : context(::soap_new()), useSsl(!serverKeyAndCertificate.empty()) {
    if (context == nullptr) throw std::runtime_error("no SOAP context");
    if (useSsl) ::soap_ssl_init();
    // The handler works on this same context, so what is set on it below applies to the handler
    // too.
    handler = std::make_unique<Handler>(context, *this);
    ::soap_set_namespaces(context, ::namespaces);
    // Strings are taken and sent as UTF-8, so letters such as Š keep their bytes.
    soap_set_mode(context, SOAP_C_UTFSTRING);
    if (useSsl && ::soap_ssl_server_context(context, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2,
                                            serverKeyAndCertificate.c_str(), nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr) != SOAP_OK)
        throw std::runtime_error("server TLS set-up failed: " +
                                 Orv::Middleware::Cas::GetSoapErrorText(context));
    context->accept_timeout = -100000;  // 100 ms, so a stop is seen
    // Positive values are seconds, whereas the negative one above is microseconds. With a single
    // thread, a silent client would otherwise hold up the service and the join in the destructor.
    context->recv_timeout = 5;
    context->send_timeout = 5;
    context->bind_flags = SO_REUSEADDR;
    // Port 0 lets the system pick a free one, so tests can run side by side; 16 is the backlog.
    if (!soap_valid_socket(::soap_bind(context, "127.0.0.1", 0, 16))) throw std::runtime_error("bind failed");
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(context->master, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order: the bytes 1F 90 read as 0x1F90, which is 8080.
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started last, when the port, the handler and the context are ready for the thread to use.
    thread = std::thread([this] { Run(); });
}

TestService::~TestService() {
    stopping = true;
    // The thread must have ended before the handler and the context it uses are released. When
    // idle it notices the flag at its next accept timeout.
    if (thread.joinable()) thread.join();
    handler.reset();
    ::soap_destroy(context);
    ::soap_end(context);
    ::soap_free(context);
}

void TestService::Run() {
    while (!stopping) {
        // A timeout also gives an invalid socket, and continue leads back to the check of
        // stopping.
        if (!soap_valid_socket(::soap_accept(context))) continue;
        // A failed handshake, for instance with a client that rejects the certificate, costs only
        // that connection; the loop goes on to the next.
        if (useSsl && ::soap_ssl_accept(context) != SOAP_OK) {
            ::soap_closesock(context);
            continue;
        }
        // Reads, dispatches and answers the request. The clean-up after it frees what the request
        // allocated but keeps the context for the next one.
        handler->serve();
        ::soap_destroy(context);
        ::soap_end(context);
    }
}

}  // namespace Orv::Middleware::Cas::Testing
