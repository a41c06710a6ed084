// The PKCS#11 types and constants of the module: p11-kit's header with the native Linux ABI (CK_ULONG is
// unsigned long, natural alignment). The function list keeps the 68-function layout of the 2.x standard.
#pragma once

#include <p11-kit/pkcs11.h>
