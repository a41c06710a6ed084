// The module frame: the function list, initialisation, library information, the unsupported entry points, the
// return-value names and how the frame answers exceptions and re-runs a call after a reset connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/CkrNames.h"
#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

using Terminal::TerminalError;
using Terminal::TerminalException;

// Collects the text of each line the module logs while the object lives and drops the level. The
// observer holds a pointer to this object, so the destructor must put the earlier observer back
// before the object goes. Create it after C_Initialize when that call's own lines are not wanted.
class LogLines {
public:
    LogLines() {
        previous_ = SetModuleLogObserver([this](int, const std::string& text) { lines.push_back(text); });
    }
    ~LogLines() { SetModuleLogObserver(previous_); }
    std::vector<std::string> lines;

private:
    ModuleLogObserver previous_;
};

// The clean-up sits in the destructor because its body runs before the members are destroyed: the
// module lets go of its contexts while the fake PC/SC still exists. The result is ignored, since
// several tests end with the module uninitialised.
class ModuleFrameTest : public ::testing::Test {
protected:
    ~ModuleFrameTest() override { C_Finalize(nullptr); }
    Platform::Testing::FakePcsc pcsc;
};

TEST_F(ModuleFrameTest, FunctionListHasVersion211AndTheExportedFunctionsInOrder) {
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    // The function list carries 2.11, while C_GetInfo reports 2.20 as its cryptokiVersion (checked
    // further down). The two are separate values and a change to one must leave the other alone.
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 11);
    EXPECT_EQ(list->C_Initialize, &C_Initialize);
    EXPECT_EQ(list->C_GetFunctionList, &C_GetFunctionList);
    EXPECT_EQ(list->C_Sign, &C_Sign);
    EXPECT_EQ(list->C_DigestKey, &C_DigestKey);
    EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
    // 68 pointers after the version, none empty.
    const auto* first = reinterpret_cast<void* const*>(&list->C_Initialize);
    // The members from C_Initialize to C_WaitForSlotEvent are read as one array of equally sized
    // pointers. Both ends count, hence the + 1 in the check below.
    const auto* last = reinterpret_cast<void* const*>(&list->C_WaitForSlotEvent);
    EXPECT_EQ(last - first + 1, 68);
    for (const auto* p = first; p <= last; ++p) EXPECT_NE(*p, nullptr);
}

TEST_F(ModuleFrameTest, InitializeChecksItsArguments) {
    auto createMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    auto mutexOp = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    struct Case {
        const char* what;
        bool allCallbacks;
        bool someCallbacks;
        CK_FLAGS flags;
        bool reserved;
        CK_RV expected;
    };
    // The reserved pointer is refused even with a valid locking flag. A full set of four callbacks
    // needs CKF_OS_LOCKING_OK beside it, because the module does not lock through the caller's
    // mutexes alone; a partial set is accepted as if there were none.
    const Case cases[] = {
        {"reserved set", false, false, CKF_OS_LOCKING_OK, true, CKR_ARGUMENTS_BAD},
        {"callbacks without OS locking", true, false, 0, false, CKR_CANT_LOCK},
        {"callbacks with OS locking", true, false, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"only some callbacks", false, true, 0, false, CKR_OK},
        {"no callbacks", false, false, 0, false, CKR_OK},
    };
    int reservedByte = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_C_INITIALIZE_ARGS args{};
        // A partial set is CreateMutex alone; the full set adds the other three below.
        if (c.allCallbacks || c.someCallbacks) args.CreateMutex = createMutex;
        if (c.allCallbacks) {
            args.DestroyMutex = mutexOp;
            args.LockMutex = mutexOp;
            args.UnlockMutex = mutexOp;
        }
        args.flags = c.flags;
        args.pReserved = c.reserved ? &reservedByte : nullptr;
        EXPECT_EQ(C_Initialize(&args), c.expected);
        // Ends the round even where C_Initialize was refused. Without it the case after a
        // successful one would get CKR_CRYPTOKI_ALREADY_INITIALIZED instead of its own result.
        C_Finalize(nullptr);
    }
}

TEST_F(ModuleFrameTest, InitializeTwiceAndFinalizeCycle) {
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved = 0;
    // A finalise refused for its reserved argument must change nothing, which the slot list below
    // proves by still answering.
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK) << "still initialised";
    // The fake has no reader here, and the module still lists five slots when asked for those
    // without a token too.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID ids[5] = {};
    // The count is read as the capacity of the array before it is written as the number of slots,
    // so it is set again after the failed call above.
    count = 5;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + 5), (std::vector<CK_SLOT_ID>{1, 2, 3, 4, 5}));
}

TEST_F(ModuleFrameTest, GetInfoFillsBlankPaddedFields) {
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    // A pattern that is neither blank nor zero shows up any byte the module leaves unwritten,
    // above all in the padding of the text fields.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 7);
    EXPECT_EQ(info.flags, 0u);
    // The fields have no terminating zero, so the strings are built with their full length: 3
    // characters and 29 blanks here, 25 and 7 below, 32 each time.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "ORV" + std::string(29, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "ORV eID Middleware PKCS11" + std::string(7, ' '));
}

TEST_F(ModuleFrameTest, UnsupportedEntryPointsAnswerTheSameBeforeAndAfterInitialisation) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before C_Initialize" : "after C_Initialize");
        // Slot 99 and the session handles 0 are invalid on purpose: the refusal must come before
        // any look at the arguments or at the module's state.
        EXPECT_EQ(C_InitToken(99, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_CreateObject(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        if (round == 0) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        }
    }
}

TEST_F(ModuleFrameTest, EntryPointsWithoutInitialisationTest) {
    // The entry points differ in what they check first. These three look up the session and report
    // its handle, C_OpenSession and C_Decrypt report the missing initialisation, and the attribute
    // calls refuse a null template before either. Callers see these codes, so a shared check
    // placed in front of all of them would break the test.
    EXPECT_EQ(C_Sign(1, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestInit(1, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_FindObjectsFinal(1), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE session;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Decrypt(1, nullptr, 0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetAttributeValue(1, 1, nullptr, 0), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE attribute{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(1, 1, &attribute, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SetAttributeValue(1, 1, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleFrameTest, FunctionStatusLogsNoExitLineForAnOpenSessionOnly) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Made after C_Initialize, so the list below holds the lines of this one call.
    LogLines log;
    EXPECT_EQ(C_GetFunctionStatus(12345), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"ENTER C_GetFunctionStatus",
                                        "EXIT C_GetFunctionStatus with CKR_SESSION_HANDLE_INVALID"}));
}

TEST_F(ModuleFrameTest, FrameRerunsAfterResetConnectionAtMostThreeTimes) {
    LogLines log;
    int runs = 0;
    const CK_RV rv = RunFrame("C_Test", InitTest::None, [&]() -> CK_RV {
        // Runs 1 and 2 throw and run 3 returns. Each run logs its own ENTER line, but a run that
        // is repeated logs no EXIT line, which gives three ENTER lines and one EXIT.
        if (++runs < 3)
            throw TerminalException(TerminalError::ConnectionReset, "Card connection has been reset.");
        return CKR_OK;
    });
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ENTER C_Test", "ENTER C_Test", "ENTER C_Test",
                                                   "EXIT C_Test with CKR_OK"}));

    log.lines.clear();
    // Now every run throws. The frame gives up after the third, so the log has 3 ENTER lines and 1
    // EXIT line, and the text comes from the last exception, not the first.
    runs = 0;
    EXPECT_EQ(RunFrame("C_Test", InitTest::None,
                       [&]() -> CK_RV {
                           ++runs;
                           throw TerminalException(TerminalError::ConnectionReset,
                                                   "reset " + std::to_string(runs));
                       }),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(runs, 3);
    ASSERT_EQ(log.lines.size(), 4u);
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(log.lines.back().rfind("EXIT C_Test with CKR_FUNCTION_FAILED. Terminal exception: ", 0), 0u);
    EXPECT_NE(log.lines.back().find("reset 3"), std::string::npos);
}

TEST_F(ModuleFrameTest, FrameMapsExceptions) {
    struct Case {
        const char* what;
        void (*raise)();
        CK_RV expected;
        const char* exitLine;
    };
    // Of the terminal errors tried in these tests, a reset connection is repeated and a removed
    // card is not. The last exit line is worded without "with", unlike the others, and the
    // comparison depends on that.
    const Case cases[] = {
        {"card removed: no re-run",
         [] { throw TerminalException(TerminalError::CardHasBeenRemoved, "Card has been removed."); },
         CKR_FUNCTION_FAILED, "EXIT C_Test with CKR_FUNCTION_FAILED. Terminal exception: "},
        {"standard exception", [] { throw std::bad_alloc(); }, CKR_GENERAL_ERROR,
         "EXIT C_Test with CKR_GENERAL_ERROR. Exception: "},
        {"anything else", [] { throw 42; }, CKR_GENERAL_ERROR,
         "EXIT C_Test CKR_GENERAL_ERROR. Unhandled exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        int runs = 0;
        EXPECT_EQ(RunFrame("C_Test", InitTest::None,
                           [&]() -> CK_RV {
                               ++runs;
                               c.raise();
                               return CKR_OK;
                           }),
                  c.expected);
        EXPECT_EQ(runs, 1);
        // One ENTER and one EXIT line: the exception ended the call at its first run.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1].rfind(c.exitLine, 0), 0u) << log.lines[1];
    }
}

TEST(CkrNamesTest, HoldsExactlyTheStandardValues) {
    EXPECT_EQ(CkrNames().size(), 88u);
    EXPECT_EQ(CkrName(CKR_BUFFER_TOO_SMALL), "CKR_BUFFER_TOO_SMALL");
    EXPECT_EQ(CkrName(CKR_NEXT_OTP), "CKR_NEXT_OTP");
    EXPECT_EQ(CkrName(CKR_VENDOR_DEFINED), "CKR_VENDOR_DEFINED");
    // An unknown value gives an empty name rather than an error. The size is checked again
    // afterwards because a lookup that inserts, as operator[] of a map does, would grow the shared
    // table.
    EXPECT_EQ(CkrName(0x1234), "");
    EXPECT_EQ(CkrNames().size(), 88u) << "a lookup never adds";
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
