// Another PKCS#11 library's entry points, as a program linked to such a library has them in its global scope.
// Each answers a marker that no real call answers.
#include "pkcs11/Pkcs11.h"

extern "C" {

constexpr CK_RV ForeignMarker = CKR_VENDOR_DEFINED | 0x42;

CK_RV C_Initialize(CK_VOID_PTR) { return ForeignMarker; }
CK_RV C_GetInfo(CK_INFO_PTR) { return ForeignMarker; }
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR) { return ForeignMarker; }
CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return ForeignMarker; }
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return ForeignMarker; }
}
