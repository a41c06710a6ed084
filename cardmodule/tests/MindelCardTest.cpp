// The module against a simulated card in the scripted PC/SC, called as the provider calls it: through the
// CARD_DATA table that CardAcquireContext fills, over a card handle the test opened itself, with a tracking
// allocator that must end every test with nothing outstanding.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "cardmodule/CallFrame.h"
#include "cardmodule/tests/ProviderHarness.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/Hash.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Mindel::Testing {
namespace {

namespace Sim = Orv::CardSim;
// The reader that holds the fixture's card. A test that needs a second card adds a reader of
// another name, so that this one and its open handle stay as they are.
constexpr const char* kReader = "Reader 0";

// Lets a unique_ptr release OpenSSL's reference-counted key with EVP_PKEY_free, so that a failed
// expectation on the way cannot leak it.
struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// Parses the DER certificate and takes its public key. Bytes that are no certificate give an empty
// key, which the callers meet as failing OpenSSL calls and not as a crash here.
EvpKey PublicKeyOf(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it has parsed, so it gets a copy and not
    // the vector's own pointer.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is freed on the next line.
    EvpKey key(certificate != nullptr ? X509_get_pubkey(certificate) : nullptr);
    X509_free(certificate);
    return key;
}

// What the signature recovers to under the certificate's key with PKCS#1 v1.5 padding.
Bytes Recover(const Bytes& certificate, const Bytes& signature) {
    const EvpKey key = PublicKeyOf(certificate);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // Bytes does not allow.
    EXPECT_EQ(EVP_PKEY_verify_recover_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    // The length goes in as the room in the buffer and comes back as the size recovered. 512 bytes
    // are twice what a 2048-bit key can yield, and the resize below cuts the rest off.
    Bytes out(512);
    std::size_t length = out.size();
    // Wrong padding or a wrong key ends here with an empty result, so the caller's comparison with
    // the expected DigestInfo fails and shows both values.
    if (EVP_PKEY_verify_recover(context.get(), out.data(), &length, signature.data(), signature.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

// Encrypts with the certificate's public key under PKCS#1 v1.5, whose random padding makes the
// result differ from call to call; a test can compare the decrypted message but not the cipher
// text.
Bytes Encrypt(const Bytes& certificate, const Bytes& message) {
    const EvpKey key = PublicKeyOf(certificate);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_encrypt_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    // An RSA cipher text is as long as the modulus, 2048 / 8 = 256 bytes for the card's keys, so
    // the buffer needs no resize afterwards. A certificate with a longer key would need more room.
    Bytes out(256);
    std::size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &length, message.data(), message.size()), 1);
    return out;
}

// Plays the provider: it owns the context and the card handle, lends them to the module through
// CARD_DATA, and frees with TrackingAllocator::Free what the module returns. Each test starts with
// a fresh card, and TearDown checks what the module did with memory and handle, so a test that
// keeps a returned buffer fails there.
class MindelCardTest : public ::testing::Test {
protected:
    void SetUp() override { Insert(); }

    void Insert() {
        pcsc.AddReader(kReader);
        Sim::InsertSimulatedCard(pcsc, kReader, card);
        const auto& api = Platform::Pcsc();
        ASSERT_EQ(api.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        unsigned long protocol = 0;
        ASSERT_EQ(api.Connect(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        // The ATR is kept in a member and not in a local, so the bytes handed to MakeCardData live
        // as long as the CARD_DATA made from them.
        atr = card.Profile().atr;
        data = MakeCardData(context, handle, atr);
        // Last step: the context, the handle and the ATR have to be in the table before the module
        // is asked to fill in its entry points, which the tests then call through data.
        ASSERT_EQ(CardAcquireContext(&data, 0), kSuccess);
    }

    void TearDown() override {
        // Both checks come before the fixture's own Disconnect. After it the count would be 1 even
        // for a module that never touched the handle.
        EXPECT_EQ(TrackingAllocator::Live(), 0u) << "the module left provider memory behind";
        EXPECT_EQ(pcsc.CallCount(Platform::Testing::PcscFunction::Disconnect), 0u)
            << "the provider's handle is never disconnected by the module";
        Platform::Pcsc().Disconnect(handle, SCARD_LEAVE_CARD);
        Platform::Pcsc().ReleaseContext(context);
    }

    // Reads a file through the module and checks the result code. A null directory is the root. A
    // call that expects an error code can ignore the returned bytes.
    Bytes Read(const char* directory, const char* file, DWORD expected = kSuccess) {
        Bytes content;
        EXPECT_EQ(ReadFile(data, directory, file, content), expected)
            << (directory ? directory : "ROOT") << "/" << file;
        return content;
    }

    // The certificate as the profile holds it, by key reference: 0x01 belongs to C001 and 0x02 to
    // C002. It does not go through the card's file tree, so it is still there after a test has
    // erased a file from that tree.
    Bytes Certificate(std::uint8_t reference) const {
        return card.Profile().certificateKeys.at(reference)->certificate;
    }

    // Counts the commands since the last ClearTrace whose second byte is the given instruction; a
    // command APDU starts with CLA and then INS. Tests use it to prove that a refusal came before
    // a certain command, while other commands may have been sent.
    std::size_t CommandsWithIns(std::uint8_t ins) const {
        std::size_t count = 0;
        for (const auto& entry : card.Trace())
            if (entry.command.size() > 1 && entry.command[1] == ins) ++count;
        return count;
    }

    // Members are built in this order and destroyed in reverse: the key file exists before the
    // card's profile is made, and the card goes before the PC/SC it was inserted into.
    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    Bytes atr;
    CARD_DATA data{};
};

// Works out the card id independently of the module's answer: the 16-byte MD5 of the serial
// number. The container names carry the same value as 32 hex digits.
Bytes ExpectedCardId(const Bytes& serialNumber) {
    Terminal::MD5 md5;
    md5.AppendData(serialNumber);
    return md5.GetDigest();
}

TEST_F(MindelCardTest, RootFilesAndListings) {
    const Bytes cardId = Read(nullptr, "cardid");
    EXPECT_EQ(cardId, ExpectedCardId(card.Profile().serialNumber));
    EXPECT_EQ(Read("mscp", "cardid"), cardId) << "cardid is answered whatever the directory";
    const Bytes cardcf = Read(nullptr, "cardcf");
    ASSERT_EQ(cardcf.size(), 6u);
    // All six bytes have to be equal, whatever their value; the test does not fix which value it
    // is.
    EXPECT_EQ(std::count(cardcf.begin(), cardcf.end(), cardcf[0]), 6);
    EXPECT_EQ(Read(nullptr, "cardapps"), (Bytes{'m', 's', 'c', 'p', 0}));
    Read(nullptr, "msroots", kFileNotFound);
    Read("mscp", "msroots", kFileNotFound);
    // File names are compared with their case: "KSC00" is simply not found, whereas "ksc00" is a
    // certificate file.
    Read("mscp", "KSC00", kFileNotFound);
    Read("other", "cmapfile", kFileNotFound);

    char* names = nullptr;
    DWORD length = 0;
    ASSERT_EQ(data.pfnCardEnumFiles(&data, nullptr, &names, &length, 0), kSuccess);
    // The listing is a multi-string, each name ended by a NUL and the list by two more: 8 + 9 + 7
    // + 7 + 2 = 33 bytes. The length is given explicitly because a string made from the literal
    // alone would stop at the first NUL. The "mscp" list counts up likewise: 6 + 6 + 9 + 2 = 23.
    EXPECT_EQ(std::string(names, length), std::string("msroots\0cardapps\0cardcf\0cardid\0\0\0", 33));
    TrackingAllocator::Free(names);
    char mscp[] = "mscp";
    ASSERT_EQ(data.pfnCardEnumFiles(&data, mscp, &names, &length, 0), kSuccess);
    // C001 has digitalSignature and keyEncipherment, C002 nonRepudiation only: both are signature containers.
    EXPECT_EQ(std::string(names, length), std::string("ksc00\0ksc01\0cmapfile\0\0\0", 23));
    TrackingAllocator::Free(names);
    char other[] = "other";
    // Listing an unknown directory reports the directory, while reading a file in it, as above,
    // reports the file.
    EXPECT_EQ(data.pfnCardEnumFiles(&data, other, &names, &length, 0), kDirNotFound);
    EXPECT_EQ(data.pfnCardEnumFiles(&data, nullptr, &names, &length, 1), kInvalidParameter);
}

TEST_F(MindelCardTest, ContainerMapAndCertificateFiles) {
    const Bytes map = Read("mscp", "cmapfile");
    ASSERT_EQ(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
    CONTAINER_MAP_RECORD records[2];
    // Copied into real records because the byte vector promises no alignment for the record type;
    // the size check before it keeps the copy within the two records.
    std::memcpy(records, map.data(), map.size());
    std::string cardId;
    for (const auto byte : ExpectedCardId(card.Profile().serialNumber)) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        cardId += kDigits[byte >> 4];
        cardId += kDigits[byte & 15];
    }
    // A name is the card id in upper-case hex, the key reference and the PIN reference, 32 + 3 + 3
    // = 38 characters. The record holds it in 16-bit characters, hence Narrow.
    const auto name = [](const CONTAINER_MAP_RECORD& record) { return Narrow(record.wszGuid); };
    // C001 is a smart-card logon key (key exchange) guarded by PIN 02; C002 a nonrepudiation key guarded by
    // PIN 01.
    EXPECT_EQ(name(records[0]), cardId + "/01/02");
    EXPECT_EQ(records[0].bFlags, 3);
    // A container states its key size in one of the two fields and 0 in the other; which one tells
    // the provider whether the key signs or exchanges keys.
    EXPECT_EQ(records[0].wSigKeySizeBits, 0);
    EXPECT_EQ(records[0].wKeyExchangeKeySizeBits, 2048);
    EXPECT_EQ(name(records[1]), cardId + "/02/01");
    EXPECT_EQ(records[1].bFlags, 1);
    EXPECT_EQ(records[1].wSigKeySizeBits, 2048);
    EXPECT_EQ(records[1].wKeyExchangeKeySizeBits, 0);

    EXPECT_EQ(Read("mscp", "kxc00"), Certificate(0x01)) << "the prefix does not choose the file";
    EXPECT_EQ(Read("mscp", "ksc01"), Certificate(0x02));
    // After the prefix exactly two digits are expected: one digit, three digits, letters and
    // nothing at all are each refused. The code differs from that of an unknown name, which is
    // kFileNotFound.
    for (const char* malformed : {"ksc0", "ksc001", "kscZZ", "ksc"}) Read("mscp", malformed, kUnexpected);
    Read("mscp", "ksc04", kUnexpected);  // no certificate file C000C005
}

// The nonrepudiation key's container names PIN 02 when the card answers that it holds no PIN 01; when the
// probe fails otherwise the container map is not built at all, rather than with a PIN that may be wrong.
TEST_F(MindelCardTest, SignatureContainerNamesPin02OnlyWhenTheCardHasNoPin01) {
    // An empty store in place of the profile's: the card now answers the probe for PIN 01 with
    // "not there", which is an answer and not a failure.
    card.Profile().securityObjects = Sim::SecurityObjectStore{};
    const Bytes map = Read("mscp", "cmapfile");
    ASSERT_EQ(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
    CONTAINER_MAP_RECORD records[2];
    std::memcpy(records, map.data(), map.size());
    EXPECT_TRUE(Narrow(records[1].wszGuid).ends_with("/02/02")) << Narrow(records[1].wszGuid);

    card.AnswerIns(0xCB, 0x6F00);  // GET DATA of the PIN fails
    // The same read succeeded a moment ago, so the module has to ask for the PIN again each time
    // it builds the map and may not fall back on the earlier answer.
    Read("mscp", "cmapfile", kUnexpected);
}

TEST_F(MindelCardTest, MscpFilesNeedAnActivatedApplet) {
    // The root files are answered in this state too. Below "mscp" the state is checked before the
    // name, so even "anything" gives kNotReady where an active applet would give kFileNotFound.
    card.Profile().appletStatus = 2;
    EXPECT_EQ(Read(nullptr, "cardid").size(), 16u);
    EXPECT_EQ(Read(nullptr, "cardcf").size(), 6u);
    Read("mscp", "cmapfile", kNotReady);
    Read("mscp", "ksc00", kNotReady);
    Read("mscp", "anything", kNotReady);
}

// A card of no supported class (an ATR no card class claims) has no applet of ours: its "mscp" files are not
// ready, a final answer given without a command, not a failure the provider would read again.
TEST_F(MindelCardTest, MscpFilesOfACardOfNoSupportedClassAreNotReady) {
    Sim::SimulatedCard plain{Sim::Profiles::PlainCard()};
    pcsc.AddReader("Reader 1");
    Sim::InsertSimulatedCard(pcsc, "Reader 1", plain);
    SCARDHANDLE plainHandle = 0;
    unsigned long protocol = 0;
    ASSERT_EQ(Platform::Pcsc().Connect(context, "Reader 1", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                       &plainHandle, &protocol),
              SCARD_S_SUCCESS);
    Bytes plainAtr = plain.Profile().atr;
    CARD_DATA plainData = MakeCardData(context, plainHandle, plainAtr);
    ASSERT_EQ(CardAcquireContext(&plainData, 0), kSuccess);
    // Cleared after CardAcquireContext, so the trace holds only what the two file reads send.
    plain.ClearTrace();
    Bytes content;
    EXPECT_EQ(ReadFile(plainData, "mscp", "cmapfile", content), kNotReady);
    EXPECT_EQ(ReadFile(plainData, "mscp", "ksc00", content), kNotReady);
    // Every card profile reads the card's UID (FF CA) when it is built; nothing else reaches the card.
    for (const auto& entry : plain.Trace())
        EXPECT_TRUE(entry.command.size() > 1 && entry.command[1] == 0xCA) << "a command of the card's applet";
    // The card is a local and ends with this test, while pcsc lives on in the fixture, so it has
    // to leave the reader first. Its handle is not disconnected here because TearDown expects that
    // no Disconnect has been counted.
    pcsc.RemoveCard("Reader 1");
}

TEST_F(MindelCardTest, FlagAndArgumentChecksOfTheFileEntryPoints) {
    Bytes content;
    EXPECT_EQ(ReadFile(data, nullptr, "cardid", content, 1), kInvalidParameter);
    // Missing output pointers are reported before the missing file name: with valid pointers, the
    // same call three lines further down gives kFileNotFound.
    EXPECT_EQ(data.pfnCardReadFile(&data, nullptr, nullptr, 0, nullptr, nullptr), kInvalidParameter);
    BYTE* buffer = nullptr;
    DWORD length = 0;
    EXPECT_EQ(data.pfnCardReadFile(&data, nullptr, nullptr, 0, &buffer, &length), kFileNotFound);
    char cardcf[] = "cardcf";
    BYTE byte = 0;
    // A well-formed write is refused as unsupported because the card is read-only for the
    // provider. Bad flags and a missing name still get their own codes, so those checks come
    // first.
    EXPECT_EQ(data.pfnCardWriteFile(&data, nullptr, cardcf, 0, &byte, 1), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardWriteFile(&data, nullptr, cardcf, 1, &byte, 1), kInvalidParameter);
    EXPECT_EQ(data.pfnCardWriteFile(&data, nullptr, nullptr, 0, &byte, 1), kFileNotFound);
}

TEST_F(MindelCardTest, AllocatorThatGivesNothingIsReportedAndLeaksNothing) {
    // Only one allocation fails: the second read succeeds without the switch being set back.
    // TearDown then shows that the failed call left nothing allocated.
    TrackingAllocator::FailNext(true);
    Read(nullptr, "cardid", kNoMemory);
    EXPECT_EQ(Read(nullptr, "cardid").size(), 16u) << "the entry lock is free again";
}

TEST_F(MindelCardTest, SignatureVerifiesAgainstTheContainerCertificate) {
    CONTAINER_INFO info{};
    ASSERT_EQ(data.pfnCardGetContainerInfo(&data, 0, 0, &info), kSuccess);
    // A CryptoAPI public key blob: 20 bytes of header and 256 bytes of modulus make 276. This is a
    // key exchange container, so the signature key's pointer stays null.
    ASSERT_EQ(info.cbKeyExPublicKey, 276u);
    EXPECT_EQ(info.pbSigPublicKey, nullptr);
    const Bytes blob(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    TrackingAllocator::Free(info.pbKeyExPublicKey);
    // The header, least significant byte first: blob type 6, version 2, two reserved bytes, ALG_ID
    // 0xA400 (RSA key exchange), the magic "RSA1", the bit length 0x0800 = 2048 and the exponent
    // 0x00010001 = 65537.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
              (Bytes{0x06, 0x02, 0,    0,    0x00, 0xA4, 0,    0,    'R',  'S',
                     'A',  '1',  0x00, 0x08, 0,    0,    0x01, 0x00, 0x01, 0}));

    // Container 0 is the key guarded by PIN 02, as its name in the container map says, so this is
    // the PIN to present before signing.
    ASSERT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02), kSuccess);
    Bytes hash(32);
    // Bytes 0, 7, 14 up to 217 are all different, so a hash that was reversed, shifted or cut
    // short on its way to the card would not pass the comparison below.
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7);
    CARD_SIGNING_INFO signing{};
    signing.dwVersion = 2;
    signing.bContainerIndex = 0;
    signing.dwKeySpec = kAtKeyExchange;
    // Left at 0 on purpose: the hash algorithm is named only in the padding record, and the
    // request works only if the module takes it from there.
    signing.aiHashAlg = 0;
    signing.pbData = hash.data();
    signing.cbData = static_cast<DWORD>(hash.size());
    BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
    signing.pPaddingInfo = &padding;
    signing.dwPaddingType = kCardPaddingPkcs1;
    signing.dwSigningFlags = kCardPaddingInfoPresent;
    ASSERT_EQ(data.pfnCardSignData(&data, &signing), kSuccess);
    EXPECT_EQ(signing.aiHashAlg, kCalgSha256) << "the hash name replaces the record's ALG_ID";
    Bytes signature(signing.pbSignedData, signing.pbSignedData + signing.cbSignedData);
    TrackingAllocator::Free(signing.pbSignedData);
    // The provider's interface returns the signature least significant byte first; OpenSSL expects
    // the opposite order.
    std::reverse(signature.begin(), signature.end());

    // PKCS#1 v1.5 signs the DigestInfo, which is the fixed prefix naming SHA-256 followed by the
    // hash. Recovering exactly this proves the key, the algorithm and the byte order at once.
    Bytes expected = Terminal::SHA256().GetDigestInfo();
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(Recover(Certificate(0x01), signature), expected);

    // Public-key blob's modulus is the certificate's, least significant byte first.
    Bytes modulus(blob.begin() + 20, blob.end());
    std::reverse(modulus.begin(), modulus.end());
    EXPECT_EQ(signature.size(), modulus.size());
}

TEST_F(MindelCardTest, SigningRequestsRefusedBeforeTheCard) {
    Bytes hash(32, 1);
    // One mistake per row: the change is applied to a request built afresh in each round, so no
    // row inherits an earlier one's change. Lambdas without captures convert to the plain function
    // pointer.
    struct Case {
        const char* what;
        void (*change)(CARD_SIGNING_INFO&);
        DWORD expected;
    };
    const Case cases[] = {
        {"no data", [](CARD_SIGNING_INFO& s) { s.pbData = nullptr; }, kInvalidParameter},
        {"version 3", [](CARD_SIGNING_INFO& s) { s.dwVersion = 3; }, kRevisionMismatch},
        {"key spec 3", [](CARD_SIGNING_INFO& s) { s.dwKeySpec = 3; }, kInvalidParameter},
        {"hash ALG_ID all ones", [](CARD_SIGNING_INFO& s) { s.aiHashAlg = 0xFFFFFFFF; }, kInvalidParameter},
        {"PSS padding",
         [](CARD_SIGNING_INFO& s) {
             s.dwSigningFlags = kCardPaddingInfoPresent;
             s.dwPaddingType = kCardPaddingPss;
         },
         kInvalidParameter},
        {"unknown hash ALG_ID", [](CARD_SIGNING_INFO& s) { s.aiHashAlg = 0x8001; }, kUnexpected},
        {"nothing to sign",
         [](CARD_SIGNING_INFO& s) {
             // Without the hash OID the prefix is left out too, so with no data either there is
             // nothing at all to pad and sign.
             s.dwSigningFlags = kCryptNoHashOid;
             s.cbData = 0;
         },
         kUnexpected},
        {"container without a key", [](CARD_SIGNING_INFO& s) { s.bContainerIndex = 255; }, kUnexpected},
    };
    for (const auto& c : cases) {
        CARD_SIGNING_INFO signing{};
        signing.dwVersion = 1;
        signing.dwKeySpec = kAtSignature;
        signing.aiHashAlg = kCalgSha256;
        signing.pbData = hash.data();
        signing.cbData = 32;
        c.change(signing);
        card.ClearTrace();
        EXPECT_EQ(data.pfnCardSignData(&data, &signing), c.expected) << c.what;
        EXPECT_EQ(signing.pbSignedData, nullptr) << c.what;
        // Only the signing command is ruled out. A refusal may still have read the card, for
        // example to find that container 255 has no key.
        EXPECT_EQ(CommandsWithIns(0x88), 0u) << c.what << ": no INTERNAL AUTHENTICATE";
    }

    // A size query is answered from the fixed key size, 2048 / 8 = 256, without looking at the
    // container or the hash: container 200 does not exist, no algorithm is named, and yet the call
    // succeeds and sends no command.
    CARD_SIGNING_INFO sizeOnly{};
    sizeOnly.dwVersion = 1;
    sizeOnly.bContainerIndex = 200;
    sizeOnly.dwKeySpec = kAtSignature;
    sizeOnly.pbData = hash.data();
    sizeOnly.dwSigningFlags = kCardBufferSizeOnly;
    card.ClearTrace();
    EXPECT_EQ(data.pfnCardSignData(&data, &sizeOnly), kSuccess);
    EXPECT_EQ(sizeOnly.cbSignedData, 256u);
    EXPECT_TRUE(card.Trace().empty());
}

TEST_F(MindelCardTest, DecryptionReturnsTheClearMessageReversed) {
    ASSERT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02), kSuccess);
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes cipher = Encrypt(Certificate(0x01), message);
    // OpenSSL's cipher text starts with the most significant byte, while the provider hands it
    // over the other way round. The clear message comes back reversed as well and is turned round
    // below.
    std::reverse(cipher.begin(), cipher.end());
    const Bytes input = cipher;
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 1;
    info.bContainerIndex = 0;
    info.pbData = cipher.data();
    info.cbData = static_cast<DWORD>(cipher.size());
    ASSERT_EQ(data.pfnCardRSADecrypt(&data, &info), kSuccess);
    // The module puts a buffer of its own in place of the caller's pointer, and that new buffer is
    // the one the caller has to free.
    EXPECT_NE(info.pbData, cipher.data());
    EXPECT_EQ(cipher, input) << "the caller's buffer is left alone";
    Bytes clear(info.pbData, info.pbData + info.cbData);
    TrackingAllocator::Free(info.pbData);
    std::reverse(clear.begin(), clear.end());
    EXPECT_EQ(clear, message);

    // The mistakes pile up in one record and so show the order of the checks: version 3 is
    // reported although the data is empty too, and the null pointer is reported although the
    // version is still 3.
    CARD_RSA_DECRYPT_INFO empty{};
    empty.dwVersion = 1;
    empty.pbData = cipher.data();
    EXPECT_EQ(data.pfnCardRSADecrypt(&data, &empty), kUnexpected);
    empty.dwVersion = 3;
    EXPECT_EQ(data.pfnCardRSADecrypt(&data, &empty), kRevisionMismatch);
    empty.pbData = nullptr;
    EXPECT_EQ(data.pfnCardRSADecrypt(&data, &empty), kInvalidParameter);
}

TEST_F(MindelCardTest, ContainerPropertiesAndKeySizes) {
    DWORD length = 0;
    DWORD pinId = 0;
    WCHAR pinIdentifier[] = u"PIN Identifier";
    ASSERT_EQ(data.pfnCardGetContainerProperty(&data, 0, pinIdentifier, reinterpret_cast<BYTE*>(&pinId), 4,
                                               &length, 0),
              kSuccess);
    // The answer agrees with the container names: "/01/02" for container 0 is PIN 2, and "/02/01"
    // for container 1 is PIN 1.
    EXPECT_EQ(pinId, 2u);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(data.pfnCardGetContainerProperty(&data, 1, pinIdentifier, reinterpret_cast<BYTE*>(&pinId), 4,
                                               &length, 0),
              kSuccess);
    EXPECT_EQ(pinId, 1u);
    EXPECT_EQ(data.pfnCardGetContainerProperty(&data, 5, pinIdentifier, reinterpret_cast<BYTE*>(&pinId), 4,
                                               &length, 0),
              kUnexpected)
        << "no record 5 in the container map";

    CONTAINER_INFO info{};
    WCHAR containerInfo[] = u"Container Info";
    ASSERT_EQ(data.pfnCardGetContainerProperty(&data, 1, containerInfo, reinterpret_cast<BYTE*>(&info),
                                               sizeof(info), &length, 0),
              kSuccess);
    EXPECT_EQ(length, sizeof(CONTAINER_INFO));
    EXPECT_EQ(info.cbSigPublicKey, 276u);
    // Byte 5 is the upper byte of the blob's ALG_ID: 0x2400 for a signature key, against 0xA400
    // for the key exchange key of container 0.
    EXPECT_EQ(info.pbSigPublicKey[5], 0x24) << "a nonrepudiation key is a signature key";
    TrackingAllocator::Free(info.pbSigPublicKey);
    // A buffer too small for the record has to be refused without leaving a key blob behind;
    // nothing is freed after this call, and TearDown would count it.
    EXPECT_EQ(data.pfnCardGetContainerProperty(&data, 1, containerInfo, reinterpret_cast<BYTE*>(&info), 8,
                                               &length, 0),
              kInsufficientBuffer);
    WCHAR other[] = u"Other";
    EXPECT_EQ(data.pfnCardGetContainerProperty(&data, 1, other, reinterpret_cast<BYTE*>(&info), sizeof(info),
                                               &length, 0),
              kInvalidParameter);

    CARD_KEY_SIZES sizes{};
    // Key spec 7 is accepted here, although signing refuses an unknown one. As the smallest and
    // the largest size are both 2048, the step between sizes is 0.
    ASSERT_EQ(data.pfnCardQueryKeySizes(&data, 7, 0, &sizes), kSuccess);
    EXPECT_EQ(sizes.dwMinimumBitlen, 2048u);
    EXPECT_EQ(sizes.dwDefaultBitlen, 2048u);
    EXPECT_EQ(sizes.dwMaximumBitlen, 2048u);
    EXPECT_EQ(sizes.dwIncrementalBitlen, 0u);
}

TEST_F(MindelCardTest, PinVerificationAndChange) {
    const std::string wrong = "00000000";
    DWORD attempts = 99;
    // PIN 02 starts with three tries. This wrong value leaves two, the next one leaves one, so the
    // third call has to bring the right PIN or the card would block it. The second wrong call also
    // shows that the attempts pointer may be null.
    EXPECT_EQ(Authenticate(data, wrong, &attempts), kWrongChv);
    EXPECT_EQ(attempts, 2u);
    attempts = 99;
    EXPECT_EQ(Authenticate(data, wrong, nullptr), kWrongChv);
    EXPECT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02, &attempts), kSuccess);
    EXPECT_EQ(attempts, 99u) << "untouched on success";

    WCHAR admin[] = u"admin";
    BYTE pin[] = {'1', '2', '3', '4'};
    card.ClearTrace();
    EXPECT_EQ(data.pfnCardAuthenticatePin(&data, admin, pin, 4, nullptr), kInvalidParameter);
    EXPECT_TRUE(card.Trace().empty());

    // PIN id 1 is the card's PIN 01; session PINs are refused only as the exact flag.
    EXPECT_EQ(data.pfnCardAuthenticateEx(&data, 1, 0, pin, 4, nullptr, nullptr, nullptr), kSuccess);
    EXPECT_EQ(
        data.pfnCardAuthenticateEx(&data, 1, kAuthenticateSessionPin, pin, 4, nullptr, nullptr, nullptr),
        kInvalidParameter);
    // A recognisable pointer that is never followed: if it is unchanged afterwards, the module
    // accepted the combined flags without handing out a session PIN.
    BYTE* sessionPin = reinterpret_cast<BYTE*>(0x1);
    EXPECT_EQ(data.pfnCardAuthenticateEx(&data, 1, kAuthenticateSessionPin | kPinSilentContext, pin, 4,
                                         &sessionPin, nullptr, nullptr),
              kSuccess);
    EXPECT_EQ(sessionPin, reinterpret_cast<BYTE*>(0x1));
    EXPECT_EQ(data.pfnCardAuthenticateEx(&data, 3, 0, pin, 4, nullptr, nullptr, nullptr), kUnexpected)
        << "the card has no PIN 03";

    WCHAR user[] = u"user";
    BYTE current[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    BYTE next[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(data.pfnCardChangeAuthenticator(&data, user, current, 8, next, 8, 0,
                                              kAuthenticatePinChallengeResponse, nullptr),
              kInvalidParameter);
    // The outcome is checked in the card's own store and not only by the result code, so a change
    // that reached the wrong PIN would show.
    ASSERT_EQ(
        data.pfnCardChangeAuthenticator(&data, user, current, 8, next, 8, 0, kAuthenticatePinPin, nullptr),
        kSuccess);
    EXPECT_EQ(card.Profile().securityObjects.PinValue(0x02), "87654321");
    EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kPinChangeFlagUnblock, 2, next, 8, 2, current, 8, 0,
                                                nullptr),
              kInvalidParameter);
    // The first id and value authenticate, the second id and value say what is changed. The arrays
    // swap roles here and put the PIN back to "12345678".
    ASSERT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kPinChangeFlagChangePin, 2, next, 8, 2, current, 8, 0,
                                                nullptr),
              kSuccess);
    EXPECT_EQ(card.Profile().securityObjects.PinValue(0x02), "12345678");

    card.ClearTrace();
    // Deauthentication succeeds without a command to the card, even for a PIN set of 0xFF with
    // flags 7.
    EXPECT_EQ(data.pfnCardDeauthenticate(&data, nullptr, 0), kSuccess);
    EXPECT_EQ(data.pfnCardDeauthenticateEx(&data, 0xFF, 7), kSuccess);
    EXPECT_TRUE(card.Trace().empty());
}

// CardChangeAuthenticatorEx changes the PIN the caller names, with that PIN's own current value.
TEST_F(MindelCardTest, ChangeAuthenticatorExChangesTheNamedPin) {
    BYTE current01[] = {'1', '2', '3', '4'};
    BYTE next01[] = {'4', '3', '2', '1'};
    BYTE wrong[] = {'9', '9', '9', '9'};
    DWORD attempts = 99;
    EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kPinChangeFlagChangePin, 1, wrong, 4, 1, next01, 4, 0,
                                                &attempts),
              kWrongChv);
    EXPECT_EQ(attempts, 2u);
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x01), 2) << "PIN 01's try was spent";
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x02), 3) << "PIN 02 untouched";
    ASSERT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kPinChangeFlagChangePin, 1, current01, 4, 1, next01, 4,
                                                0, nullptr),
              kSuccess);
    EXPECT_EQ(card.Profile().securityObjects.PinValue(0x01), "4321");
    EXPECT_EQ(card.Profile().securityObjects.PinValue(0x02), Sim::Profiles::kDefaultPin02);

    card.ClearTrace();
    // next01 is PIN 01's valid value by now, so the refusal can only come from the two different
    // ids, and the empty trace shows that no try was spent on it.
    EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kPinChangeFlagChangePin, 1, next01, 4, 2, current01, 4,
                                                0, nullptr),
              kInvalidParameter)
        << "one PIN cannot authenticate the change of another";
    EXPECT_TRUE(card.Trace().empty());
}

// A PIN command that fails for another reason than the PIN answers that reason and leaves the tries alone.
TEST_F(MindelCardTest, PinCommandFailuresNameTheirCause) {
    card.ClearTrace();
    ASSERT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02), kSuccess);
    // Measured and not written as a number, so that the removal further down still falls within a
    // verification when the module sends more or fewer commands for one.
    const std::size_t commandsOfAVerification = card.Trace().size();

    DWORD attempts = 99;
    card.AnswerIns(0x20, 0x6F00);
    EXPECT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02, &attempts), kUnexpected);
    EXPECT_EQ(attempts, 99u);
    // Without this the card would go on answering every VERIFY with 6F00, and the blocked PIN
    // below would never be seen.
    card.ClearFaults();

    // With no tries left even the right PIN is refused. Here attempts is written, as 0, whereas
    // the general failure above left it at 99.
    card.Profile().securityObjects.SetRemainingTries(0x02, 0);
    EXPECT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02, &attempts), kChvBlocked);
    EXPECT_EQ(attempts, 0u);
    // The tries are given back so that the last case is decided by the removal and not by the
    // block.
    card.Profile().securityObjects.SetRemainingTries(0x02, 3);

    attempts = 99;
    card.ClearTrace();
    card.RemoveAt(commandsOfAVerification);
    EXPECT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02, &attempts), kRemovedCard);
    EXPECT_EQ(attempts, 99u);
}

TEST_F(MindelCardTest, BlockedAppletRefusesPinsBeforeAnyVerify) {
    // Both states give the code of a blocked PIN, but attempts stays at 99: no VERIFY was sent, so
    // the module has no count to report.
    for (const std::uint8_t status : {std::uint8_t{2}, std::uint8_t{5}}) {
        card.Profile().appletStatus = status;
        card.ClearTrace();
        DWORD attempts = 99;
        EXPECT_EQ(Authenticate(data, Sim::Profiles::kDefaultPin02, &attempts), kChvBlocked);
        EXPECT_EQ(attempts, 99u);
        EXPECT_EQ(CommandsWithIns(0x20), 0u) << "no VERIFY";
    }
}

// A card without its first certificate: container 0 is the one the container map names (C002's key), for
// its public key, its certificate file and its signature.
TEST_F(MindelCardTest, ContainersFollowTheContainerMapOnACardWithoutItsFirstCertificate) {
    // Erases the first file in C000, the certificate of C001. The key itself stays in the profile,
    // so a module that took container 0 for key 1 would still find one, and the checks below would
    // catch it.
    card.Profile().masterFile->Child(0xC000)->children.erase(
        card.Profile().masterFile->Child(0xC000)->children.begin());
    const Bytes map = Read("mscp", "cmapfile");
    ASSERT_EQ(map.size(), sizeof(CONTAINER_MAP_RECORD));
    CONTAINER_MAP_RECORD record;
    std::memcpy(&record, map.data(), sizeof(record));
    const std::string guid = Narrow(record.wszGuid);
    ASSERT_EQ(guid.substr(guid.size() - 6), "/02/01");
    EXPECT_EQ(Read("mscp", "ksc00"), Certificate(0x02));
    Read("mscp", "ksc01", kUnexpected);

    CONTAINER_INFO info{};
    ASSERT_EQ(data.pfnCardGetContainerInfo(&data, 0, 0, &info), kSuccess);
    ASSERT_NE(info.pbSigPublicKey, nullptr);
    // Skips the blob's 20 header bytes. What follows is the modulus, least significant byte first,
    // reversed below to compare with OpenSSL's big-endian number.
    Bytes modulus(info.pbSigPublicKey + 20, info.pbSigPublicKey + info.cbSigPublicKey);
    TrackingAllocator::Free(info.pbSigPublicKey);
    std::reverse(modulus.begin(), modulus.end());
    const EvpKey key = PublicKeyOf(Certificate(0x02));
    BIGNUM* n = nullptr;
    // OpenSSL allocates the number because n is null on entry, so the test has to free it once its
    // bytes are copied.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &n), 1);
    Bytes expected(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, expected.data());
    BN_free(n);
    EXPECT_EQ(modulus, expected);

    BYTE pin01[] = {'1', '2', '3', '4'};
    // Container 0 is now the key whose name ends in "/02/01", so it is PIN 01 that has to be
    // presented before signing, unlike in the other signature test.
    ASSERT_EQ(data.pfnCardAuthenticateEx(&data, 1, 0, pin01, 4, nullptr, nullptr, nullptr), kSuccess);
    Bytes hash(32, 0x5A);
    CARD_SIGNING_INFO signing{};
    signing.dwVersion = 2;
    signing.bContainerIndex = 0;
    signing.dwKeySpec = kAtSignature;
    // No padding record this time: the hash is named by its ALG_ID alone, the other way a request
    // can state it.
    signing.aiHashAlg = kCalgSha256;
    signing.pbData = hash.data();
    signing.cbData = static_cast<DWORD>(hash.size());
    ASSERT_EQ(data.pfnCardSignData(&data, &signing), kSuccess);
    Bytes signature(signing.pbSignedData, signing.pbSignedData + signing.cbSignedData);
    TrackingAllocator::Free(signing.pbSignedData);
    std::reverse(signature.begin(), signature.end());
    Bytes digestInfo = Terminal::SHA256().GetDigestInfo();
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    EXPECT_EQ(Recover(Certificate(0x02), signature), digestInfo) << "signed with the key of C002";
}

TEST_F(MindelCardTest, CardProperties) {
    const auto get = [&](const char16_t* name, Bytes& out, DWORD size, DWORD flags = 0,
                         DWORD* length = nullptr) {
        DWORD written = 0;
        // Filled with 0xEE before each call, so a byte the module did not write shows up in the
        // comparisons with zero bytes.
        out.assign(size, 0xEE);
        const DWORD result = data.pfnCardGetProperty(&data, name, out.data(), size, &written, flags);
        if (length != nullptr) *length = written;
        return result;
    };
    Bytes out;
    DWORD length = 0;
    // A buffer that is too small fails but still reports the 12 bytes needed, so a caller can ask
    // again with the right size.
    EXPECT_EQ(get(u"Capabilities", out, 8, 0, &length), kInsufficientBuffer);
    EXPECT_EQ(length, 12u);
    ASSERT_EQ(get(u"Capabilities", out, 12), kSuccess);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(get(u"Key Sizes", out, 20), kSuccess);
    // Offset 8 is the third DWORD of the record, the default key size: 00 08 is 0x0800 = 2048.
    EXPECT_EQ(out[8], 0x00);
    EXPECT_EQ(out[9], 0x08);
    ASSERT_EQ(get(u"Free Space", out, 16), kSuccess);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}));

    const Bytes cardId = Read(nullptr, "cardid");
    ASSERT_EQ(get(u"Card Identifier", out, 16), kSuccess);
    EXPECT_EQ(out, cardId);
    // The "Card Serial Number" property gives the 16-byte card id, not the serial number that the
    // id is the MD5 of.
    ASSERT_EQ(get(u"Card Serial Number", out, 16), kSuccess);
    EXPECT_EQ(out, cardId);
    EXPECT_EQ(get(u"Card Serial Number", out, 15, 0, &length), kInsufficientBuffer);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(get(u"PIN List", out, 4), kSuccess);
    EXPECT_EQ(out, (Bytes{2, 0, 0, 0}));

    struct Fixed {
        const char16_t* name;
        std::uint8_t value;
    };
    for (const Fixed fixed : {Fixed{u"Read Only Mode", 1}, Fixed{u"Supports Windows x.509 Enrollment", 0},
                              Fixed{u"Cache Mode", 1}, Fixed{u"PIN Strength Verify", 1}}) {
        ASSERT_EQ(get(fixed.name, out, 4, 0, &length), kSuccess);
        EXPECT_EQ(out, (Bytes{fixed.value, 0, 0, 0}));
        EXPECT_EQ(length, 4u);
    }

    PIN_INFO info{};
    DWORD written = 0;
    // For this property the flags argument carries the PIN id. The record is nine DWORDs, 36
    // bytes.
    ASSERT_EQ(
        data.pfnCardGetProperty(&data, u"PIN Information", reinterpret_cast<BYTE*>(&info), 36, &written, 1),
        kSuccess);
    EXPECT_EQ(info.dwVersion, 6u);
    EXPECT_EQ(info.PinPurpose, 1u);
    // The permission is a set with one bit per PIN id: 1 << 1 = 2 for PIN 1 and 1 << 2 = 4 for PIN
    // 2. So each PIN may be changed only with itself, which is the rule CardChangeAuthenticatorEx
    // enforces.
    EXPECT_EQ(info.dwChangePermission, 2u);
    EXPECT_EQ(info.PinCachePolicy.PinCachePolicyType, 3u);
    ASSERT_EQ(
        data.pfnCardGetProperty(&data, u"PIN Information", reinterpret_cast<BYTE*>(&info), 36, &written, 2),
        kSuccess);
    EXPECT_EQ(info.PinPurpose, 0u);
    EXPECT_EQ(info.dwChangePermission, 4u);
    EXPECT_EQ(info.PinCachePolicy.PinCachePolicyType, 0u);
    for (const DWORD id : {DWORD{0}, DWORD{3}})
        EXPECT_EQ(data.pfnCardGetProperty(&data, u"PIN Information", reinterpret_cast<BYTE*>(&info), 36,
                                          &written, id),
                  kInvalidParameter);
    // Property names are compared with their case, as file names are.
    EXPECT_EQ(get(u"capabilities", out, 12), kInvalidParameter);
}

TEST_F(MindelCardTest, PinListWithoutPin01) {
    card.Profile().securityObjects = Sim::SecurityObjectStore{};
    Bytes out(4, 0xFF);
    DWORD length = 0;
    ASSERT_EQ(data.pfnCardGetProperty(&data, u"PIN List", out.data(), 4, &length, 0), kSuccess);
    // The list is a bit set by PIN id: 1 << 2 = 4 names PIN 2 when the card has no PIN 01, where
    // the full card answers 1 << 1 = 2. The 0xFF fill shows that all four bytes are written.
    EXPECT_EQ(out, (Bytes{4, 0, 0, 0}));
}

TEST_F(MindelCardTest, CardFailureBecomesUnexpectedAndFreesTheLock) {
    pcsc.RemoveCard(kReader);
    Bytes content;
    EXPECT_EQ(ReadFile(data, nullptr, "cardid", content), kUnexpected);
    EXPECT_EQ(ReadFile(data, nullptr, "cardapps", content), kSuccess) << "cardapps needs no card";
    // Taking the lock shows that the failed read released it on its way out. The test then has to
    // give it back, or the module's next entry point would find it held.
    EXPECT_TRUE(EntryLock().try_lock());
    EntryLock().unlock();
}

}  // namespace
}  // namespace Orv::Middleware::Mindel::Testing
