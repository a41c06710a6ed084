// The signing service's pieces that need no card: the error map, the pool, which certificates are offered,
// the container names of propagated card certificates and the private-key usage period.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>

#include "platform/SmartCardKeyProvider.h"
#include "signer/CertificateChecks.h"
#include "signer/ErrorMap.h"
#include "signer/SignerSettings.h"
#include "signer/ThreadPool.h"

namespace Orv::Middleware::Signer {
namespace {

// Calls the service's helpers directly and compares their results with fixed expectations, each
// test standing on its own. The usage-period tests build bare certificates in memory and hand the
// check its current time as text, so most bounds can be tried at fixed moments instead of waiting
// for the clock. Texts for moments near the present come from GeneralizedTime, and
// WithKeyUsagePeriod turns a pair of them into an extension.
TEST(ErrorMapTest, EveryRowAndTheFallback) {
    struct Row {
        int code, status, row;
        const char* message;
    };
    // The row number tells apart codes that share a status: -21 and -32 both give 500 but must
    // report rows 5 and 6.
    const Row rows[] = {
        {-29, 500, 1, "Internal server error has occured."},
        {-33, 404, 2, "The resource you are looking is not available."},
        {-30, 400, 3, "Input parameter is invalid."},
        {-31, 400, 4, "Required input parameter is missing."},
        {-21, 500, 5, "User cancelled the operation."},
        {-32, 500, 6, "No certificates were found."},
        {-22, 500, 7, "Private key usage time period has expired."},
        {-23, 500, 8, "Certificate time period has expired."},
        {-24, 500, 9, "Certificate not yet valid."},
        {-25, 500, 10, "Certificate not valid."},
        {-26, 500, 11, "Certificate is revoked."},
        {-27, 500, 12, "Unable to get CRL during certificate verification."},
        {-28, 500, 13, "CRL is expired, not yet valid or has invalid signature."},
        {-34, 500, 14, "Private key is not available."},
        {-6, 500, 15, "PIN verification failed."},
        {-35, 403, 16, "Invalid request was sent to the service."},
        // Codes no row lists are answered as row 1.
        {-1, 500, 1, "Internal server error has occured."},
        {0, 500, 1, "Internal server error has occured."},
        {-37, 500, 1, "Internal server error has occured."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const HttpError error = MapErrorToHttp(row.code);
        EXPECT_EQ(error.httpStatus, row.status);
        EXPECT_EQ(error.row, row.row);
        EXPECT_EQ(error.message, row.message);
    }
}

TEST(ThreadPoolTest, TasksRunOnWorkersAndTheirFailuresReachTheirFutures) {
    std::atomic<int> ran{0};
    {
        // The inner block destroys the pool before the final count is read. The counter is
        // declared outside it because tasks hold a reference to it.
        ThreadPool pool(3);
        auto value = pool.enqueue([] { return 42; });
        // The exception is kept in the future and thrown again by get(). A body that only throws
        // would deduce void, hence the written return type.
        auto failing = pool.enqueue([]() -> int { throw std::runtime_error("task failed"); });
        std::vector<std::future<void>> more;
        // Twenty tasks on three workers make the workers take more than one task each or leave
        // some waiting.
        for (int i = 0; i < 20; ++i) more.push_back(pool.enqueue([&ran] { ++ran; }));
        EXPECT_EQ(value.get(), 42);
        EXPECT_THROW(failing.get(), std::runtime_error);
        for (auto& f : more) f.get();
    }
    EXPECT_EQ(ran.load(), 20);
}

TEST(ContainerNameTest, PropagatedContainersAndPkcs11UriValues) {
    const auto container = Platform::ParseSmartCardContainer("0123456789ABCDEF0123456789ABCDEF/02/01");
    ASSERT_TRUE(container.has_value());
    EXPECT_EQ(container->hexCardId, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(container->keyId, 0x02);
    EXPECT_EQ(container->pinReference, "01");
    // Refused in turn: an empty name, a missing third part, a G among the hex digits, dashes for
    // slashes, and a name in braces.
    for (const char* other :
         {"", "0123456789ABCDEF0123456789ABCDEF/02", "0123456789ABCDEF0123456789ABCDEG/02/01",
          "0123456789ABCDEF0123456789ABCDEF-02-01", "{5E6D3A1B-0000-0000-0000-000000000000}"})
        EXPECT_FALSE(Platform::ParseSmartCardContainer(other).has_value()) << other;
    EXPECT_EQ(Platform::EncodePkcs11UriValue("ORV eID Card (Signature)"),
              "ORV%20eID%20Card%20%28Signature%29");
    // A byte below 0x10 keeps its leading zero, giving two hex digits.
    EXPECT_EQ(Platform::EncodePkcs11UriValue(std::string(1, '\x02')), "%02");
    EXPECT_EQ(Platform::EncodePkcs11UriValue("2560012345678/02"), "2560012345678%2F02");
}

TEST(AcceptedIssuerTest, DefaultNamesAreFourSingleAttributeRdns) {
    const auto issuers = DefaultAcceptedIssuers();
    ASSERT_EQ(issuers.size(), 6u);
    // d2i_X509_NAME moves the pointer it is given past what it read, so it gets a separate cursor.
    const unsigned char* cursor = issuers[4].data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(issuers[4].size()));
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(X509_NAME_entry_count(name), 4);
    const int nids[] = {NID_countryName, NID_organizationName, NID_organizationIdentifier, NID_commonName};
    const int types[] = {V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_UTF8STRING, V_ASN1_UTF8STRING};
    for (int i = 0; i < 4; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), nids[i]);
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry)), types[i]);
        // The set number is the index of the RDN holding the entry. Four attributes in a single
        // RDN would all report 0, not 0 to 3.
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), i);  // one attribute per RDN
    }
    char text[256];
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof(text));
    EXPECT_STREQ(text, "TESTVESTRIMA");
    X509_NAME_free(name);
}

// A certificate with a private-key usage period of the given bounds (none: the bound is left out).
X509Ptr WithKeyUsagePeriod(const char* notBefore, const char* notAfter) {
    X509Ptr certificate(X509_new());
    PKEY_USAGE_PERIOD* period = PKEY_USAGE_PERIOD_new();
    // A bound left null stays out of the encoded extension, as both fields are optional.
    if (notBefore != nullptr) {
        period->notBefore = ASN1_GENERALIZEDTIME_new();
        ASN1_GENERALIZEDTIME_set_string(period->notBefore, notBefore);
    }
    if (notAfter != nullptr) {
        period->notAfter = ASN1_GENERALIZEDTIME_new();
        ASN1_GENERALIZEDTIME_set_string(period->notAfter, notAfter);
    }
    // The extension stores its own encoding of the period, so the structure is still owned here
    // and is freed next.
    X509_add1_ext_i2d(certificate.get(), NID_private_key_usage_period, period, 0, X509V3_ADD_DEFAULT);
    PKEY_USAGE_PERIOD_free(period);
    return certificate;
}

// Writes UTC with a four-digit year, 15 characters including the final Z, the form that
// ASN1_GENERALIZEDTIME_set_string accepts.
std::string GeneralizedTime(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &utc);
    return text;
}

TEST(PrivateKeyUsagePeriodTest, BoundsAreInclusiveAndIncompleteExtensionsAllowUse) {
    const std::time_t now = std::time(nullptr);
    // A whole day on either side keeps the results the same however long the test runs.
    const std::string yesterday = GeneralizedTime(now - 86400);
    const std::string tomorrow = GeneralizedTime(now + 86400);
    const std::string current = CurrentAsn1Time();
    struct Case {
        const char* what;
        const char* notBefore;
        const char* notAfter;
        bool usable;
    };
    // The rows borrow the text of the strings above, which must outlive them. A single bound is
    // expected to allow use even where that bound alone would forbid it.
    const Case cases[] = {
        {"inside the period", yesterday.c_str(), tomorrow.c_str(), true},
        {"notBefore tomorrow", tomorrow.c_str(), tomorrow.c_str(), false},
        {"notAfter yesterday", yesterday.c_str(), yesterday.c_str(), false},
        {"only notAfter, past", nullptr, yesterday.c_str(), true},
        {"only notBefore, future", tomorrow.c_str(), nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary certificate lives until the end of the full expression, so the raw pointer
        // is valid during the call.
        EXPECT_EQ(CheckPrivateKeyUsagePeriod(WithKeyUsagePeriod(c.notBefore, c.notAfter).get(), current),
                  c.usable);
    }
    // A certificate without the extension sets no limit on the key.
    X509Ptr plain(X509_new());
    EXPECT_TRUE(CheckPrivateKeyUsagePeriod(plain.get(), current));
    // Both bounds inclusive.
    EXPECT_TRUE(CheckPrivateKeyUsagePeriod(WithKeyUsagePeriod("20300101000000Z", "20300102000000Z").get(),
                                           "300101000000Z"));
    // The 13-character time means midnight on 2 January 2030, exactly notAfter; the check before
    // it sits exactly on notBefore.
    EXPECT_TRUE(CheckPrivateKeyUsagePeriod(WithKeyUsagePeriod("20300101000000Z", "20300102000000Z").get(),
                                           "300102000000Z"));
    // From 2050 on the current time is a 15-character GeneralizedTime, compared correctly.
    const auto period2050 = WithKeyUsagePeriod("20491231000000Z", "20510101000000Z");
    // June 2050 lies between the end of 2049 and the start of 2051; June 2051 is past the end.
    EXPECT_TRUE(CheckPrivateKeyUsagePeriod(period2050.get(), "20500601120000Z"));
    EXPECT_FALSE(CheckPrivateKeyUsagePeriod(period2050.get(), "20510601120000Z"));
    // A current time that cannot be parsed makes the key unusable, even though both bounds are
    // present.
    EXPECT_FALSE(CheckPrivateKeyUsagePeriod(period2050.get(), "not a time"));
}

TEST(PrivateKeyUsagePeriodTest, TimeTexts) {
    std::tm time{};
    // Two-digit years up to 49 belong to the 2000s and those from 50 to the 1900s, so 49 reads as
    // 2049 and 50 as 1950.
    ASSERT_TRUE(ParseUtcTime("491231235959Z", time));
    EXPECT_EQ(time.tm_year + 1900, 2049);
    // tm_mon counts from 0, so December is 11.
    EXPECT_EQ(time.tm_mon, 11);
    ASSERT_TRUE(ParseUtcTime("500101000000Z", time));
    EXPECT_EQ(time.tm_year + 1900, 1950);
    ASSERT_TRUE(ParseGeneralizedTime("20500101000000Z", time));
    EXPECT_EQ(time.tm_year + 1900, 2050);
    // Each parser refuses the other's form: 15 characters here, 13 in the next check.
    EXPECT_FALSE(ParseUtcTime("20500101000000Z", time));
    EXPECT_FALSE(ParseGeneralizedTime("500101000000Z", time));
    // The length is right, but letters stand where the seconds should be.
    EXPECT_FALSE(ParseUtcTime("4912312359XXZ", time));
    const auto at = [](int year) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mday = 1;
        // timegm reads the fields as UTC. A local-time conversion could shift midnight on 1
        // January into the year before and miss the boundary tested below.
        return std::chrono::system_clock::from_time_t(::timegm(&t));
    };
    // The text changes form at the turn of 2050, because a two-digit 50 would be read back as
    // 1950.
    EXPECT_EQ(CurrentAsn1Time(at(2049)), "490101000000Z");
    EXPECT_EQ(CurrentAsn1Time(at(2050)), "20500101000000Z");
}

}  // namespace
}  // namespace Orv::Middleware::Signer
