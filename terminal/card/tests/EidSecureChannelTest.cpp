/*
 * Exercises the host end of a secure messaging channel by playing both sides in one process. Both
 * ends start from the same keys and the same send sequence counter, and the counter moves by one
 * for a command and by one for its answer. Wrap, card unwrap, card answer and host unwrap
 * therefore have to run in that order, or the MACs no longer match. For the refusals, answers are
 * built by hand with one defect at a time and given to a fresh channel. The remaining tests cover
 * the lengths of keys and counter and the counter's arithmetic.
 */
#include <gtest/gtest.h>

#include "terminal/TerminalException.h"
#include "terminal/card/EidSecureChannel.h"
#include "testing/cardsim/sm/CardCrypto.h"
#include "testing/cardsim/sm/CardSecureMessaging.h"

// The host channel is checked against the simulated card's own implementation of the same protocol.
namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim::Sm;

// Sixteen bytes with two different halves. The MAC key below holds the same bytes in reverse
// order, so mixing up the two keys or the two halves does not go unnoticed.
const ByteVector kEnc = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const ByteVector kMac = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                         0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
// The last byte starts at 0x10, which leaves room for the few exchanges here without a carry. The
// tests can therefore look at the last byte alone.
const ByteVector kSsc = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Builds a short APDU: header, then a length byte and the data if there is any, then Le, which is
// written even when it is zero. Without data, 00 B0 00 00 with Le 00 becomes five bytes. The
// single length byte limits the data to 255 bytes.
ByteVector Encode(const ApduCommand& c) {
    ByteVector bytes{c.GetCla(), c.GetIns(), c.GetP1(), c.GetP2()};
    if (!c.GetData().empty()) {
        bytes.push_back(static_cast<std::uint8_t>(c.GetData().size()));
        bytes.insert(bytes.end(), c.GetData().begin(), c.GetData().end());
    }
    bytes.push_back(c.GetLe());
    return bytes;
}

ApduResponse Decode(const Orv::CardSim::ResponseApdu& answer) { return ApduResponse(answer.sw, answer.data); }

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// lost or shifted bytes show up in a comparison.
ByteVector Counting(std::size_t n) {
    ByteVector data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

// GoogleTest builds a new fixture for each test, so host and card both start at kSsc every time.
struct EidSecureChannelTest : ::testing::Test {
    EidSecureChannel host{kEnc, kMac, kSsc};
    Sim::CardSecureMessaging card{kEnc, kMac, kSsc};

    ApduResponse CardAnswer(const ByteVector& data, std::uint16_t sw, std::uint8_t ins = 0xB0) {
        return Decode(card.WrapResponse(data, sw, ins));
    }
};

TEST_F(EidSecureChannelTest, ProtectedCommandsHaveTheAgreedLayoutAndOpenOnTheCard) {
    struct Case {
        std::uint8_t ins;
        std::size_t length;
        std::uint8_t le;
        ByteVector dataFieldStart;
    };
    // Data is padded with 80 and zeros to whole 8-byte blocks. Even instructions use tag 87 with a
    // leading 01, odd ones tag 85 without it. So 16 bytes become 24, giving length 19 hex under 87
    // and 18 hex under 85. 119 bytes give 120 + 1 = 79 hex, the last case that fits a one-byte
    // length; 120 bytes give 128 + 1 = 81 hex, which needs the form 81 81. Without data the field
    // starts at the Le object.
    const Case cases[] = {
        {0x84, 0, 0x08, {0x97, 0x01, 0x08, 0x8E, 0x08}},
        {0xD6, 16, 0x00, {0x87, 0x19, 0x01}},
        {0xDB, 16, 0x00, {0x85, 0x18}},
        {0xCB, 10, 0x00, {0x85, 0x10}},
        {0xD6, 119, 0x00, {0x87, 0x79, 0x01}},
        {0xD6, 120, 0x00, {0x87, 0x81, 0x81, 0x01}},
        {0xD6, 231, 0x00, {0x87, 0x81, 0xE9, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const ApduCommand plain(0x00, c.ins, 0x3F, 0xFF, Counting(c.length), c.le);
        const ApduCommand wrapped = host.Wrap(plain);
        EXPECT_EQ(wrapped.GetCla(), 0x0C);
        EXPECT_EQ(wrapped.GetLe(), c.le);
        const ByteVector& field = wrapped.GetData();
        ASSERT_GE(field.size(), c.dataFieldStart.size());
        EXPECT_EQ(
            ByteVector(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(c.dataFieldStart.size())),
            c.dataFieldStart);
        // The field ends with the Le object (3 bytes), the MAC header (2) and the MAC (8).
        // Counting back 13 bytes from the end finds them whatever the data length.
        EXPECT_EQ(ByteVector(field.end() - 13, field.end() - 8), (ByteVector{0x97, 0x01, c.le, 0x8E, 0x08}));
        // The longest case, 231 bytes, makes a cryptogram object of 3 + 233 bytes, and with the 13
        // closing bytes the field has 249.
        EXPECT_LE(field.size(), 255u);

        Sim::UnwrapResult opened = card.UnwrapCommand(Encode(wrapped));
        ASSERT_TRUE(opened.command) << std::hex << opened.failureSw;
        EXPECT_EQ(opened.command->ins, c.ins);
        EXPECT_EQ(opened.command->data, plain.GetData());
        EXPECT_EQ(opened.command->le, c.le);

        // The card may build its answer only after it has opened the command, as its counter has
        // to take the same step as the host's.
        ApduResponse answer = host.Unwrap(CardAnswer(plain.GetData(), 0x9000, c.ins));
        EXPECT_EQ(answer.GetStatusWord(), 0x9000);
        EXPECT_EQ(answer.GetData(), plain.GetData());
    }
}

TEST_F(EidSecureChannelTest, ConsecutiveExchangesStayInStepWithTheCard) {
    for (int i = 0; i < 3; ++i) {
        ApduCommand wrapped = host.Wrap(ApduCommand(0x00, 0x84, 0x00, 0x00, 0x08));
        // In the first round the last byte is 0x11 after the command and 0x12 after the answer;
        // the third round ends at 0x16.
        EXPECT_EQ(host.GetSendSequenceCounter().back(), 0x10 + 2 * i + 1);
        ASSERT_TRUE(card.UnwrapCommand(Encode(wrapped)).command);
        ApduResponse answer = host.Unwrap(CardAnswer(Counting(8), 0x9000, 0x84));
        EXPECT_EQ(host.GetSendSequenceCounter().back(), 0x10 + 2 * i + 2);
        EXPECT_EQ(answer.GetData(), Counting(8));
    }
}

TEST_F(EidSecureChannelTest, StatusOnlyAndErrorAnswersKeepTheirStatus) {
    ASSERT_TRUE(card.UnwrapCommand(
                        Encode(host.Wrap(ApduCommand(0x00, 0x20, 0x00, 0x02, ByteVector{1, 2, 3, 4}, 0x00))))
                    .command);
    // Without data the protected answer starts with the status object 99. The host has to hand out
    // 63C2 as the status instead of raising it as an error.
    ApduResponse protectedAnswer = CardAnswer({}, 0x63C2);
    EXPECT_EQ(protectedAnswer.GetData().front(), 0x99);
    ApduResponse answer = host.Unwrap(protectedAnswer);
    EXPECT_EQ(answer.GetStatusWord(), 0x63C2);
    EXPECT_TRUE(answer.GetData().empty());
}

TEST_F(EidSecureChannelTest, TooLongDataIsRefused) {
    try {
        // 232 bytes are padded to 240. With 3 bytes of header and the 13 closing bytes the field
        // would need 256, one more than a short APDU can carry.
        host.Wrap(ApduCommand(0x00, 0xDB, 0x3F, 0xFF, Counting(232), 0x00));
        FAIL();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -8);
        EXPECT_EQ(e.GetMessage(), "Data to long for wrapping.");
    }
}

// Builds an answer with a correct MAC over whatever data objects a case needs.
ApduResponse Forge(ByteVector objects, std::uint16_t sw, const ByteVector& ssc) {
    // The MAC is computed before its own object is appended, since it covers only what stands in
    // front of it. The status word argument is the unprotected one and may differ from the one
    // inside the objects.
    const Sim::Mac mac = Sim::CardCrypto::RetailMac(kMac, objects, ssc);
    objects.insert(objects.end(), {0x8E, 0x08});
    objects.insert(objects.end(), mac.begin(), mac.end());
    return ApduResponse(sw, objects);
}

// Adds no padding, so callers pass whole 8-byte blocks and write the padding out themselves. This
// is how an answer with wrong padding can be made at all.
ByteVector Encipher(ByteVector plain) { return Sim::CardCrypto::TripleDesCbcEncrypt(kEnc, plain); }

TEST_F(EidSecureChannelTest, MalformedAnswersAreRefused) {
    ByteVector answerSsc = kSsc;
    answerSsc.back() = 0x12;  // one step for the command, one for its answer
    ByteVector even = Encipher({0x41, 0x42, 0x80, 0, 0, 0, 0, 0});
    even.insert(even.begin(), {0x87, 0x09, 0x01});
    const ByteVector status = {0x99, 0x02, 0x90, 0x00};
    auto with = [](ByteVector a, const ByteVector& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    ByteVector odd = Encipher({0x41, 0x80, 0, 0, 0, 0, 0, 0});
    odd.insert(odd.begin(), {0x85, 0x08});

    struct Case {
        const char* name;
        ApduResponse answer;
        std::string message;
    };
    // Where the defect is not the MAC itself, the MAC is correct, so the refusal comes from the
    // named check. "wrong MAC" uses the starting counter instead of the answer's. "MAC not last"
    // adds one byte behind a valid MAC. "status differs" protects 9000 but carries 6A82 outside.
    // "no padding" decrypts to eight bytes without the 80 marker. In "bad length field" the byte
    // A1 announces 33 length bytes, far more than follow.
    const Case cases[] = {
        {"empty", ApduResponse(0x9000), "Response data is empty!"},
        {"two data fields", Forge(with(with(odd, even), status), 0x9000, answerSsc),
         "Response contains two data fields."},
        {"no MAC", ApduResponse(0x9000, status), "Response doesn't contains MAC."},
        {"short status", Forge({0x99, 0x01, 0x90}, 0x9000, answerSsc),
         "Response status word length different from 2 bytes."},
        {"wrong MAC", Forge(with(even, status), 0x9000, kSsc), "MAC comparison failed."},
        {"MAC not last", ApduResponse(0x9000, with(Forge(status, 0x9000, answerSsc).GetData(), {0x00})),
         "MAC comparison failed."},
        {"status differs", Forge(with(even, status), 0x6A82, answerSsc),
         "Response status word doesn't match the protected status word."},
        {"no padding",
         Forge(with(with({0x87, 0x09, 0x01}, Encipher({1, 2, 3, 4, 5, 6, 7, 8})), status), 0x9000, answerSsc),
         "Invalid padding in unwrap."},
        {"partial block", Forge(with({0x87, 0x05, 0x01, 1, 2, 3, 4}, status), 0x9000, answerSsc),
         "Invalid response value in unwrap."},
        {"empty cryptogram", Forge(with({0x87, 0x01, 0x01}, status), 0x9000, answerSsc),
         "Invalid response value in unwrap."},
        {"bad length field", ApduResponse(0x9000, with({0x87, 0xA1, 0x01}, status)),
         "Response data is not well-formed BER-TLV."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel with one wrapped command stands at 0x11 and expects the answer at 0x12,
        // the value in answerSsc. Sharing one channel would let the counter run away from it.
        EidSecureChannel channel(kEnc, kMac, kSsc);
        channel.Wrap(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
        try {
            channel.Unwrap(c.answer);
            ADD_FAILURE() << "accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), -8);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }

    EidSecureChannel channel(kEnc, kMac, kSsc);
    channel.Wrap(ApduCommand(0x00, 0xB0, 0x00, 0x00, 0x00));
    // The same building blocks without a defect are accepted, so the refusals above are not caused
    // by the way the answers are made. The padding 80 00 00 00 00 00 is gone from the result.
    EXPECT_EQ(channel.Unwrap(Forge(with(even, status), 0x9000, answerSsc)).GetData(),
              (ByteVector{0x41, 0x42}));
}

TEST(EidSecureChannelConstruction, KeyAndCounterLengthsAreChecked) {
    struct Case {
        ByteVector enc, mac, ssc;
        std::string message;
    };
    // One argument is wrong per case, so the message must name exactly that one. Both a shorter
    // and a longer key than 16 bytes are tried.
    const Case cases[] = {
        {ByteVector(8), kMac, kSsc, "KEnc must be 16 bytes long."},
        {kEnc, ByteVector(24), kSsc, "KMac must be 16 bytes long."},
        {kEnc, kMac, ByteVector(4), "SSC must be 8 bytes long."},
    };
    for (const auto& c : cases) {
        try {
            EidSecureChannel channel(c.enc, c.mac, c.ssc);
            ADD_FAILURE() << c.message;
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), -4);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
    EidSecureChannel channel(kEnc, kMac, kSsc);
    EXPECT_EQ(channel.GetMaxDataSize(), 231);
    // The setter checks the length just as the constructor does; a counter of another size would
    // not fit the MAC computation.
    EXPECT_THROW(channel.SetSendSequenceCounter(ByteVector(7)), TerminalException);
}

TEST(SendSequenceCounterTest, IncrementsBigEndianAndWraps) {
    struct Case {
        ByteVector before, after;
    };
    // The last byte counts first: 01 FF becomes 02 00 through the carry. The highest value starts
    // again at zero instead of raising an error.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
        {{0, 0, 0, 0, 0, 0, 0x01, 0xFF}, {0, 0, 0, 0, 0, 0, 0x02, 0x00}},
        {ByteVector(8, 0xFF), ByteVector(8, 0x00)},
    };
    // The case is copied because the counter is incremented in place and the table is const.
    for (auto c : cases) {
        IncrementSendSequenceCounter(c.before);
        EXPECT_EQ(c.before, c.after);
    }
    ByteVector empty;
    EXPECT_THROW(IncrementSendSequenceCounter(empty), TerminalException);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
