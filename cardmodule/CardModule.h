// The card-module interface as the smart-card base provider and this module see it: the CARD_DATA table of
// interface version 7, the records the entry points fill, and the status codes they answer. Written for Linux
// with fixed-width types; the PC/SC handles are pcsc-lite's, because the provider's connection is a pcsc-lite
// one.
#pragma once

#include <winscard.h>

#include <cstddef>
#include <cstdint>

namespace Orv::Middleware::Mindel {

using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using ALG_ID = std::uint32_t;
using PIN_ID = DWORD;
using PIN_SET = DWORD;

// Status codes. The names differ from the PC/SC macros because pcsc-lite gives some of them other values.
inline constexpr DWORD kSuccess = 0;
// These codes are 32-bit unsigned values with the top bit set, so compare them with == or != and
// not with a "less than zero" test.
inline constexpr DWORD kInvalidParameter = 0x80100004;    // SCARD_E_INVALID_PARAMETER
// RunFrame's answer to std::bad_alloc, which ProviderAlloc throws when the provider has no memory
// to give.
inline constexpr DWORD kNoMemory = 0x80100006;            // SCARD_E_NO_MEMORY
inline constexpr DWORD kNotReady = 0x80100010;            // SCARD_E_NOT_READY
// The general fallback: RunFrame returns it for other exceptions and ReportError for kinds it does
// not know.
inline constexpr DWORD kUnexpected = 0x8010001F;          // SCARD_E_UNEXPECTED
inline constexpr DWORD kUnsupportedFeature = 0x80100022;  // SCARD_E_UNSUPPORTED_FEATURE
inline constexpr DWORD kDirNotFound = 0x80100023;         // SCARD_E_DIR_NOT_FOUND
inline constexpr DWORD kFileNotFound = 0x80100024;        // SCARD_E_FILE_NOT_FOUND
// ReportError gives this for a bad container index, rather than kInvalidParameter.
inline constexpr DWORD kNoKeyContainer = 0x80100030;      // SCARD_E_NO_KEY_CONTAINER
// Stands for a refused PIN that may be tried again; kChvBlocked below says that no further try
// will help.
inline constexpr DWORD kWrongChv = 0x8010006B;            // SCARD_W_WRONG_CHV
inline constexpr DWORD kChvBlocked = 0x8010006C;          // SCARD_W_CHV_BLOCKED
inline constexpr DWORD kRemovedCard = 0x80100069;         // SCARD_W_REMOVED_CARD
// This and the next code are Win32 system errors in decimal, outside the 0x801xxxxx range, so a
// test on that range does not catch them.
inline constexpr DWORD kInsufficientBuffer = 122;         // ERROR_INSUFFICIENT_BUFFER
inline constexpr DWORD kRevisionMismatch = 1306;          // ERROR_REVISION_MISMATCH

// Goes with the layout of CARD_DATA below; the two have to change together.
inline constexpr DWORD kCardDataCurrentVersion = 7;
inline constexpr DWORD kSecureKeyInjectionNoCardMode = 0x1;  // CARD_SECURE_KEY_INJECTION_NO_CARD_MODE

// Flags and constants of the entry points.
inline constexpr DWORD kAuthenticatePinChallengeResponse = 1;  // CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE
// Compared as a whole value in ValidateFlags, not as a bit.
inline constexpr DWORD kAuthenticatePinPin = 2;                // CARD_AUTHENTICATE_PIN_PIN
// Shares the values 1 and 2 with the two authenticate constants above, so a number alone does not
// tell which set is meant; that depends on the parameter it arrives in.
inline constexpr DWORD kPinChangeFlagUnblock = 1;              // PIN_CHANGE_FLAG_UNBLOCK
inline constexpr DWORD kPinChangeFlagChangePin = 2;            // PIN_CHANGE_FLAG_CHANGEPIN
// This flag and the next are single high bits, so they can be combined with each other and with
// small values: 0x10000000 | 0x20000000 is 0x30000000.
inline constexpr DWORD kAuthenticateGenerateSessionPin = 0x10000000;
inline constexpr DWORD kAuthenticateSessionPin = 0x20000000;
inline constexpr DWORD kPinSilentContext = 0x40;
inline constexpr DWORD kCryptNoHashOid = 0x00000001;
// Has the same value as kAuthenticateSessionPin; the two belong to different calls and must not be
// tested on the same flags word.
inline constexpr DWORD kCardBufferSizeOnly = 0x20000000;
// Set in dwSigningFlags when pPaddingInfo describes the padding and hash, in place of aiHashAlg.
inline constexpr DWORD kCardPaddingInfoPresent = 0x40000000;
// PKCS#1 and PSS are separate bits (2 and 8) and are meant for the dwPaddingType members below.
inline constexpr DWORD kCardPaddingPkcs1 = 2;
inline constexpr DWORD kCardPaddingPss = 8;
// The numbering runs opposite to the key-usage bits of CardDataSession.h, where signature is 1 and
// encipherment is 2. Passing one for the other compiles without complaint and picks the wrong key
// type.
inline constexpr DWORD kAtKeyExchange = 1;
inline constexpr DWORD kAtSignature = 2;
// GetKeyAlgId answers with one of these two. They name the same RSA type and differ in the class
// bits: 0x2000 for signature, 0xA000 for key exchange.
inline constexpr ALG_ID kCalgRsaSign = 0x2400;
inline constexpr ALG_ID kCalgRsaKeyx = 0xA400;
// The hash identifiers share the class bits 0x8000; the low digits select the algorithm.
inline constexpr ALG_ID kCalgMd5 = 0x8003;
inline constexpr ALG_ID kCalgSha1 = 0x8004;
// The joined MD5 and SHA-1 digest of 36 bytes, the form that SSLSHA1MD5 computes.
inline constexpr ALG_ID kCalgSsl3ShaMd5 = 0x8008;
inline constexpr ALG_ID kCalgSha256 = 0x800C;
inline constexpr ALG_ID kCalgSha384 = 0x800D;
inline constexpr ALG_ID kCalgSha512 = 0x800E;
// Bits of CONTAINER_MAP_RECORD::bFlags; a valid container that is also the default one carries
// both, 0x3.
inline constexpr BYTE kContainerMapValid = 0x1;
inline constexpr BYTE kContainerMapDefault = 0x2;
// One less than the 40 units of wszGuid, which leaves room for the terminating zero.
inline constexpr DWORD kMaxContainerNameLength = 39;

// Declared ahead because the entry-point types take a pointer to it, while the full structure
// further down is itself made of those types.
struct CARD_DATA;
using PCARD_DATA = CARD_DATA*;

struct CARD_CAPABILITIES {
    DWORD dwVersion;
    BOOL fCertificateCompression;
    BOOL fKeyGen;
};
// Three 4-byte members without padding. The provider reads these records in place, so the size
// checks in this header stop the build if a type or member changes the layout.
static_assert(sizeof(CARD_CAPABILITIES) == 12);

struct CARD_KEY_SIZES {
    DWORD dwVersion;
    // The sizes are in bits, not bytes.
    DWORD dwMinimumBitlen;
    DWORD dwDefaultBitlen;
    DWORD dwMaximumBitlen;
    DWORD dwIncrementalBitlen;
};
// Five 4-byte members, 20 bytes on 32-bit and 64-bit builds alike.
static_assert(sizeof(CARD_KEY_SIZES) == 20);

struct CARD_FREE_SPACE_INFO {
    DWORD dwVersion;
    DWORD dwBytesAvailable;
    DWORD dwKeyContainersAvailable;
    DWORD dwMaxKeyContainers;
};
// Four 4-byte members.
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16);

// 24 bytes with 32-bit pointers; on LP64 the pointers make it 40.
struct CONTAINER_INFO {
    DWORD dwVersion;
    DWORD dwReserved;
    // On LP64 four bytes of padding follow this length so that the pointer starts at offset 16;
    // the second length and pointer repeat the pattern.
    DWORD cbSigPublicKey;
    BYTE* pbSigPublicKey;
    DWORD cbKeyExPublicKey;
    BYTE* pbKeyExPublicKey;
};
// Each length counts as a full pointer width because of that padding: 8 + 16 + 16 = 40 with 8-byte
// pointers, 8 + 8 + 8 = 24 with 4-byte ones.
static_assert(sizeof(CONTAINER_INFO) == 2 * sizeof(DWORD) + 2 * sizeof(void*) + 2 * sizeof(void*));

// One record of mscp/cmapfile, a file format: packed little-endian, 86 bytes.
struct CONTAINER_MAP_RECORD {
    // 80 bytes of UTF-16 text, zero-terminated when shorter than 40 units. WCHAR must stay
    // char16_t: Linux's wchar_t is 4 bytes wide and would double the field.
    WCHAR wszGuid[40];
    BYTE bFlags;
    BYTE bReserved;
    // Key sizes are in bits, with one field for each key type of the container.
    WORD wSigKeySizeBits;
    WORD wKeyExchangeKeySizeBits;
};
// 80 + 1 + 1 + 2 + 2. GetContainerGuid steps through the file by this size, so a single byte of
// padding would shift every record after the first.
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86);
static_assert(offsetof(CONTAINER_MAP_RECORD, bFlags) == 80);
static_assert(offsetof(CONTAINER_MAP_RECORD, wSigKeySizeBits) == 82);

struct BCRYPT_PKCS1_PADDING_INFO {
    // UTF-16 text like the other WCHAR strings here, so a name to compare with it has to be a u""
    // literal, not an L"" one.
    const WCHAR* pszAlgId;
};

struct CARD_SIGNING_INFO {
    DWORD dwVersion;
    // Three bytes of padding follow, so the structure must be filled member by member and not from
    // packed bytes.
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    DWORD dwSigningFlags;
    ALG_ID aiHashAlg;
    // Input to be signed; the result goes to the separate pbSignedData and cbSignedData, so the
    // input need not be overwritten.
    BYTE* pbData;
    DWORD cbData;
    BYTE* pbSignedData;
    DWORD cbSignedData;
    // Untyped because its real type depends on dwPaddingType; for PKCS#1 it points to a
    // BCRYPT_PKCS1_PADDING_INFO. Look at the type before casting.
    void* pPaddingInfo;
    DWORD dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    // There is no second buffer as in CARD_SIGNING_INFO: pbData and cbData bring the cipher text
    // in and take the result out.
    BYTE* pbData;
    DWORD cbData;
    void* pPaddingInfo;
    DWORD dwPaddingType;
};

// Embedded by value in PIN_INFO, so its 12 bytes count towards that structure's checked size.
struct PIN_CACHE_POLICY {
    DWORD dwVersion;
    DWORD PinCachePolicyType;
    DWORD dwPinCachePolicyInfo;
};

struct PIN_INFO {
    DWORD dwVersion;
    DWORD PinType;
    DWORD PinPurpose;
    // A set of PINs, not a PIN number: bit n stands for PIN n, so PIN 1 is 0x02 and PIN 2 is 0x04,
    // as in CardDataSession::GetPinList.
    PIN_SET dwChangePermission;
    PIN_SET dwUnblockPermission;
    PIN_CACHE_POLICY PinCachePolicy;
    DWORD dwFlags;
};
// Five 4-byte members, the 12-byte cache policy and the flags: 20 + 12 + 4.
static_assert(sizeof(PIN_INFO) == 36);

// Provider callbacks.
using PFN_CSP_ALLOC = void* (*)(std::size_t size);
using PFN_CSP_REALLOC = void* (*)(void* address, std::size_t size);
using PFN_CSP_FREE = void (*)(void* address);

// Entry points.
using PFN_CARD_DELETE_CONTEXT = DWORD (*)(PCARD_DATA);
using PFN_CARD_QUERY_CAPABILITIES = DWORD (*)(PCARD_DATA, CARD_CAPABILITIES*);
using PFN_CARD_DELETE_CONTAINER = DWORD (*)(PCARD_DATA, BYTE, DWORD);
using PFN_CARD_CREATE_CONTAINER = DWORD (*)(PCARD_DATA, BYTE, DWORD, DWORD, DWORD, BYTE*);
using PFN_CARD_GET_CONTAINER_INFO = DWORD (*)(PCARD_DATA, BYTE, DWORD, CONTAINER_INFO*);
using PFN_CARD_AUTHENTICATE_PIN = DWORD (*)(PCARD_DATA, WCHAR*, BYTE*, DWORD, DWORD*);
using PFN_CARD_GET_CHALLENGE = DWORD (*)(PCARD_DATA, BYTE**, DWORD*);
using PFN_CARD_AUTHENTICATE_CHALLENGE = DWORD (*)(PCARD_DATA, BYTE*, DWORD, DWORD*);
using PFN_CARD_UNBLOCK_PIN = DWORD (*)(PCARD_DATA, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD);
using PFN_CARD_CHANGE_AUTHENTICATOR = DWORD (*)(PCARD_DATA, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD,
                                                DWORD*);
using PFN_CARD_DEAUTHENTICATE = DWORD (*)(PCARD_DATA, WCHAR*, DWORD);
using PFN_CARD_CREATE_DIRECTORY = DWORD (*)(PCARD_DATA, char*, DWORD);
using PFN_CARD_DELETE_DIRECTORY = DWORD (*)(PCARD_DATA, char*);
using PFN_CARD_CREATE_FILE = DWORD (*)(PCARD_DATA, char*, char*, DWORD, DWORD);
using PFN_CARD_READ_FILE = DWORD (*)(PCARD_DATA, char*, char*, DWORD, BYTE**, DWORD*);
using PFN_CARD_WRITE_FILE = DWORD (*)(PCARD_DATA, char*, char*, DWORD, BYTE*, DWORD);
using PFN_CARD_DELETE_FILE = DWORD (*)(PCARD_DATA, char*, char*, DWORD);
using PFN_CARD_ENUM_FILES = DWORD (*)(PCARD_DATA, char*, char**, DWORD*, DWORD);
using PFN_CARD_GET_FILE_INFO = DWORD (*)(PCARD_DATA, char*, char*, void*);
using PFN_CARD_QUERY_FREE_SPACE = DWORD (*)(PCARD_DATA, DWORD, CARD_FREE_SPACE_INFO*);
using PFN_CARD_QUERY_KEY_SIZES = DWORD (*)(PCARD_DATA, DWORD, DWORD, CARD_KEY_SIZES*);
using PFN_CARD_SIGN_DATA = DWORD (*)(PCARD_DATA, CARD_SIGNING_INFO*);
using PFN_CARD_RSA_DECRYPT = DWORD (*)(PCARD_DATA, CARD_RSA_DECRYPT_INFO*);
using PFN_CARD_GET_CHALLENGE_EX = DWORD (*)(PCARD_DATA, PIN_ID, BYTE**, DWORD*, DWORD);
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(PCARD_DATA, PIN_ID, DWORD, BYTE*, DWORD, BYTE**, DWORD*, DWORD*);
using PFN_CARD_CHANGE_AUTHENTICATOR_EX = DWORD (*)(PCARD_DATA, DWORD, PIN_ID, BYTE*, DWORD, PIN_ID, BYTE*,
                                                   DWORD, DWORD, DWORD*);
using PFN_CARD_DEAUTHENTICATE_EX = DWORD (*)(PCARD_DATA, PIN_SET, DWORD);
using PFN_CARD_GET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA, BYTE, const WCHAR*, BYTE*, DWORD, DWORD*,
                                                  DWORD);
using PFN_CARD_SET_CONTAINER_PROPERTY = DWORD (*)(PCARD_DATA, BYTE, const WCHAR*, BYTE*, DWORD, DWORD);
using PFN_CARD_GET_PROPERTY = DWORD (*)(PCARD_DATA, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD);
using PFN_CARD_SET_PROPERTY = DWORD (*)(PCARD_DATA, const WCHAR*, BYTE*, DWORD, DWORD);

// The provider's record, version 7 layout. Members this module never touches are untyped.
struct CARD_DATA {
    // Provider and module reach the members by position, so their order and widths are a binary
    // contract: inserting, removing or reordering one would shift all that follow.
    DWORD dwVersion;
    BYTE* pbAtr;
    DWORD cbAtr;
    WCHAR* pwszCardName;
    // May be null as far as ProviderAlloc is concerned; it checks before calling. Buffers handed
    // to the provider should come from there.
    PFN_CSP_ALLOC pfnCspAlloc;
    PFN_CSP_REALLOC pfnCspReAlloc;
    // The counterpart of pfnCspAlloc. CardDataSession::GetContainerGuid releases the map buffer
    // with it.
    PFN_CSP_FREE pfnCspFree;
    // Typed void* yet kept in place: a pointer of any type fills the slot, and dropping it would
    // move the members behind it.
    void* pfnCspCacheAddFile;
    void* pfnCspCacheLookupFile;
    void* pfnCspCacheDeleteFile;
    void* pvCacheContext;
    void* pfnCspPadData;
    // This context and the card handle below are pcsc-lite types and wider than DWORD on LP64, so
    // they must not be stored in one. CardDataSession wraps both in its connection object.
    SCARDCONTEXT hSCardCtx;
    SCARDHANDLE hScard;
    void* pvVendorSpecific;
    PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
    PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
    PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
    PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
    PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
    PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
    PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
    PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
    PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
    PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
    // Two unused slots that hold the position of the file functions after them.
    void* pvUnused3;
    void* pvUnused4;
    PFN_CARD_CREATE_FILE pfnCardCreateFile;
    // Called by the module itself as well: GetContainerGuid reads mscp/cmapfile through this
    // pointer, so it must be filled before a session asks for a container name.
    PFN_CARD_READ_FILE pfnCardReadFile;
    PFN_CARD_WRITE_FILE pfnCardWriteFile;
    PFN_CARD_DELETE_FILE pfnCardDeleteFile;
    PFN_CARD_ENUM_FILES pfnCardEnumFiles;
    PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
    PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
    PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
    void* pfnCardConstructDHAgreement;
    void* pfnCardDeriveKey;
    void* pfnCardDestroyDHAgreement;
    void* pfnCspGetDHAgreement;
    PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
    PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    // From here to the end the slots are untyped; they give the record its full version 7 size.
    // Giving one a real function type keeps the layout, since both kinds of pointer have the same
    // width on Linux.
    void* pfnCspUnpadData;
    void* pfnMDImportSessionKey;
    void* pfnMDEncryptData;
    void* pfnCardImportSessionKey;
    void* pfnCardGetSharedKeyHandle;
    void* pfnCardGetAlgorithmProperty;
    void* pfnCardGetKeyProperty;
    void* pfnCardSetKeyProperty;
    void* pfnCardDestroyKey;
    void* pfnCardProcessEncryptedData;
    void* pfnCardCreateContainerEx;
};

using PFN_CARD_ACQUIRE_CONTEXT = DWORD (*)(PCARD_DATA, DWORD);

}  // namespace Orv::Middleware::Mindel

// The library's only export.
extern "C" Orv::Middleware::Mindel::DWORD CardAcquireContext(Orv::Middleware::Mindel::PCARD_DATA pCardData,
                                                             Orv::Middleware::Mindel::DWORD dwFlags);
