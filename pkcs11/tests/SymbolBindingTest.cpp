// The module's function list points at the module's own functions, also in a process whose global scope
// already holds other C_* symbols (here: a program linked to another PKCS#11 library).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "pkcs11/Pkcs11.h"

namespace {

constexpr CK_RV ForeignMarker = CKR_VENDOR_DEFINED | 0x42;

TEST(SymbolBindingTest, FunctionListPointsAtTheModulesOwnFunctions) {
    ASSERT_EQ(C_GetInfo(nullptr), ForeignMarker) << "the foreign library is in the global scope";
    void* module = dlopen(ORV_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(list->C_Initialize), dlsym(module, "C_Initialize"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_GetFunctionList), dlsym(module, "C_GetFunctionList"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_Sign), dlsym(module, "C_Sign"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_Login), dlsym(module, "C_Login"));
    CK_INFO info{};
    EXPECT_EQ(list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(list->C_Sign(0, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    dlclose(module);
}

}  // namespace
