// The module's 31 entry points, filled into the provider's CARD_DATA table by CardAcquireContext.
#pragma once

#include "cardmodule/CardModule.h"

namespace Orv::Middleware::Mindel {

// Declares the functions a smart card provider calls through its table, with the card's CARD_DATA
// first and a DWORD status as the result. The file, key and PIN functions defined with them run
// their bodies inside RunFrame, and those that reach the card open a CardDataSession for that one
// call. No session is passed from one call to the next, so a function can rely only on its
// arguments and on what the card itself remembers. Data of variable size goes back in memory from
// the provider's allocator, which the provider then owns.
DWORD CardDeleteContext(PCARD_DATA pCardData);
DWORD CardQueryCapabilities(PCARD_DATA pCardData, CARD_CAPABILITIES* pCardCapabilities);
DWORD CardDeleteContainer(PCARD_DATA, BYTE, DWORD);
DWORD CardCreateContainer(PCARD_DATA, BYTE, DWORD, DWORD, DWORD, BYTE*);
DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                           CONTAINER_INFO* pContainerInfo);
DWORD CardAuthenticatePin(PCARD_DATA pCardData, WCHAR* pwszUserId, BYTE* pbPin, DWORD cbPin,
                          DWORD* pcAttemptsRemaining);
DWORD CardGetChallenge(PCARD_DATA, BYTE**, DWORD*);
DWORD CardAuthenticateChallenge(PCARD_DATA, BYTE*, DWORD, DWORD*);
DWORD CardUnblockPin(PCARD_DATA, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD);
DWORD CardChangeAuthenticator(PCARD_DATA pCardData, WCHAR* pwszUserId, BYTE* pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, BYTE* pbNewAuthenticator,
                              DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                              DWORD* pcAttemptsRemaining);
DWORD CardDeauthenticate(PCARD_DATA pCardData, WCHAR* pwszUserId, DWORD dwFlags);
DWORD CardCreateDirectory(PCARD_DATA, char*, DWORD);
DWORD CardDeleteDirectory(PCARD_DATA, char*);
DWORD CardCreateFile(PCARD_DATA, char*, char*, DWORD, DWORD);
// Both outputs are cleared before the lookup starts, so a name that is not found leaves a null
// pointer and a zero length.
DWORD CardReadFile(PCARD_DATA pCardData, char* pszDirectoryName, char* pszFileName, DWORD dwFlags,
                   BYTE** ppbData, DWORD* pcbData);
DWORD CardWriteFile(PCARD_DATA pCardData, char* pszDirectoryName, char* pszFileName, DWORD dwFlags,
                    BYTE* pbData, DWORD cbData);
DWORD CardDeleteFile(PCARD_DATA, char*, char*, DWORD);
// The names come back as one block with embedded nulls, so the returned length, not strlen, gives
// its size.
DWORD CardEnumFiles(PCARD_DATA pCardData, char* pszDirectoryName, char** pmszFileNames, DWORD* pdwcbFileName,
                    DWORD dwFlags);
DWORD CardGetFileInfo(PCARD_DATA, char*, char*, void*);
DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, CARD_FREE_SPACE_INFO* pCardFreeSpaceInfo);
DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, CARD_KEY_SIZES* pKeySizes);
// The record is input and output: a hash name in the padding information overwrites aiHashAlg in
// the caller's own record.
DWORD CardSignData(PCARD_DATA pCardData, CARD_SIGNING_INFO* pInfo);
DWORD CardRSADecrypt(PCARD_DATA pCardData, CARD_RSA_DECRYPT_INFO* pInfo);
DWORD CardGetChallengeEx(PCARD_DATA, PIN_ID, BYTE**, DWORD*, DWORD);
DWORD CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, BYTE* pbPinData, DWORD cbPinData,
                         BYTE** ppbSessionPin, DWORD* pcbSessionPin, DWORD* pcAttemptsRemaining);
// The two PIN ids must be equal, otherwise the call is refused before a session is opened.
DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                BYTE* pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                PIN_ID dwTargetPinId, BYTE* pbTargetData, DWORD cbTargetData,
                                DWORD cRetryCount, DWORD* pcAttemptsRemaining);
DWORD CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, const WCHAR* wszProperty,
                               BYTE* pbData, DWORD cbData, DWORD* pdwDataLen, DWORD dwFlags);
DWORD CardSetContainerProperty(PCARD_DATA, BYTE, const WCHAR*, BYTE*, DWORD, DWORD);
DWORD CardGetProperty(PCARD_DATA pCardData, const WCHAR* wszProperty, BYTE* pbData, DWORD cbData,
                      DWORD* pdwDataLen, DWORD dwFlags);
DWORD CardSetProperty(PCARD_DATA, const WCHAR*, BYTE*, DWORD, DWORD);

}  // namespace Orv::Middleware::Mindel
