// CardAcquireContext and the call frame without a card: the record checks, the filled slots, the refusing
// entry points, the flag checks and the error kinds. Also the built library: one export, loaded as the
// provider loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cardmodule/CallFrame.h"
#include "cardmodule/tests/ProviderHarness.h"

namespace Orv::Middleware::Mindel::Testing {
namespace {

// Version-6 members, filled only from version 6 on, and the version-7 members, never filled.
constexpr std::size_t kFirstSlot = offsetof(CARD_DATA, pfnCardDeleteContext);
// Exclusive end of the range that FilledSlots scans. Slots from this member on are not counted, so
// a test that cares about one has to compare it by name.
constexpr std::size_t kFirstVersion7Member = offsetof(CARD_DATA, pfnCspUnpadData);

// Counts the non-null slots by walking the raw record one pointer width at a time. This holds only
// while every member between the two offsets is pointer-sized and unpadded; a narrower member
// there would make the walk read parts of two members as one slot.
std::size_t FilledSlots(const CARD_DATA& data) {
    std::size_t filled = 0;
    for (std::size_t offset = kFirstSlot; offset < kFirstVersion7Member; offset += sizeof(void*)) {
        void* slot = nullptr;
        // Copying the bytes avoids naming the function type of each slot and reading it through a
        // mismatched pointer type.
        std::memcpy(&slot, reinterpret_cast<const char*>(&data) + offset, sizeof(slot));
        if (slot != nullptr) ++filled;
    }
    return filled;
}

class MindelFrameTest : public ::testing::Test {
protected:
    // Handles that name no connection: CardAcquireContext must not use them.
    CARD_DATA Record(DWORD version) {
        // The handles are fake but non-zero, because a zero handle is itself refused with
        // kInvalidParameter. The record points into the fixture's atr, so it is valid only as long
        // as the fixture.
        CARD_DATA record = MakeCardData(1, 2, atr);
        record.dwVersion = version;
        return record;
    }
    Bytes atr{0x3B, 0xFF, 0x13, 0x00};
};

TEST_F(MindelFrameTest, AcquireContextChecksTheRecordAndFillsTheSlots) {
    CARD_DATA data = Record(6);
    // Version 6 is below what the module accepts. The refusal must come before any slot is
    // written, which the zero count on the next line confirms.
    EXPECT_EQ(CardAcquireContext(&data, 0), kRevisionMismatch);
    EXPECT_EQ(FilledSlots(data), 0u);

    // A newer provider is negotiated down: a record that asks for 8 comes back as 7, and one that
    // asks for 7 keeps it.
    for (const DWORD version : {DWORD{7}, DWORD{8}}) {
        data = Record(version);
        // The record's own address is just a recognisable non-null marker; it is compared
        // afterwards and never called.
        data.pfnCardCreateContainerEx = &data;  // the provider's value stays
        EXPECT_EQ(CardAcquireContext(&data, 2), kSuccess) << version;
        EXPECT_EQ(data.dwVersion, 7u);
        EXPECT_EQ(FilledSlots(data), 31u) << "the three Diffie-Hellman members stay empty";
        EXPECT_EQ(data.pfnCardConstructDHAgreement, nullptr);
        EXPECT_EQ(data.pfnCardCreateContainerEx, &data);
    }

    data = Record(7);
    // The record is otherwise valid, so the flag alone causes this refusal.
    EXPECT_EQ(CardAcquireContext(&data, kSecureKeyInjectionNoCardMode), kUnsupportedFeature);
    EXPECT_EQ(CardAcquireContext(nullptr, 0), kInvalidParameter);
    const struct {
        const char* what;
        // Lambdas without captures convert to plain function pointers, which keeps the table a
        // simple aggregate.
        void (*change)(CARD_DATA&);
    } missing[] = {
        {"ATR", [](CARD_DATA& d) { d.pbAtr = nullptr; }},
        {"card name", [](CARD_DATA& d) { d.pwszCardName = nullptr; }},
        {"card handle", [](CARD_DATA& d) { d.hScard = 0; }},
        {"context handle", [](CARD_DATA& d) { d.hSCardCtx = 0; }},
    };
    // Each pass starts from a fresh valid record and breaks one field, so a failure points to
    // exactly the check named in the message.
    for (const auto& m : missing) {
        data = Record(7);
        m.change(data);
        EXPECT_EQ(CardAcquireContext(&data, 0), kInvalidParameter) << m.what;
    }
}

TEST_F(MindelFrameTest, CardlessEntryPointsAndRefusals) {
    CARD_DATA data = Record(7);
    ASSERT_EQ(CardAcquireContext(&data, 0), kSuccess);
    // The calls below go through the same record, so deleting the context has to leave the slots
    // filled and these entry points usable.
    EXPECT_EQ(data.pfnCardDeleteContext(&data), kSuccess);
    // Each seed differs from the value expected later (99 becomes 1, 0 becomes 1, 1 becomes 0), so
    // a field the module forgot to write would show up.
    CARD_CAPABILITIES capabilities{99, 0, 1};
    ASSERT_EQ(data.pfnCardQueryCapabilities(&data, &capabilities), kSuccess);
    EXPECT_EQ(capabilities.dwVersion, 1u);
    EXPECT_EQ(capabilities.fCertificateCompression, 1);
    EXPECT_EQ(capabilities.fKeyGen, 0);
    CARD_FREE_SPACE_INFO space{};
    // Non-zero flags are refused here, in line with the QueryFreeSpace case of ValidateFlags
    // below.
    EXPECT_EQ(data.pfnCardQueryFreeSpace(&data, 1, &space), kInvalidParameter);
    ASSERT_EQ(data.pfnCardQueryFreeSpace(&data, 0, &space), kSuccess);
    EXPECT_EQ(space.dwMaxKeyContainers, 0xFFFFu);

    // The refusals look at none of their arguments.
    EXPECT_EQ(data.pfnCardCreateContainer(nullptr, 0, 0, 0, 0, nullptr), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardDeleteContainer(nullptr, 0, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardGetChallenge(nullptr, nullptr, nullptr), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardAuthenticateChallenge(nullptr, nullptr, 0, nullptr), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardUnblockPin(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardCreateDirectory(nullptr, nullptr, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardDeleteDirectory(nullptr, nullptr), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardCreateFile(nullptr, nullptr, nullptr, 0, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardDeleteFile(nullptr, nullptr, nullptr, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardGetFileInfo(nullptr, nullptr, nullptr, nullptr), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardGetChallengeEx(nullptr, 0, nullptr, nullptr, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardSetContainerProperty(nullptr, 0, nullptr, nullptr, 0, 0), kUnsupportedFeature);
    EXPECT_EQ(data.pfnCardSetProperty(nullptr, nullptr, nullptr, 0, 0), kUnsupportedFeature);
    // The block count is static and shared by the whole process, so a block left over from an
    // earlier test in the same run would fail here too.
    EXPECT_EQ(TrackingAllocator::Live(), 0u);
}

TEST(MindelErrorKinds, CodesOfTheKindsAndFlagChecks) {
    const struct {
        int kind;
        // Only kind 13 hands this value back, 5 in and 5 out. Kinds 3, 5 and 14 also get a
        // non-zero value but must still yield their fixed code.
        DWORD value;
        DWORD expected;
    } cases[] = {
        {0, 0, kFileNotFound},         {1, 0, kDirNotFound},       {2, 0, kUnexpected},
        {3, 9, kNoKeyContainer},       {4, 0, kInvalidParameter},  {5, 3, kRevisionMismatch},
        {9, 0, kInvalidParameter},     {11, 0, kInvalidParameter}, {13, 5, 5},
        {14, 12, kInsufficientBuffer}, {15, 0, kWrongChv},         {16, 0, kChvBlocked},
        {17, 0, kUnexpected},
    };
    for (const auto& c : cases) EXPECT_EQ(ReportError("CardReadFile", c.kind, c.value), c.expected) << c.kind;

    EXPECT_TRUE(ValidateFlags(1, FlagCheckKind::AcquireContext));
    EXPECT_TRUE(ValidateFlags(0, FlagCheckKind::ReadFile));
    EXPECT_FALSE(ValidateFlags(1, FlagCheckKind::QueryFreeSpace));
    EXPECT_FALSE(ValidateFlags(1, FlagCheckKind::ChangeAuthenticator));
    EXPECT_TRUE(ValidateFlags(2, FlagCheckKind::ChangeAuthenticator));
    // 7 contains bit 1 and passes although 1 alone is refused, so the check cannot be a plain ban
    // on that bit.
    EXPECT_TRUE(ValidateFlags(7, FlagCheckKind::ChangeAuthenticator));
    // A kind cast from a bare number is refused even with no flags set.
    EXPECT_FALSE(ValidateFlags(0, static_cast<FlagCheckKind>(9)));
}

TEST(MindelLibrary, ExportsOnlyCardAcquireContext) {
    // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here and
    // not in a later call.
    void* library = dlopen(MINDEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(library, "CardAcquireContext"));
    ASSERT_NE(acquire, nullptr);
    // The mangled name encodes the parameter types. If that function's signature changes, this
    // string must change with it, or the lookup returns null without proving anything about
    // visibility.
    for (const char* hidden :
         {"CardReadFile", "CardSignData", "_ZN3Orv10Middleware6Mindel9RunFrameEPKcRKSt8functionIFjvEE"})
        EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;

    Bytes atr{0x3B};
    CARD_DATA data = MakeCardData(1, 2, atr);
    ASSERT_EQ(acquire(&data, 0), kSuccess);
    CARD_CAPABILITIES capabilities{};
    EXPECT_EQ(data.pfnCardQueryCapabilities(&data, &capabilities), kSuccess);
    EXPECT_EQ(capabilities.fCertificateCompression, 1);
    // The slots in the record point into the library, so none may be called after this.
    dlclose(library);
}

}  // namespace
}  // namespace Orv::Middleware::Mindel::Testing
