// A program that uses the module as many do: it loads it, initialises, finalises and initialises it again,
// lists the slots and returns from main without C_Finalize, so the module's state ends among the process's
// statics. Its exit status is 0 when the initialisations and the finalisation succeeded and the exit itself
// went cleanly (a sanitizer's report at exit makes it fail).
//
//   ExitWithoutFinalizeHost MODULE
#include <dlfcn.h>

#include <cstdio>

#include "pkcs11/Pkcs11.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    // Never closed, as by a program that leaves its libraries to the end of the process.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK) return 2;
    const auto check = [](const char* call, CK_RV rv) {
        if (rv != CKR_OK) std::fprintf(stderr, "%s: 0x%lx\n", call, static_cast<unsigned long>(rv));
        return rv == CKR_OK;
    };
    if (!check("C_Initialize", f->C_Initialize(nullptr))) return 1;
    if (!check("C_Finalize", f->C_Finalize(nullptr))) return 1;
    if (!check("C_Initialize again", f->C_Initialize(nullptr))) return 1;
    // Answered as pcscd lets it (a listing it holds fails the call after a while): either way the program
    // goes on to its end.
    CK_ULONG count = 0;
    const CK_RV listed = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    std::printf("C_GetSlotList: 0x%lx; leaving without C_Finalize\n", static_cast<unsigned long>(listed));
    return 0;
}
