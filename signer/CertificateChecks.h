// The checks a chosen signing certificate passes before its key is used: its chain against the user's "ROOT"
// and "CA" stores, its revocation status from the OCSP responders its Authority Information Access names, and
// the private-key usage period.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "signer/SignatureParts.h"

namespace Orv::Middleware::Signer {

struct OcspRequestFree {
    void operator()(OCSP_REQUEST* request) const noexcept { OCSP_REQUEST_free(request); }
};
struct OcspResponseFree {
    void operator()(OCSP_RESPONSE* response) const noexcept { OCSP_RESPONSE_free(response); }
};
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, OcspRequestFree>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OcspResponseFree>;

// Verifies the certificate now (any purpose, no CRLs) with the user's "ROOT" certificates as anchors and the
// "CA" certificates as intermediates, then asks OCSP. 0, -23, -24, -25, -26, -27, -28, or -1.
int VerifyCertificate(const ByteVector& certificateDer);

// The certificate's issuer from the user's "ROOT" store, else from "CA"; null when neither holds it.
X509Ptr GetIssuerCertificate(const X509* certificate);

// 0 good, 1 revoked, -1 unknown or no usable answer from any responder the certificate names.
int CheckOcspStatus(const X509* certificate, const X509* issuer);
// Adds the SHA-1 CertID of the certificate to the request; false on failure.
bool AddOcspRequestEntry(OCSP_REQUEST* request, const X509* certificate, const X509* issuer);
// The status the response gives for the request's CertID: 0, 1 or -1. The response must be a basic response
// signed by the issuer or by a responder the issuer certified for OCSP signing, and each single response
// must be current (thisUpdate not in the future, nextUpdate, when present, not past); one that is not counts
// as unknown.
int EvaluateOcspResponse(OCSP_RESPONSE* response, OCSP_REQUEST* request, const X509* issuer);
// One exchange with a responder; null on any failure or when a wait passes `timeout`.
OcspResponsePtr QueryOcspResponder(OCSP_REQUEST* request, const std::string& host, const std::string& path,
                                   const std::string& port, bool useTls, std::chrono::seconds timeout);

// Whether the private-key usage period (2.5.29.16) allows using the key at `now` (an ASN.1 time text of 13
// or 15 characters). No extension, or one that does not hold both bounds in the expected form: true.
bool CheckPrivateKeyUsagePeriod(const X509* certificate, const std::string& now);
// The current UTC time as an ASN.1 time: UTCTime up to 2049, GeneralizedTime from 2050.
std::string CurrentAsn1Time(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
bool ParseGeneralizedTime(const std::string& text, std::tm& time);
bool ParseUtcTime(const std::string& text, std::tm& time);

}  // namespace Orv::Middleware::Signer
