// The module as a program loads it (dlopen, the real pcsc-lite client) against a pcscd that answers the
// context but holds the readers' state: initialisation either succeeds or leaves nothing behind, and a
// process that unloads the module, or ends without finalising it, while a reader listing is still waited for
// goes on unharmed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pkcs11/Pkcs11.h"
#include "pkcs11/tests/HeldListingPcscd.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

using Testing::HeldListingPcscd;
using Listings = HeldListingPcscd::Listings;
using Counts = HeldListingPcscd::Counts;
using namespace std::chrono_literals;

// pcsc-lite finds its daemon once per process: one stand-in serves every test of the process.
HeldListingPcscd& Pcscd() {
    static HeldListingPcscd pcscd;
    return pcscd;
}

class LoadedModule {
public:
    LoadedModule() : handle_(dlopen(ORV_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&functions_) != CKR_OK)
            throw std::runtime_error("no function list");
    }
    ~LoadedModule() { dlclose(handle_); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    CK_FUNCTION_LIST* operator->() const { return functions_; }

private:
    void* handle_;
    CK_FUNCTION_LIST* functions_ = nullptr;
};

// Whether the module is mapped in the process although the test let go of it.
bool ModuleStaysLoaded() {
    void* handle = dlopen(ORV_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::string SlotDescription(const LoadedModule& module, CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    if (module->C_GetSlotInfo(slot, &info) != CKR_OK) return "(no slot info)";
    std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof(info.slotDescription));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

class HeldListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pcscd().SetReaders({});
        Pcscd().SetListings(Listings::Answer);
    }
    void TearDown() override {
        Pcscd().SetListings(Listings::Answer);
        Pcscd().AnswerHeld();
        // Every context the module made is given back, by the module or by its listing once answered.
        EXPECT_TRUE(Pcscd().WaitUntil([](const Counts& c) { return c.open == 0; }, 10s))
            << Pcscd().Now().open << " connections left open";
    }
};

TEST_F(HeldListingTest, AnInitializationWhoseListingIsHeldSucceedsAndFindsTheReadersLater) {
    Pcscd().SetReaders({"Held Reader 0"});
    Pcscd().SetListings(Listings::Hold);
    LoadedModule module;
    EXPECT_EQ(module->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    // pcscd answers: the reader comes as readers plugged in later do, with a slot event.
    Pcscd().SetListings(Listings::Answer);
    Pcscd().AnswerHeld();
    CK_ULONG count = 0;
    EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(SlotDescription(module, 1), "Held Reader 0");
    CK_SLOT_ID changed = 0;
    EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
}

TEST_F(HeldListingTest, AFailedInitializationLeavesTheModuleUninitialised) {
    // The context's own listing is answered (no readers); the one that follows fails.
    Pcscd().SetListings(Listings::Answer, {Listings::Answer, Listings::Close});
    LoadedModule module;
    EXPECT_EQ(module->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
    CK_ULONG count = 0;
    EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_INFO info{};
    EXPECT_EQ(module->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // The caller tries again once pcscd answers, and gets a working module.
    EXPECT_EQ(module->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
}

int Rounds() {
    const char* rounds = std::getenv("ORV_HELD_LISTING_ROUNDS");
    return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 4;
}

TEST_F(HeldListingTest, UnloadingTheModuleWhileAListingIsHeldNeverCrashes) {
    const int rounds = Rounds();
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pcscd().SetListings(Listings::Hold);
        {
            LoadedModule module;
            ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
            // Every other round pcscd answers while the module finalises; otherwise only after the program
            // unloaded the module, and the listings of several rounds wait at once.
            if (round % 2 == 0) Pcscd().AnswerHeld();
            ASSERT_EQ(module->C_Finalize(nullptr), CKR_OK);
        }
        if (round % 2 == 1) {
            EXPECT_TRUE(ModuleStaysLoaded()) << "a listing waits, and its thread with it";
        }
    }
    Pcscd().SetListings(Listings::Answer);
    Pcscd().AnswerHeld();
    // Each listing ends and gives back the context it was left: nothing returns into unloaded code.
    EXPECT_TRUE(Pcscd().WaitUntil([](const Counts& c) { return c.open == 0; }, 10s))
        << Pcscd().Now().open << " connections left open";

    // The next use of the module joins the ended threads, and the module can go for good.
    {
        LoadedModule module;
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(module->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_FALSE(ModuleStaysLoaded());
}

// A program that initialises, finalises and initialises the module again while pcscd holds every reader
// listing, lists the slots and returns from main without C_Finalize, as many do: the module's state, made
// before any context, ends after the process's other statics, and releasing its context then hands the
// listing still held on. The program ends cleanly (under the sanitizers, which fail it on a use of anything
// already ended).
TEST_F(HeldListingTest, AProgramEndingWithoutFinalizeWhileAListingIsHeldExitsCleanly) {
    Pcscd().SetListings(Listings::Hold);
    const Counts before = Pcscd().Now();
    const int status = std::system("'" ORV_EXIT_WITHOUT_FINALIZE_HOST "' '" ORV_PKCS11_MODULE_PATH "'");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Both initialisations made a context (each waits for its listing until it gives up).
    EXPECT_GE(Pcscd().Now().contexts - before.contexts, 2);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
