// The one door to PC/SC. Every SCard* call of the Terminal library goes through the table that Pcsc() returns:
// in production it holds pcsc-lite's functions, and tests install a scripted table with ScopedPcscApi.
#pragma once

#include <winscard.h>

namespace Orv::Middleware::Platform {

struct PcscApi {
    LONG (*EstablishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
    LONG (*ReleaseContext)(SCARDCONTEXT context);
    LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength);
    LONG (*FreeMemory)(SCARDCONTEXT context, LPCVOID memory);
    LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG (*Connect)(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                    LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG (*Reconnect)(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                      LPDWORD activeProtocol);
    LONG (*Status)(SCARDHANDLE card, LPSTR readerName, LPDWORD readerNameLength, LPDWORD state, LPDWORD protocol,
                   LPBYTE atr, LPDWORD atrLength);
    LONG (*BeginTransaction)(SCARDHANDLE card);
    LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG (*Transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE sendBuffer, DWORD sendLength,
                     SCARD_IO_REQUEST* receivePci, LPBYTE receiveBuffer, LPDWORD receiveLength);
    LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
    const SCARD_IO_REQUEST* T0Pci;
    const SCARD_IO_REQUEST* T1Pci;
};

// pcsc-lite's own functions.
const PcscApi& PcscLiteApi();

// The table in use: pcsc-lite's unless a ScopedPcscApi is alive.
const PcscApi& Pcsc();

// Puts a table in place for its lifetime and restores the previous one afterwards. The table must outlive the
// object. Meant for tests, which install it before the code under test runs and remove it after.
class ScopedPcscApi {
public:
    explicit ScopedPcscApi(const PcscApi& api);
    ~ScopedPcscApi();
    ScopedPcscApi(const ScopedPcscApi&) = delete;
    ScopedPcscApi& operator=(const ScopedPcscApi&) = delete;

private:
    const PcscApi* previous_;
};

}  // namespace Orv::Middleware::Platform
