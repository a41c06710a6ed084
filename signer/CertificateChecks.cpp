// Chain verification against the user's stores, OCSP and the private-key usage period.
#include "signer/CertificateChecks.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/select.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/CertificateStore.h"

namespace Orv::Middleware::Signer {

namespace {

// Decides whether a certificate may be used, from its chain, its OCSP status and its private-key
// usage period. VerifyCertificate builds the chain from the decoded "ROOT" and "CA" stores, takes
// the issuer out of it and passes both to CheckOcspStatus, which sends one request to the named
// responders in turn and has each successful response evaluated. The decoded stores are shared
// between threads through a small cache guarded by a mutex, and TLS connections to responders use
// the same "ROOT" anchors. The usage period is a separate check that takes the current time as
// ASN.1 text.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using HttpCtxPtr = std::unique_ptr<OSSL_HTTP_REQ_CTX, Deleter<OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using AiaPtr =
    std::unique_ptr<AUTHORITY_INFO_ACCESS, Deleter<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;

// Frees the stack and drops one reference per element, so whatever is pushed must bring a
// reference of its own.
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
// A stack that only lists certificates owned elsewhere.
struct ListFree {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};

// Applies to each single wait on the socket, so an exchange with several waits can last longer
// than this.
constexpr auto kOcspTimeout = std::chrono::seconds(30);
// Clock difference tolerated between us and a responder.
constexpr long kOcspClockSkewSeconds = 300;

// The certificates of one of the user's stores, decoded, and the same as trust anchors. "ROOT" holds the
// system's bundle too: decoding it costs far more than a look at the store, so what a store held is kept
// from one request to the next and decoded again only when the store holds other certificates.
struct DecodedStore {
    // Compared as a list to tell whether the store has changed, so the same certificates in
    // another order also cause a new decoding. Entries that fail to decode are listed too.
    std::vector<std::string> thumbprints;  // as the store's enumeration listed them
    std::vector<X509Ptr> certificates;
    X509StorePtr anchors;  // never changed once built: shared by concurrent verifications
};

// Enumerates the store on each call but decodes only when the thumbprints differ from the kept
// ones. The shared pointer keeps a result alive for its users even after the cache has dropped or
// replaced it.
std::shared_ptr<const DecodedStore> LoadStore(const char* name) {
    // By store folder: each user (and each test's store root) has stores of its own.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const DecodedStore>> kept;
    constexpr std::size_t kKeptStores = 16;

    auto decoded = std::make_shared<DecodedStore>();
    const auto store = Platform::CertificateStore::OpenCurrentUser(name);
    const auto entries =
        store ? store->Enumerate() : std::vector<std::shared_ptr<Platform::StoreCertificate>>();
    for (const auto& entry : entries) decoded->thumbprints.push_back(entry->GetThumbprint());
    const std::string key = store ? store->GetFolder() : std::string();
    {
        // The lock covers the lookup but not the decoding, so a slow store does not hold up other
        // threads. Two threads may then decode the same store at once; the later one replaces the
        // entry and both results stay usable.
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = kept.find(key);
        if (found != kept.end() && found->second->thumbprints == decoded->thumbprints) return found->second;
    }
    decoded->anchors.reset(X509_STORE_new());
    for (const auto& entry : entries) {
        X509Ptr certificate = DecodeCertificate(entry->GetEncoded());
        // One unreadable entry must not make the whole store unusable. Its thumbprint stays in the
        // list, so the next comparison still matches.
        if (!certificate) continue;
        // The X509_STORE takes its own reference, so the certificate can also move into the vector
        // below.
        if (decoded->anchors) X509_STORE_add_cert(decoded->anchors.get(), certificate.get());
        decoded->certificates.push_back(std::move(certificate));
    }
    // Failed decodings can leave entries in the thread's OpenSSL error queue, which later calls
    // might mistake for their own.
    ERR_clear_error();
    // A result without anchors is returned but not kept, so the next call tries again.
    if (!decoded->anchors) return decoded;
    std::lock_guard<std::mutex> lock(mutex);
    // With 16 folders kept, a 17th empties the map first, while a new result for a folder already
    // kept just replaces the old one.
    if (kept.size() >= kKeptStores && kept.find(key) == kept.end()) kept.clear();
    kept[key] = decoded;
    return decoded;
}

// Turns OpenSSL's verification error into the module's code. Errors without a case of their own,
// such as a missing issuer or a bad signature, become -25. VerifyCertificate turns on no CRL
// check, so the CRL cases matter only to a caller that does.
int MapVerifyError(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return -27;
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
            return -28;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return -24;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return -23;
        case X509_V_ERR_CERT_REVOKED:
            return -26;
        default:
            return -25;
    }
}

// Waits until the socket can be read or written, as the connection asks (a connect in progress waits for
// writability); false on time-out or error.
bool WaitForSocket(BIO* bio, std::chrono::seconds timeout, bool connecting = false) {
    int fd = -1;
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the fd_set, so such a
    // socket counts as a failure.
    if (BIO_get_fd(bio, &fd) <= 0 || fd < 0 || fd >= FD_SETSIZE) return false;
    const bool wantRead = !connecting && BIO_should_read(bio) != 0;
    const bool wantWrite = connecting || BIO_should_write(bio) != 0;
    // With nothing to wait for, select would only sit out the time-out.
    if (!wantRead && !wantWrite) return false;
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    if (wantRead) FD_SET(fd, &readSet);
    if (wantWrite) FD_SET(fd, &writeSet);
    timeval wait{static_cast<time_t>(timeout.count()), 0};
    return ::select(fd + 1, wantRead ? &readSet : nullptr, wantWrite ? &writeSet : nullptr, nullptr, &wait) >
           0;
}

// Copies the parts into strings and frees OpenSSL's buffers; on failure the outputs stay
// untouched. Without a port in the URL, http gives "80" and https "443".
bool SplitOcspUrl(const char* url, std::string& host, std::string& port, std::string& path, bool& useTls) {
    char* hostPart = nullptr;
    char* portPart = nullptr;
    char* pathPart = nullptr;
    int tls = 0;
    if (OCSP_parse_url(url, &hostPart, &portPart, &pathPart, &tls) != 1) return false;
    host = hostPart;
    port = portPart;
    path = pathPart;
    useTls = tls != 0;
    OPENSSL_free(hostPart);
    OPENSSL_free(portPart);
    OPENSSL_free(pathPart);
    return true;
}

}  // namespace

int VerifyCertificate(const ByteVector& certificateDer) {
    X509Ptr certificate = DecodeCertificate(certificateDer);
    if (!certificate) return -1;

    // Both pointers must outlive the context, which uses the anchors and the listed intermediates
    // without copying them. Being declared earlier, they are released after it.
    const auto roots = LoadStore("ROOT");
    const auto cas = LoadStore("CA");
    // The intermediates stay owned by the kept store: the stack only lists them.
    const std::unique_ptr<STACK_OF(X509), ListFree> intermediates(sk_X509_new_null());
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!roots->anchors || !intermediates || !context) return -1;
    for (const X509Ptr& ca : cas->certificates)
        if (sk_X509_push(intermediates.get(), ca.get()) <= 0) return -1;
    if (X509_STORE_CTX_init(context.get(), roots->anchors.get(), certificate.get(), intermediates.get()) != 1)
        return -1;
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(context.get()) != 1) return MapVerifyError(X509_STORE_CTX_get_error(context.get()));

    // The issuer is the one the verified chain holds (the certificate itself when it is the anchor).
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    // The chain starts with the checked certificate, so index 1 is its issuer. The context owns
    // the chain, so the pointer is good only while the context lives.
    const X509* issuer = sk_X509_value(chain, sk_X509_num(chain) > 1 ? 1 : 0);
    if (issuer == nullptr) return -25;
    // Only a definite good answer passes. A certificate that names no responder gets -1 from
    // CheckOcspStatus and ends here as -25, the same as when no responder could be reached.
    switch (CheckOcspStatus(certificate.get(), issuer)) {
        case 0:
            return 0;
        case 1:
            return -26;
        default:
            return -25;
    }
}

// Returns the first match, with "ROOT" searched before "CA". X509_check_issued compares names and
// key identifiers and does not verify the signature.
X509Ptr GetIssuerCertificate(const X509* certificate) {
    for (const char* storeName : {"ROOT", "CA"}) {
        const auto store = LoadStore(storeName);
        for (const X509Ptr& candidate : store->certificates) {
            if (X509_check_issued(candidate.get(), const_cast<X509*>(certificate)) == X509_V_OK &&
                X509_up_ref(candidate.get()) == 1)
                return X509Ptr(candidate.get());
        }
    }
    return nullptr;
}

bool AddOcspRequestEntry(OCSP_REQUEST* request, const X509* certificate, const X509* issuer) {
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate, issuer);
    if (id == nullptr) return false;
    // On success the request owns the id; on failure it is still ours and has to be freed here.
    if (OCSP_request_add0_id(request, id) == nullptr) {
        OCSP_CERTID_free(id);
        return false;
    }
    return true;
}

// Asks the responders in the order the certificate lists them until one gives a definite status.
// If the first times out and the second says revoked, the result is 1 and a third is not asked.
int CheckOcspStatus(const X509* certificate, const X509* issuer) {
    if (issuer == nullptr) return -1;
    OcspRequestPtr request(OCSP_REQUEST_new());
    if (!request || !AddOcspRequestEntry(request.get(), certificate, issuer)) return -1;

    STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(const_cast<X509*>(certificate));
    int result = -1;
    for (int i = 0; urls != nullptr && i < sk_OPENSSL_STRING_num(urls) && result == -1; ++i) {
        std::string host, port, path;
        bool useTls = false;
        if (!SplitOcspUrl(sk_OPENSSL_STRING_value(urls, i), host, port, path, useTls)) continue;
        OcspResponsePtr response = QueryOcspResponder(request.get(), host, path, port, useTls, kOcspTimeout);
        if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) continue;
        result = EvaluateOcspResponse(response.get(), request.get(), issuer);
    }
    // Frees the strings along with the stack, and accepts the null that a certificate without OCSP
    // URLs gives.
    X509_email_free(urls);
    return result;
}

int EvaluateOcspResponse(OCSP_RESPONSE* response, OCSP_REQUEST* request, const X509* issuer) {
    // Only a basic response (id-pkix-ocsp-basic) is read.
    BasicPtr basic(OCSP_response_get1_basic(response));
    if (!basic) return -1;

    // The issuer is the only anchor: the answer is signed by it, or by a responder it certified for OCSP.
    X509StorePtr store(X509_STORE_new());
    X509StackPtr certificates(sk_X509_new_null());
    if (!store || !certificates) return -1;
    X509_STORE_add_cert(store.get(), const_cast<X509*>(issuer));
    // Lets the issuer end the chain even when it is an intermediate; otherwise OpenSSL would look
    // for a self-signed root, which this store does not hold.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The stack's deleter frees one reference per element, so the caller's issuer needs an extra
    // one, which is given back if the push fails.
    if (X509_up_ref(const_cast<X509*>(issuer)) != 1) return -1;
    if (sk_X509_push(certificates.get(), const_cast<X509*>(issuer)) <= 0) {
        X509_free(const_cast<X509*>(issuer));
        return -1;
    }
    // Has to come before any status is read, as the entries below mean nothing until the signature
    // over them is verified.
    if (OCSP_basic_verify(basic.get(), certificates.get(), store.get(), 0) != 1) {
        ERR_clear_error();
        return -1;
    }

    // The request carries a single entry, so index 0 is the certificate being asked about.
    OCSP_ONEREQ* entry = OCSP_request_onereq_get0(request, 0);
    const OCSP_CERTID* wanted = entry != nullptr ? OCSP_onereq_get0_id(entry) : nullptr;
    if (wanted == nullptr) return -1;
    int status = -1;
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (OCSP_id_cmp(wanted, OCSP_SINGLERESP_get0_id(single)) != 0) continue;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revokedAt = nullptr;
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        const int single_status =
            OCSP_single_get0_status(single, &reason, &revokedAt, &thisUpdate, &nextUpdate);
        // An answer outside its validity window says nothing about now.
        if (OCSP_check_validity(thisUpdate, nextUpdate, kOcspClockSkewSeconds, -1) != 1) {
            ERR_clear_error();
            continue;
        }
        // A status of "unknown" matches neither line, so on its own it leaves the result at -1.
        if (single_status == V_OCSP_CERTSTATUS_REVOKED) status = 1;
        if (single_status == V_OCSP_CERTSTATUS_GOOD) status = 0;
    }
    return status;
}

// Connects, shakes hands if TLS is wanted, posts the request and decodes the reply, all on a
// non-blocking socket. Whenever OpenSSL asks for a retry, WaitForSocket does the waiting, which is
// how the time-out takes effect.
OcspResponsePtr QueryOcspResponder(OCSP_REQUEST* request, const std::string& host, const std::string& path,
                                   const std::string& port, bool useTls, std::chrono::seconds timeout) {
    BioPtr connection(BIO_new_connect(host.c_str()));
    if (!connection) return nullptr;
    BIO_set_conn_port(connection.get(), port.c_str());
    SslCtxPtr tls;
    if (useTls) {
        // The responder's certificate must chain to the user's "ROOT" anchors and name the host.
        tls.reset(SSL_CTX_new(TLS_client_method()));
        if (!tls) return nullptr;
        SSL_CTX_set_mode(tls.get(), SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
        const auto roots = LoadStore("ROOT");
        if (!roots->anchors) return nullptr;
        // The set1 call takes its own reference to the anchors, so they outlast the local pointer.
        SSL_CTX_set1_cert_store(tls.get(), roots->anchors.get());
        BIO* ssl = BIO_new_ssl(tls.get(), 1);
        if (ssl == nullptr) return nullptr;
        SSL* session = nullptr;
        BIO_get_ssl(ssl, &session);
        // The server name and the expected host must be set before the handshake: the first lets a
        // shared server choose its certificate, the second makes a certificate for another host
        // fail.
        SSL_set_tlsext_host_name(session, host.c_str());
        SSL_set1_host(session, host.c_str());
        // The TLS layer becomes the head of the chain and the socket sits below it. The pointer
        // then owns both, as its deleter frees the whole chain.
        connection.reset(BIO_push(ssl, connection.release()));
    }
    // Must precede the connect, which would otherwise block for as long as the system allows.
    BIO_set_nbio(connection.get(), 1);
    for (;;) {
        if (BIO_do_connect(connection.get()) > 0) break;
        if (!BIO_should_retry(connection.get())) return nullptr;
        // A TLS handshake after the connect waits for what it asks; the connect itself for writability.
        const bool connecting = BIO_should_io_special(connection.get()) != 0;
        if (!WaitForSocket(connection.get(), timeout, connecting)) return nullptr;
    }

    // The HTTP context borrows the connection for reading and writing. Declared after it, the
    // context is destroyed first.
    HttpCtxPtr http(OSSL_HTTP_REQ_CTX_new(connection.get(), connection.get(), 0));
    if (!http) return nullptr;
    // The request line has to come before the headers. The path goes alone, without server or
    // port, as no proxy is involved, and the Host header tells a server with several sites which
    // one is meant.
    if (OSSL_HTTP_REQ_CTX_set_request_line(http.get(), 1, nullptr, nullptr, path.c_str()) != 1 ||
        OSSL_HTTP_REQ_CTX_add1_header(http.get(), "Host", host.c_str()) != 1 ||
        OSSL_HTTP_REQ_CTX_set_expected(http.get(), "application/ocsp-response", 1, 0, 0) != 1 ||
        OSSL_HTTP_REQ_CTX_set1_req(http.get(), "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                   reinterpret_cast<const ASN1_VALUE*>(request)) != 1)
        return nullptr;
    for (;;) {
        ASN1_VALUE* value = nullptr;
        const int rv = OSSL_HTTP_REQ_CTX_nbio_d2i(http.get(), &value, ASN1_ITEM_rptr(OCSP_RESPONSE));
        if (rv == 1) return OcspResponsePtr(reinterpret_cast<OCSP_RESPONSE*>(value));
        // Here -1 means try again once the socket is ready; any other value but 1 is a failure.
        if (rv != -1 || !WaitForSocket(connection.get(), timeout)) {
            ERR_clear_error();
            return nullptr;
        }
    }
}

std::string CurrentAsn1Time(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    // For 2049 the text has a two-digit year and 13 characters, for 2050 a four-digit year and 15.
    // CheckPrivateKeyUsagePeriod tells the forms apart by that length.
    const bool utcTime = utc.tm_year + 1900 < 2050;
    std::strftime(text, sizeof(text), utcTime ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &utc);
    return text;
}

bool ParseGeneralizedTime(const std::string& text, std::tm& time) {
    if (text.size() != 15) return false;
    time = {};
    if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2dZ", &time.tm_year, &time.tm_mon, &time.tm_mday,
                    &time.tm_hour, &time.tm_min, &time.tm_sec) != 6)
        return false;
    // The tm structure counts years from 1900 and months from 0, so year 2031 and month 01 become
    // 131 and 0.
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    time.tm_isdst = 1;
    return true;
}

bool ParseUtcTime(const std::string& text, std::tm& time) {
    if (text.size() != 13) return false;
    time = {};
    if (std::sscanf(text.c_str(), "%2d%2d%2d%2d%2d%2dZ", &time.tm_year, &time.tm_mon, &time.tm_mday,
                    &time.tm_hour, &time.tm_min, &time.tm_sec) != 6)
        return false;
    // Two-digit years below 50 belong to the 2000s: 49 becomes 149, meaning 2049, while 50 stays
    // 50, meaning 1950.
    if (time.tm_year < 50) time.tm_year += 100;
    time.tm_mon -= 1;
    time.tm_isdst = 1;
    return true;
}

// Reads the extension's DER by hand. A structure that is not as expected sets no limit and gives
// true, whereas bounds of the right shape whose text cannot be parsed give false.
bool CheckPrivateKeyUsagePeriod(const X509* certificate, const std::string& now) {
    const int index = X509_get_ext_by_NID(certificate, NID_private_key_usage_period, -1);
    if (index < 0) return true;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    const unsigned char* p = ASN1_STRING_get0_data(value);
    long remaining = ASN1_STRING_length(value);

    long length = 0;
    int tag = 0;
    int cls = 0;
    // ASN1_get_object moves p past the header and reports the content's length; bit 0x80 in its
    // result signals an error.
    if ((ASN1_get_object(&p, &length, &tag, &cls, remaining) & 0x80) != 0 || tag != V_ASN1_SEQUENCE ||
        cls != V_ASN1_UNIVERSAL)
        return true;
    remaining = length;
    std::string bounds[2];
    // Expects tag [0], the start, and then [1], the end. An extension with only an end fails on
    // the first pass, since tag 1 is not the wanted 0, and so sets no limit.
    for (int wanted = 0; wanted < 2; ++wanted) {
        const unsigned char* start = p;
        if ((ASN1_get_object(&p, &length, &tag, &cls, remaining) & 0x80) != 0 ||
            cls != V_ASN1_CONTEXT_SPECIFIC || tag != wanted || (length != 13 && length != 15))
            return true;
        bounds[wanted].assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        p += length;
        // Counts header and content together: a 15-character bound takes 17 bytes, so a SEQUENCE
        // content of 34 goes to 17 and then 0.
        remaining -= p - start;
    }

    // The length alone picks the parser; a text of any length other than 13 or 15 is refused by
    // ParseUtcTime.
    const auto parse = [](const std::string& text, std::tm& time) {
        return text.size() == 15 ? ParseGeneralizedTime(text, time) : ParseUtcTime(text, time);
    };
    std::tm current{}, notBefore{}, notAfter{};
    if (!parse(now, current)) return false;
    if (!parse(bounds[0], notBefore) || !parse(bounds[1], notAfter)) return false;
    // timegm reads the fields as UTC, so the machine's time zone does not shift the comparison.
    // Both bounds are inclusive: a time equal to either one passes.
    const std::time_t currentTime = ::timegm(&current);
    if (currentTime < ::timegm(&notBefore)) return false;
    if (::timegm(&notAfter) < currentTime) return false;
    return true;
}

}  // namespace Orv::Middleware::Signer
