// What the check of a chosen certificate costs with the user's stores (empty here) and the system's CA bundle
// in "ROOT": the check as it is (decoded stores kept from one call to the next), the same work with both
// stores decoded and a fresh trust store built on every call (the way each request did it before), and a
// check against an empty trust store (what a machine without a CA bundle pays). The certificate is one no
// store anchors, so the chain fails without asking any OCSP responder. Built, not run by CTest.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/CertificateStore.h"
#include "signer/CertificateChecks.h"

namespace Orv::Middleware::Signer {
namespace {

// A self-signed certificate nobody trusts.
ByteVector Stranger() {
    static const ByteVector der = [] {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("stranger"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_set_pubkey(certificate, key);
        X509_sign(certificate, key, EVP_sha256());
        ByteVector bytes = EncodeCertificate(certificate);
        X509_free(certificate);
        EVP_PKEY_free(key);
        return bytes;
    }();
    return der;
}

// The user's stores of this run: empty folders of its own.
void UseStoresOfThisRun() {
    static const std::string root = [] {
        const auto folder =
            std::filesystem::temp_directory_path() / ("signer-checks-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("signer-checks-bench-" + std::to_string(::getpid())),
                                        ignored);
        });
        return folder.string();
    }();
    Platform::SetThreadStoreRoot(root);
}

void BM_CheckWithKeptStores(benchmark::State& state) {
    UseStoresOfThisRun();
    const ByteVector certificate = Stranger();
    for (auto _ : state) benchmark::DoNotOptimize(VerifyCertificate(certificate));
}
BENCHMARK(BM_CheckWithKeptStores)->Unit(benchmark::kMillisecond);

void BM_CheckDecodingStoresEachTime(benchmark::State& state) {
    UseStoresOfThisRun();
    const ByteVector der = Stranger();
    std::size_t anchors = 0;
    for (auto _ : state) {
        X509Ptr certificate = DecodeCertificate(der);
        X509_STORE* store = X509_STORE_new();
        STACK_OF(X509)* intermediates = sk_X509_new_null();
        anchors = 0;
        for (const char* name : {"ROOT", "CA"}) {
            for (const auto& entry : Platform::CertificateStore::OpenCurrentUser(name)->Enumerate()) {
                X509Ptr decoded = DecodeCertificate(entry->GetEncoded());
                if (!decoded) continue;
                if (name[0] == 'R') {
                    X509_STORE_add_cert(store, decoded.get());
                    ++anchors;
                } else if (sk_X509_push(intermediates, decoded.get()) > 0) {
                    decoded.release();
                }
            }
        }
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        X509_STORE_CTX_init(context, store, certificate.get(), intermediates);
        benchmark::DoNotOptimize(X509_verify_cert(context));
        X509_STORE_CTX_free(context);
        sk_X509_pop_free(intermediates, X509_free);
        X509_STORE_free(store);
    }
    state.counters["anchors"] = static_cast<double>(anchors);
}
BENCHMARK(BM_CheckDecodingStoresEachTime)->Unit(benchmark::kMillisecond);

void BM_CheckAgainstAnEmptyTrustStore(benchmark::State& state) {
    const ByteVector der = Stranger();
    for (auto _ : state) {
        X509Ptr certificate = DecodeCertificate(der);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        X509_STORE_CTX_init(context, store, certificate.get(), nullptr);
        benchmark::DoNotOptimize(X509_verify_cert(context));
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
    }
}
BENCHMARK(BM_CheckAgainstAnEmptyTrustStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Orv::Middleware::Signer

BENCHMARK_MAIN();
