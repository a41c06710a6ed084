// Digests against published vectors, the DigestInfo prefixes checked by decoding them with OpenSSL, and the
// input/preset rules of the hash object.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "terminal/Hash.h"
#include "terminal/tests/CryptoTestSupport.h"

namespace Orv::Middleware::Terminal {
namespace {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::ToHex;

// Runs the hash classes through their common interface, comparing digests with known values or
// with one-shot OpenSSL calls. Tests that concern the whole family loop over the Algorithms table,
// whose factory returns a fresh object per call, since appended data stays in an object for its
// lifetime. The remaining tests use one concrete class to follow its state: data appended in
// pieces, digests read in between, a preset digest, and copies. Digests are compared as bytes
// where the table's hex goes through Hex, so letter case does not matter there.
struct Algorithm {
    std::function<std::unique_ptr<Hash>()> make;
    const char* name;
    int length;
    int nid;
    const char* emptyDigest;
    const char* abcDigest;
};

const Algorithm Algorithms[] = {
    {[] { return std::make_unique<SHA1>(); }, "SHA1", 20, NID_sha1,
     "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {[] { return std::make_unique<SHA256>(); }, "SHA256", 32, NID_sha256,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {[] { return std::make_unique<MD5>(); }, "MD5", 16, NID_md5, "d41d8cd98f00b204e9800998ecf8427e",
     "900150983cd24fb0d6963f7d28e17f72"},
    {[] { return std::make_unique<SHA384>(); }, "SHA384", 48, NID_sha384,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {[] { return std::make_unique<SHA512>(); }, "SHA512", 64, NID_sha512,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(HashTest, EveryAlgorithmMatchesPublishedDigestsOfEmptyAndAbc) {
    for (const auto& a : Algorithms) {
        SCOPED_TRACE(a.name);
        auto empty = a.make();
        EXPECT_EQ(empty->GetName(), a.name);
        EXPECT_EQ(empty->GetLength(), a.length);
        EXPECT_EQ(empty->GetDigest(), Hex(a.emptyDigest));

        // A new object, although nothing was appended to the first, so the two checks do not
        // depend on each other.
        auto abc = a.make();
        abc->AppendData(Bytes("abc"));
        EXPECT_EQ(abc->GetDigest(), Hex(a.abcDigest));
    }
}

TEST(HashTest, MultiBlockMessageMatchesPublishedDigest) {
    // At 56 bytes the message leaves no room in a 64-byte block for the marker byte and the 8-byte
    // length (56 + 9 = 65), so SHA-1 and SHA-256 need a second block.
    const auto message = Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    SHA1 sha1;
    sha1.AppendData(message);
    EXPECT_EQ(ToHex(sha1.GetDigest()), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    SHA256 sha256;
    sha256.AppendData(message.data(), message.size());
    EXPECT_EQ(ToHex(sha256.GetDigest()), "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
}

// The prefix followed by a digest must decode as a DigestInfo of the right algorithm that uses every byte.
TEST(HashTest, DigestInfoPrefixesFormValidDigestInfoForTheirAlgorithm) {
    for (const auto& a : Algorithms) {
        SCOPED_TRACE(a.name);
        auto hash = a.make();
        ByteVector digestInfo = hash->GetDigestInfo();
        ByteVector digest = hash->GetDigest();
        digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());

        // The decoder moves this pointer past what it has read, so a separate variable is used and
        // the buffer start stays available.
        const unsigned char* p = digestInfo.data();
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(digestInfo.size()));
        ASSERT_NE(sig, nullptr);
        // Ending exactly at the end shows that the lengths inside the prefix fit the digest. For
        // SHA1, 15 prefix bytes and 20 digest bytes make 35, which is the 2-byte header plus the
        // 0x21 (33) bytes it announces.
        EXPECT_EQ(p, digestInfo.data() + digestInfo.size());
        const X509_ALGOR* algorithm = nullptr;
        const ASN1_OCTET_STRING* value = nullptr;
        // The pointers returned here and below belong to sig, so it is freed after the last
        // comparison.
        X509_SIG_get0(sig, &algorithm, &value);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
        EXPECT_EQ(OBJ_obj2nid(oid), a.nid);
        EXPECT_EQ(ByteVector(value->data, value->data + value->length), digest);
        X509_SIG_free(sig);
    }
    // The last prefix byte is the digest length: 0x14 is 20, and 0x40 in the SHA512 prefix is 64.
    EXPECT_EQ(SHA1().GetDigestInfo(), Hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14"));
    EXPECT_EQ(SHA512().GetDigestInfo(), Hex("30 51 30 0d 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40"));
}

TEST(HashTest, DigestCoversEverythingAppendedSinceConstruction) {
    SHA256 pieces;
    pieces.AppendData(Bytes("a"));
    // Reading a digest does not finish the hash: repeated reads agree, and the appends that follow
    // carry on from the a.
    EXPECT_EQ(pieces.GetDigest(), pieces.GetDigest());
    pieces.AppendData(Bytes("bc"));
    // A null pointer with length 0 adds nothing and is accepted.
    pieces.AppendData(nullptr, 0);
    EXPECT_EQ(ToHex(pieces.GetDigest()), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// Short input is held and long input streamed; pieces that cross between the two, digests taken in between
// and copies taken on the way must all agree with a one-shot digest of the same prefix.
TEST(HashTest, LongInputInUnevenPiecesMatchesOneShotDigestAtEveryStep) {
    ByteVector data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
    // Hashes the first length bytes in a single call as the expected value. The buffer has
    // SHA-512's 64 bytes and is cut to the size OpenSSL reports.
    auto oneShot = [&](std::size_t length) {
        ByteVector digest(64);
        unsigned int n = 0;
        EVP_Digest(data.data(), length, digest.data(), &n, EVP_sha512(), nullptr);
        digest.resize(n);
        return digest;
    };
    SHA512 hash;
    std::unique_ptr<SHA512> copy;
    std::size_t offset = 0;
    // The running totals are 1, 511, 512, 513, 1113, 1113, 2000 and 3000, so reads happen just
    // before, at and just after 512. The piece of 0 must leave the digest as it was.
    for (std::size_t piece : {1u, 510u, 1u, 1u, 600u, 0u, 887u, 1000u}) {
        hash.AppendData(data.data() + offset, piece);
        offset += piece;
        EXPECT_EQ(hash.GetDigest(), oneShot(offset)) << offset;
        // True twice, because the zero-length piece keeps the total at 1113; the second copy
        // replaces an equal first one.
        if (offset == 1113) copy = std::make_unique<SHA512>(hash);
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetDigest(), oneShot(1113));
    // By now the source object has taken in all 3000 bytes. The copy must still stand at 1113 and
    // reach the same digest with the remaining 1887.
    copy->AppendData(data.data() + 1113, data.size() - 1113);
    EXPECT_EQ(copy->GetDigest(), oneShot(data.size()));

    // The same check for a copy taken after just 100 bytes. Both objects then continue with
    // different lengths, so shared state would spoil one of the two digests.
    SHA512 held;
    held.AppendData(data.data(), 100);
    SHA512 heldCopy = held;
    heldCopy.AppendData(data.data() + 100, 2900);
    held.AppendData(data.data() + 100, 1);
    EXPECT_EQ(heldCopy.GetDigest(), oneShot(3000));
    EXPECT_EQ(held.GetDigest(), oneShot(101));
}

TEST(HashTest, PresetDigestHoldsUntilMoreDataIsAppended) {
    SHA1 hash;
    hash.AppendData(Bytes("ab"));
    const ByteVector preset(20, 0x5A);
    // The preset replaces the result, not the data: ab stays in the object. Appending c drops the
    // preset and gives the digest of abc.
    hash.SetDigest(preset);
    EXPECT_EQ(hash.GetDigest(), preset);
    // Read a second time to show that reading does not use up the preset.
    EXPECT_EQ(hash.GetDigest(), preset);

    hash.AppendData(Bytes("c"));
    EXPECT_EQ(ToHex(hash.GetDigest()), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(HashTest, DigestIntoCallerVectorWritesOnlyTheDigestLength) {
    MD5 hash;
    // A vector longer than the digest keeps its size and its tail: MD5 writes 16 bytes and the
    // last 4 remain EE.
    ByteVector longer(20, 0xEE);
    hash.GetDigest(longer);
    EXPECT_EQ(ByteVector(longer.begin(), longer.begin() + 16), Hex("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(ByteVector(longer.begin() + 16, longer.end()), ByteVector(4, 0xEE));

    // A vector that is too short grows to the digest length.
    ByteVector shorter(3, 0);
    hash.GetDigest(shorter);
    EXPECT_EQ(shorter, Hex("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(HashTest, SetDigestOfWrongLengthIsRefusedAndKeepsState) {
    SHA256 hash;
    // The sizes include one byte less and one byte more than 32, as well as 20, the length of a
    // SHA1 digest.
    for (std::size_t size : {0u, 20u, 31u, 33u}) {
        TestSupport::ExpectTerminalError([&] { hash.SetDigest(ByteVector(size, 1)); }, -4,
                                         "Invalid digest size. Size must be 32");
    }
    // This is the digest of the empty message, so none of the refused presets was kept.
    EXPECT_EQ(ToHex(hash.GetDigest()), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(HashTest, CopiesAreIndependent) {
    SHA256 original;
    original.AppendData(Bytes("a"));
    SHA256 copy = original;
    copy.AppendData(Bytes("bc"));
    EXPECT_EQ(ToHex(copy.GetDigest()), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // The digest of a alone: what was appended to the copy did not reach the original.
    EXPECT_EQ(ToHex(original.GetDigest()),
              "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
