// The file commands and file operations against the simulated card's file system, in-process, with and
// without a secure channel: the commands that reach the card (as plain APDUs, whatever protected them on the
// way), the chunking of reads and writes, the end-of-file answers, the control parameters and every refusal.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/EidSecureChannel.h"
#include "terminal/card/FileCommands.h"
#include "terminal/card/FileOperations.h"
#include "terminal/card/tests/SimulatorKeyedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::RandomBytes;
using Testing::SimulatorKeyedCard;

// value() throws when the text is not valid hex, so a slip in a test constant stops the test
// instead of yielding an empty vector.
ByteVector Hex(std::string_view text) { return Sim::FromHex(text).value(); }

// As 13 is odd, the pattern repeats after 256 bytes. That is not a multiple of either chunk size,
// so a chunk read or written at the wrong offset differs from the expected bytes. The seed tells
// contents apart.
ByteVector Counting(std::size_t n, std::uint8_t seed = 1) {
    ByteVector data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return data;
}

ByteVector Concat(const ByteVector& a, const ByteVector& b) {
    ByteVector out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

using Testing::Raised;

// The parameter chooses the channel: each TEST_P of this class runs once plain and once with the
// secure channel, with the same expectations apart from the chunk size.
class FileCommandsTest : public ::testing::TestWithParam<bool> {
protected:
    // The handler works on the fixture's own simulated card, so a test can change files and read
    // the trace behind the host's back. The secure channel is set up before the trace is cleared;
    // otherwise the commands that open it would show up in the expected lists.
    void SetUp() override {
        card = std::make_unique<SimulatorKeyedCard>(std::make_shared<Sim::SimulatedCardHandler>(simulated),
                                                    simulated);
        if (Secure()) card->SetSecureChannel(SecureChannelType::BuiltInKeys);
        ASSERT_EQ(card->GetMaxDataSize(), Chunk());
        simulated.ClearTrace();
    }

    bool Secure() const { return GetParam(); }
    // A short APDU carries at most 255 data bytes. Padding, object headers and MAC reduce that to
    // 231 under the secure channel. SetUp checks both numbers against the card object.
    std::size_t Chunk() const { return Secure() ? 231 : 255; }

    // Puts a file into the simulated card's tree under the DF with the given identifier (0: the MF).
    void AddFile(std::uint16_t parent, Sim::CardFile file) {
        // The child is dereferenced without a check, so the parent must already exist directly
        // under the master file, as C000 does in this profile.
        Sim::CardFile& mf = *simulated.Profile().masterFile;
        (parent == 0 ? mf : *mf.Child(parent)).children.push_back(std::move(file));
    }

    // The plain commands the card received since the trace was cleared, GET RESPONSE left out, as hex.
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const Sim::TraceEntry& entry : simulated.Trace()) {
            // With the secure channel the trace holds the protected bytes and, next to them, the
            // command as the card opened it. Taking the opened one where there is one gives the
            // same list for both channels.
            const Sim::CommandApdu command =
                entry.unwrapped ? *entry.unwrapped : Sim::ParseCommandApdu(entry.command).value();
            if (command.ins != 0xC0) commands.push_back(Sim::ToHex(command.Encode()));
        }
        return commands;
    }

    // Offset and Le of each READ BINARY the card received.
    std::vector<std::pair<std::size_t, std::size_t>> Reads() const {
        std::vector<std::pair<std::size_t, std::size_t>> reads;
        for (const std::string& command : Commands()) {
            const ByteVector bytes = Hex(command);
            // P1 and P2 form the offset. A READ BINARY has no data, so the fifth byte is Le:
            // 00B000E7E7 reads 231 bytes from offset 231.
            if (bytes[1] == 0xB0) reads.emplace_back(bytes[2] << 8 | bytes[3], bytes[4]);
        }
        return reads;
    }

    // Declared before the card because members are destroyed in reverse order, and the card's
    // handler works on this object.
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    std::unique_ptr<SimulatorKeyedCard> card;
};

std::string ChannelName(const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "Secure" : "Plain";
}

INSTANTIATE_TEST_SUITE_P(Channel, FileCommandsTest, ::testing::Bool(), ChannelName);

TEST_P(FileCommandsTest, WholeReadOfTheSerialNumberFile) {
    const auto file = SelectAndReadFile(*card, "D003", false);
    EXPECT_EQ(file->GetIdentifier(), "D003");
    EXPECT_EQ(file->GetContent(), simulated.Profile().serialNumber);
    EXPECT_EQ(file->GetSize(), 16);
    EXPECT_EQ(file->GetDescriptor(), 1u);
    EXPECT_EQ(file->GetShortFileId(), 0);
    EXPECT_EQ(file->GetAccessRules(), Hex("03FF00"));
    // E7 is 231 and FF is 255, the full chunk. The file has 16 bytes, and the short answer already
    // ends the read, so no second READ BINARY is expected.
    const std::string le = Secure() ? "E7" : "FF";
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"00A4000C023F0000", "00A4090402D00300", "00B00000" + le}));
}

TEST_P(FileCommandsTest, WholeReadAtAnExactMultipleOfTheChunkEndsOnTheCardsEndOfFile) {
    // With content of exactly two chunks, the second answer is full and does not tell that the
    // file is over. A third read at 462 or 510 is needed, and its 6B00 has to count as the end and
    // not as a failure. At offset 0 the same status is an error, as the empty file further down
    // shows.
    const ByteVector content = Counting(2 * Chunk());
    AddFile(0, Sim::CardFiles::Elementary(0xD010, content));
    EXPECT_EQ(SelectAndReadFile(*card, "D010", false)->GetContent(), content);
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {
        {0, Chunk()}, {Chunk(), Chunk()}, {2 * Chunk(), Chunk()}};  // the last one answered 6B00
    EXPECT_EQ(Reads(), expected);
}

// A reset at any command of a read: the file is selected again and read whole, never reported missing or cut.
TEST_P(FileCommandsTest, ResetAtAnyCommandOfAReadStartsTheReadOver) {
    // Two full chunks and 17 bytes make three reads, so a reset can fall before, between and after
    // them.
    const ByteVector content = Counting(2 * Chunk() + 17);
    AddFile(0, Sim::CardFiles::Elementary(0xD012, content));
    // The header 30 82 0200 announces 512 bytes, so the element has 516 bytes in a file of 0x0800.
    // A sized read must stop there, while a whole read would also return the rest of the file.
    ByteVector element = Hex("30820200");
    element.resize(4 + 0x200, 0x5A);
    AddFile(0xC000, Sim::CardFiles::Allocated(0xC005, 0x0800, element, 0x05, Hex("7FFFFFFFFFFFFFFF")));
    struct Read {
        const char* name;
        std::function<ByteVector()> run;
        ByteVector expected;
    };
    const std::vector<Read> reads = {
        {"whole", [&] { return SelectAndReadFile(*card, "D012", false)->GetContent(); }, content},
        {"sized", [&] { return SelectAndReadFile(*card, "C000C005", true)->GetContent(); }, element},
        {"tail", [&] { return ReadFileTail(*card, "C000C005", 8); },
         ByteVector(element.end() - 8, element.end())},
    };
    for (const Read& read : reads) {
        simulated.ClearTrace();
        ASSERT_EQ(read.run(), read.expected) << read.name;
        // An undisturbed run comes first and shows how many commands the read takes. The loop then
        // places the reset at each of them in turn, starting from 1.
        const std::size_t commands = simulated.Trace().size();
        for (std::size_t n = 1; n <= commands; ++n) {
            simulated.ResetAt(n);
            EXPECT_EQ(read.run(), read.expected) << read.name << ": reset at command " << n;
            // Removes what is left of the fault, so that it can't disturb the next round or the
            // next kind of read.
            simulated.ClearFaults();
        }
    }
}

TEST_P(FileCommandsTest, SizedReadTakesExactlyTheElement) {
    // 01F4 is 500, so the element has 504 bytes with its header, inside a file of 0x0800.
    const ByteVector content = Concat(Hex("038201F4"), Counting(500));
    AddFile(0xC000, Sim::CardFiles::Allocated(0xC004, 0x0800, content, 0x04, Hex("7FFFFFFFFFFFFFFF")));
    const auto file = SelectAndReadFile(*card, "C000C004", true);
    EXPECT_EQ(file->GetContent(), content);
    // The size comes from the control parameters and is the allocated one, not the 504 bytes that
    // were read.
    EXPECT_EQ(file->GetSize(), 0x0800);
    EXPECT_EQ(file->GetShortFileId(), 0x04);
    EXPECT_EQ(file->GetAccessRules(), Hex("7FFFFFFFFFFFFFFF"));
    // Four bytes are read first to learn the length, then the remaining 500 from offset 4. With
    // the secure channel these are 231 + 231 + 38, without it 255 + 245. The last read asks for
    // just the rest, so nothing behind the element is fetched.
    const std::vector<std::pair<std::size_t, std::size_t>> expected =
        Secure() ? std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {4, 231}, {235, 231}, {466, 38}}
                 : std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {4, 255}, {259, 245}};
    EXPECT_EQ(Reads(), expected);
}

TEST_P(FileCommandsTest, UpdateWritesChunksFromOffsetZero) {
    const ByteVector content = Counting(600, 9);
    // The size given here is 0 and plays no part in the update; the 600 bytes set as content
    // decide what is sent.
    auto file = std::make_shared<File>(card.get(), "C000C001", 1, 0, ByteVector{}, 0);
    file->SetContent(content);
    UpdateCardFile(*card, file);

    std::vector<std::string> expected = {"00A4000C023F0000", "00A4090404C000C00100"};
    // Each UPDATE BINARY carries its offset in P1 and P2, the chunk length, the chunk and a
    // closing Le of 00. 600 bytes go out as 231 + 231 + 138 or as 255 + 255 + 90.
    for (std::size_t offset = 0; offset < content.size(); offset += Chunk()) {
        const std::size_t n = std::min(Chunk(), content.size() - offset);
        const auto first = content.begin() + static_cast<std::ptrdiff_t>(offset);
        expected.push_back(Sim::ToHex(Concat(Hex("00D6"), ByteVector{static_cast<std::uint8_t>(offset >> 8),
                                                                     static_cast<std::uint8_t>(offset),
                                                                     static_cast<std::uint8_t>(n)})) +
                           Sim::ToHex(ByteVector(first, first + static_cast<std::ptrdiff_t>(n))) + "00");
    }
    EXPECT_EQ(Commands(), expected);
    const ByteVector& stored =
        Sim::CardFiles::Find(*simulated.Profile().masterFile, Hex("C000C001"))->content;
    // The comparison covers the first 600 bytes, because the file on the card may be longer than
    // what was written.
    EXPECT_EQ(ByteVector(stored.begin(), stored.begin() + 600), content);
}

TEST_P(FileCommandsTest, TypedFilesReadWhatTheCardHolds) {
    // Typed files have a fixed path, so the caller passes an empty identifier and the object
    // reports the real one, CD00CD01.
    const auto identity = GetFileIdentity(*card, "");
    EXPECT_EQ(identity->GetIdentifier(), "CD00CD01");
    EXPECT_EQ(identity->GetFirstName(), "ANA");
    EXPECT_EQ(identity->GetLastName(), "HORVAT");
    EXPECT_EQ(identity->GetOib(), "12345678903");
    // A field without a value comes back as an empty string and does not stop the fields after it
    // from being read.
    EXPECT_EQ(identity->GetEmployer(), "");
    EXPECT_EQ(identity->GetNationality(), "HRV");
    EXPECT_EQ(identity->GetShortFileId(), 0x01);
    EXPECT_EQ(identity->GetSize(), 0x0200);
    EXPECT_TRUE(identity->IsChanged()) << "parsing goes through the setters";

    const auto info = GetFileCardInfo(*card, "");
    EXPECT_EQ(info->GetCardNumber(), "112233445");
    EXPECT_EQ(info->GetIssuingState(), "HRV");

    const auto picture = GetFilePicture(*card, "");
    EXPECT_EQ(picture->GetPicture().size(), 1200u);
    // FF D8 is the marker a JPEG image starts with, so the picture comes back without any header
    // in front of it.
    EXPECT_EQ(ByteVector(picture->GetPicture().begin(), picture->GetPicture().begin() + 2), Hex("FFD8"));
    // Unlike the identity file, a picture that was just read does not count as changed.
    EXPECT_FALSE(picture->IsChanged());

    EXPECT_EQ(GetFileSerialNumber(*card, "")->GetContent(), simulated.Profile().serialNumber);
    const auto authentication = GetFileCertificate(*card, "C000C001");
    EXPECT_EQ(authentication->GetCertificate(), simulated.Profile().certificateKeys.at(0x01)->certificate);
    EXPECT_EQ(GetFileCertificate(*card, "C000C002")->GetCertificate(),
              simulated.Profile().certificateKeys.at(0x02)->certificate);
    EXPECT_TRUE(FilePictureExists(*card, ""));
}

TEST_P(FileCommandsTest, CreateUpdateReadAndDeleteACertificateFile) {
    const ByteVector der = simulated.Profile().certificateKeys.at(0x02)->certificate;
    // The file is created empty with 0x0800 bytes. The certificate is set afterwards and sent by
    // the update.
    auto created =
        std::make_shared<FileCertificate>(card.get(), "C000C003", 0, Hex("7FFFFFFFFFFFFFFF"), 0x0800);
    CreateFileCertificate(*card, created);
    created->SetCertificate(der);
    UpdateFileObject(*card, created);
    // The certificate is shorter than the file. Getting back exactly the DER bytes shows that the
    // filler behind them is cut off.
    EXPECT_EQ(GetFileCertificate(*card, "C000C003")->GetCertificate(), der);

    DeleteFileAtPath(*card, "C000C003");
    EXPECT_FALSE(CardFileExists(*card, "C000C003"));
    // The neighbour in the same folder must survive, which shows that the delete acted on the file
    // and not on its folder.
    EXPECT_TRUE(CardFileExists(*card, "C000C002"));
}

// Every file under the folder with a digest of its content, as text.
std::string Tree(const Sim::CardFile& folder) {
    std::string tree;
    for (const Sim::CardFile& file : folder.children) {
        // Four hex digits, a colon and at most 16 digits for a 64-bit hash need 22 bytes with the
        // closing zero, so 40 are enough. std::hash is only good for comparisons within one run,
        // and that is how the text is used.
        char entry[40];
        std::snprintf(entry, sizeof entry, "%04X:%zx", static_cast<unsigned>(file.id),
                      std::hash<std::string>{}(std::string(file.content.begin(), file.content.end())));
        // Folders are followed recursively, and their files stand in the brackets behind them. A
        // file created in the wrong folder therefore changes the text even if its identifier and
        // content are right.
        tree += std::string(entry) + "[" + Tree(file) + "] ";
    }
    return tree;
}

// A reset at any command of a write: the write either completes or fails with -10, and the caller's second
// try leaves the card as an uninterrupted write does. A reset makes the master file current again: a command
// sent again there would act on another folder or file (a stray copy of the created file in the master file).
TEST_P(FileCommandsTest, ResetAtAnyCommandOfAWriteTouchesNoOtherFile) {
    auto update = std::make_shared<File>(card.get(), "CD00CD01", 1, 0, ByteVector{}, 0);
    // Ten bytes more than a chunk make two UPDATE BINARY commands, so a reset can also fall
    // between them, when half of the content is written.
    update->SetContent(Counting(Chunk() + 10));
    struct Write {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Write> writes = {
        {"create in a folder",
         [&] {
             CreateCardFile(*card, std::make_shared<File>(card.get(), "CD00CD20", 1, 0, ByteVector{}, 16));
         }},
        {"create in the master file",
         [&] { CreateCardFile(*card, std::make_shared<File>(card.get(), "D020", 1, 0, ByteVector{}, 16)); }},
        {"update", [&] { UpdateCardFile(*card, update); }},
        {"delete", [&] { DeleteCardFile(*card, "C000C002"); }},
    };
    // An independent copy of the card's state. It is put back before each run, so creates and
    // deletes don't build on one another.
    const Sim::CardProfile before = simulated.Profile();
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        simulated.Profile() = before;
        simulated.ClearTrace();
        write.run();
        const std::string written = Tree(*simulated.Profile().masterFile);
        // Makes sure that the write has a visible effect. Otherwise the comparisons in the loop
        // would hold even if nothing was ever written.
        ASSERT_NE(written, Tree(*before.masterFile));
        const std::size_t commands = simulated.Trace().size();
        for (std::size_t n = 1; n <= commands; ++n) {
            SCOPED_TRACE("reset at command " + std::to_string(n));
            simulated.Profile() = before;
            simulated.ResetAt(n);
            // Both outcomes are allowed: the write gets through the reset by itself, or it reports
            // -10 and the caller repeats it. Another exception code fails the test, and so does an
            // exception from the second try.
            try {
                write.run();
            } catch (const TerminalException& e) {
                EXPECT_EQ(e.GetCode(), -10) << e.what();
                write.run();
            }
            simulated.ClearFaults();
            // The whole tree is compared and not just the written file, so a stray file or a
            // change elsewhere is noticed as well.
            EXPECT_EQ(Tree(*simulated.Profile().masterFile), written);
        }
    }
}

// The commands and their bytes, independent of the channel.
class FilePlainTest : public FileCommandsTest {};
// Runs the derived class without the secure channel only. The tests of the base class are not
// repeated, as they belong to the other suite.
INSTANTIATE_TEST_SUITE_P(Plain, FilePlainTest, ::testing::Values(false), ChannelName);

TEST_P(FilePlainTest, CreateFileSendsTheControlParameters) {
    CreateCardFile(*card,
                   std::make_shared<File>(card.get(), "C000C003", 1, 0, Hex("7FFFFFFFFFFFFFFF"), 0x0800));
    // The parent C000 is selected, and only the last identifier, C003, goes into the parameters.
    // Their 25 bytes (19 hex) are the size 0800 under 80, an empty 88 because the short identifier
    // is 0, the descriptor 01 under 82, the identifier under 83 and the access rules under 8C
    // inside A1. With the outer header that makes the 1B of the length byte.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"00A4000C023F0000", "00A4090402C00000",
                                                    "00E000001B"
                                                    "621980020800880082010183"
                                                    "02C003A10A8C087FFFFFFFFFFFFFFF"
                                                    "00"}));
    const auto file = SelectAndReadFile(*card, "C000C003", false);
    // The new file reads as zeros over its full size. A whole read does not stop at content that
    // looks empty.
    EXPECT_EQ(file->GetContent(), ByteVector(0x0800, 0x00));
    EXPECT_EQ(file->GetSize(), 0x0800);
    EXPECT_EQ(file->GetAccessRules(), Hex("7FFFFFFFFFFFFFFF"));

    // A dedicated file gets neither size nor short identifier, and needs no parent SELECT; a file under it
    // can then be created.
    simulated.ClearTrace();
    CreateCardFile(*card, std::make_shared<File>(card.get(), "D100", 0x38, 0, ByteVector{}, 0));
    // The path has a single identifier, so selecting the master file is enough. Empty access rules
    // are still sent, as an empty 8C inside A1.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"00A4000C023F0000",
                                                    "00E000000D620B820138"
                                                    "8302D100A1028C0000"}));
    // This works only if D100 was really created as a folder, since it is selected as the parent.
    // The short identifier 5 has to come back from the card.
    CreateCardFile(*card, std::make_shared<File>(card.get(), "D100D101", 1, 0x05, ByteVector{}, 10));
    const auto nested = SelectAndReadFile(*card, "D100D101", false);
    EXPECT_EQ(nested->GetContent(), ByteVector(10, 0x00));
    EXPECT_EQ(nested->GetShortFileId(), 0x05);

    // The second create of the same folder fails on the card with 6A89, file already exists, and
    // the status word becomes the message.
    EXPECT_EQ(Raised([&] {
                  CreateCardFile(*card, std::make_shared<File>(card.get(), "D100", 0x38, 0, ByteVector{}, 0));
              }).GetMessage(),
              "6A89");
}

TEST_P(FilePlainTest, DeleteSelectsTheFileAndDeletesIt) {
    DeleteCardFile(*card, "C000C002");
    // E4 carries no identifier and acts on the file selected just before it, so the SELECT with
    // the full path has to come first.
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"00A4000C023F0000", "00A4090404C000C00200", "00E4000000"}));
    EXPECT_FALSE(CardFileExists(*card, "C000C002"));
    // The second delete already fails at the SELECT with 6A82, file not found, so no E4 goes out
    // that could hit the folder.
    EXPECT_EQ(Raised([&] { DeleteCardFile(*card, "C000C002"); }).GetMessage(), "6A82");
}

TEST_P(FilePlainTest, EmptyContentSendsOnlyTheSelects) {
    // The file is still selected, so a wrong path would be noticed, but no UPDATE BINARY without
    // data follows. The content of D003 stays as it is.
    UpdateCardFile(*card, std::make_shared<File>(card.get(), "D003", 1, 0, ByteVector{}, 0));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"00A4000C023F0000", "00A4090402D00300"}));
}

TEST_P(FilePlainTest, FailuresCarryTheStatusWordOrTheCheck) {
    AddFile(0, Sim::CardFiles::Elementary(0xD011, {}));
    Sim::CardFile coded = Sim::CardFiles::Elementary(0xD012, Hex("0102"));
    coded.descriptor = Hex("0121");  // descriptor and data coding byte
    AddFile(0, coded);
    // Tag 01 with length form 83, which means three length bytes. Here they say 1, but the form
    // itself is refused before the value matters.
    AddFile(0, Sim::CardFiles::Elementary(0xD013, Hex("0183000001")));
    auto missing = std::make_shared<File>(card.get(), "C000C005", 1, 0, ByteVector{}, 0);
    missing->SetContent({1});

    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
        std::string message;
    };
    // Code -5 stands for a status word from the card, which is then the whole message; -4 stands
    // for a check on the host with its own text. "C000C0" has three bytes and can't be split into
    // two-byte identifiers. The empty file fails with 6B00 because nothing was read before that
    // answer.
    const Case cases[] = {
        {"missing file", [&] { SelectAndReadFile(*card, "C000C005", false); }, -5, "6A82"},
        {"missing file, sized", [&] { SelectAndReadFile(*card, "C000C005", true); }, -5, "6A82"},
        {"update of a missing file", [&] { UpdateCardFile(*card, missing); }, -5, "6A82"},
        {"empty file", [&] { SelectAndReadFile(*card, "D011", false); }, -5, "6B00"},
        {"empty file, sized", [&] { SelectAndReadFile(*card, "D011", true); }, -5, "6B00"},
        {"a DF is read", [&] { SelectAndReadFile(*card, "C000", false); }, -5, "6986"},
        {"two descriptor bytes", [&] { SelectAndReadFile(*card, "D012", false); }, -4,
         "File type not recognized."},
        {"length form 83", [&] { SelectAndReadFile(*card, "D013", true); }, -4, "Length tag not recognized."},
        {"path not in whole file ids",
         [&] { CreateCardFile(*card, std::make_shared<File>(card.get(), "C000C0", 1, 0, ByteVector{}, 1)); },
         -4, "Invalid identifier."},
        {"no object", [&] { UpdateCardFile(*card, nullptr); }, -4, "Invalid File pointer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalException e = Raised(c.call);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetMessage(), c.message);
        EXPECT_EQ(e.GetDetail(), "");
    }
    // The existence check turns the 6A82 of a missing file into false, where the read above raises
    // it.
    EXPECT_FALSE(CardFileExists(*card, "C000C005"));
}

// Replaces the control parameters of every SELECT answer that carries them.
void ReplaceFcp(Sim::SimulatedCard& simulated, ByteVector fcp) {
    // The parameters are captured by value because the layer stays in the card after this function
    // has returned.
    simulated.AddLayer(
        [fcp](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
            // The command runs on the card first, so the file really gets selected and only the
            // answer is exchanged. The SELECT of the master file asks for no data (P2 0C), and its
            // empty answer stays empty.
            Sim::ResponseApdu answer = next(command);
            if (command.ins == 0xA4 && !answer.data.empty()) answer.data = fcp;
            return answer;
        });
}

TEST_P(FilePlainTest, ControlParametersWithElementsLeftOut) {
    struct Case {
        const char* fcp;
        std::uint16_t size;
        std::uint8_t shortFileId;
        const char* rules;
    };
    // Elements that are missing or have an unexpected form give 0 or an empty value and do not
    // stop the read. In the second case the size 10 has one byte instead of two and is not taken
    // over.
    const Case cases[] = {
        {"6203820101", 0, 0, ""},                       // no 80, 88 or A1
        {"620C8001108201018801078C0101", 0, 7, ""},     // a one-byte size; 8C outside A1
        {"620D800200108201018800A1028C00", 16, 0, ""},  // empty 88 and 8C
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fcp);
        // A new card for each case, as a layer added to a shared one would stay in place for the
        // next.
        Sim::SimulatedCard other(Sim::Profiles::OrvEidCard());
        ReplaceFcp(other, Hex(c.fcp));
        Card plain("Simulated Reader 1", "", std::make_shared<Sim::SimulatedCardHandler>(other), false,
                   "OrvEidCard");
        const auto file = SelectAndReadFile(plain, "D003", false);
        EXPECT_EQ(file->GetSize(), c.size);
        EXPECT_EQ(file->GetShortFileId(), c.shortFileId);
        EXPECT_EQ(file->GetAccessRules(), Hex(c.rules));
        // The whole content is read although two of the cases report size 0, so a whole read goes
        // by the card's answers and not by the size.
        EXPECT_EQ(file->GetContent(), other.Profile().serialNumber);
    }
    // Here 82 is absent. The descriptor is the one element that can't be left out, as it tells
    // what kind of file was selected.
    ReplaceFcp(simulated, Hex("62048002000F"));
    EXPECT_EQ(Raised([&] { SelectAndReadFile(*card, "D003", false); }).GetMessage(),
              "File type not recognized.");
}

TEST_P(FilePlainTest, AShortFirstAnswerMovesTheNextReadBack) {
    AddFile(0, Sim::CardFiles::Elementary(0xD014, Concat(Hex("0305"), Counting(5))));
    bool first = true;
    simulated.AddLayer([&](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
        Sim::ResponseApdu answer = next(command);
        // Cuts only the first READ BINARY to two bytes, which still hold the full header 03 05.
        if (command.ins == 0xB0 && first) {
            first = false;
            answer.data.resize(2);
        }
        return answer;
    });
    EXPECT_EQ(SelectAndReadFile(*card, "D014", true)->GetContent(), Concat(Hex("0305"), Counting(5)));
    // The host asked for 4 bytes and got 2. The next read has to start at 2, where the data really
    // ended, and fetch the 5 bytes of the value. Going on from offset 4 would lose two bytes.
    EXPECT_EQ(Reads(), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {2, 5}}));
}

TEST_P(FilePlainTest, ReadsEndWhenTheCardStopsGivingData) {
    // A card that answers 9000 without data would otherwise be asked again and again at the same offset.
    simulated.AddLayer([](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
        // Lets through just the read of the first four bytes and answers others with success and
        // no data. The whole read of D003 asks for 255 bytes and gets nothing from the start. The
        // sized read still gets its header, and then nothing.
        if (command.ins == 0xB0 && (command.p1 != 0 || command.p2 != 0 || command.le != 4))
            return Sim::ResponseApdu{{}, 0x9000};
        return next(command);
    });
    EXPECT_TRUE(SelectAndReadFile(*card, "D003", false)->GetContent().empty());
    EXPECT_EQ(Reads().size(), 1u);
    simulated.ClearTrace();
    // The sized read returns the four header bytes it has, without an error. Callers who need the
    // full element have to compare the length themselves.
    EXPECT_EQ(SelectAndReadFile(*card, "C000C001", true)->GetContent().size(), 4u);
    EXPECT_EQ(Reads().size(), 2u);
}

TEST_P(FilePlainTest, OffsetsBeyondP1P2AreRefused) {
    // Bit 8 of P1 would address a file by short identifier; nothing is read or written past offset 7FFF.
    AddFile(0, Sim::CardFiles::Elementary(0xD015, Counting(0x8100)));
    // The header announces 0x9000 bytes, so a sized read is refused as well as the whole read of
    // the file before it.
    AddFile(0, Sim::CardFiles::Elementary(0xD016, Concat(Hex("03829000"), Counting(0x9000))));
    for (const auto& entry : {std::pair{"D015", false}, std::pair{"D016", true}}) {
        const std::string path = entry.first;
        const bool sized = entry.second;
        SCOPED_TRACE(path);
        simulated.ClearTrace();
        const TerminalException e = Raised([&] { SelectAndReadFile(*card, path, sized); });
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), "File is too large to be addressed.");
        // Holds for the reads that were sent before the refusal, if there were any. An offset of
        // 0x8000 would set the top bit of P1.
        for (const auto& [offset, le] : Reads()) EXPECT_LT(offset, 0x8000u);
    }
    auto large = std::make_shared<File>(card.get(), "D015", 1, 0, ByteVector{}, 0);
    // With 0x8001 bytes the last one would lie at offset 0x8000, one past the highest address.
    large->SetContent(Counting(0x8001));
    simulated.ClearTrace();
    EXPECT_EQ(Raised([&] { UpdateCardFile(*card, large); }).GetCode(), -4);
    // The length is known in advance, so the update is refused before the first command, and the
    // file on the card is not left half written.
    EXPECT_TRUE(Commands().empty());
}

TEST_P(FilePlainTest, FileTailReadsBeforeTheLastFourBytes) {
    const ByteVector content = Concat(Hex("03820500"), Counting(0x0500));
    AddFile(0xC000, Sim::CardFiles::Allocated(0xC004, 0x0600, content));
    // The header 03 82 0500 puts the end of the element at 0x0504. The last four bytes are left
    // out, so the 32 bytes run from 0x04E0 up to 0x0500.
    EXPECT_EQ(ReadFileTail(*card, "C000C004", 32),
              ByteVector(content.begin() + 0x04E0, content.begin() + 0x0500));
    // Two reads are enough: four bytes for the length, then 20 hex bytes straight from offset
    // 04E0. The rest of the element is not transferred.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"00A4000C023F0000", "00A4090404C000C00400", "00B0000004",
                                                    "00B004E020"}));

    AddFile(0xC000, Sim::CardFiles::Elementary(0xC005, Hex("0302AABB")));                    // size 4
    AddFile(0, Sim::CardFiles::Allocated(0xD017, 0x40, Concat(Hex("0310"), Counting(16))));  // 16 < 32
    // An element too short for the requested tail gives an empty result, not a shorter piece and
    // not an error. A caller can't tell this from a missing file.
    EXPECT_TRUE(ReadFileTail(*card, "C000C005", 32).empty());
    EXPECT_TRUE(ReadFileTail(*card, "D017", 32).empty());
    EXPECT_TRUE(ReadFileTail(*card, "C000C006", 32).empty()) << "a missing file gives nothing";
    // Only a missing file is turned into an empty result. Other status words, such as 6986 for
    // reading a folder, are still raised.
    EXPECT_EQ(Raised([&] { ReadFileTail(*card, "C000", 32); }).GetMessage(), "6986");
}

TEST_P(FilePlainTest, ObjectOperationsCheckTheirArgumentsFirst) {
    // An identity object that carries the path of the picture file, so creating it would put a
    // file of the wrong kind there.
    const auto wrongPath = std::make_shared<FileIdentity>(card.get(), "CD00CD02", 0, ByteVector{}, 0x100);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // Operations on freely chosen files need a path, and those on typed files with a fixed path
    // need an empty one. Objects with a fixed path are checked against it, and null objects are
    // refused.
    const Case cases[] = {
        {"Get File", [&] { GetFileObject(*card, ""); }, "Empty identifier is not allowed."},
        {"Delete File", [&] { DeleteFileObject(*card, ""); }, "Empty identifier is not allowed."},
        {"Get FileCertificate", [&] { GetFileCertificate(*card, ""); }, "Empty identifier is not allowed."},
        {"Get FileIdentity", [&] { GetFileIdentity(*card, "CD00CD01"); }, "Identifier has to be empty."},
        {"Get FileSerialNumber", [&] { GetFileSerialNumber(*card, "D003"); }, "Identifier has to be empty."},
        {"Exists FilePicture", [&] { FilePictureExists(*card, "CD00CD02"); }, "Identifier has to be empty."},
        {"Create FileIdentity", [&] { CreateFileIdentity(*card, wrongPath); }, "Invalid identifier."},
        {"Create File", [&] { CreateFileObject(*card, nullptr); }, "Invalid File pointer."},
        {"Update File", [&] { UpdateFileObject(*card, nullptr); }, "Invalid File pointer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalException e = Raised(c.call);
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), c.message);
    }
    // SetUp cleared the trace, so an empty one shows that the refusals above were decided without
    // sending a command to the card.
    EXPECT_TRUE(simulated.Trace().empty());

    // A whole read of a typed file's path through the plain File operation keeps the filler after the
    // element.
    EXPECT_EQ(GetFileObject(*card, "CD00CD01")->GetContent().size(), 0x0200u);
    DeleteFileAtPath(*card, "CD00CD02");
    // The picture was deleted by its plain path, and the typed check, which supplies the path
    // itself, must see that too.
    EXPECT_FALSE(FilePictureExists(*card, ""));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
