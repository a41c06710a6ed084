// The one door to PC/SC. Every SCard* call of the Terminal library goes through the table that Pcsc()
// returns: in production it holds pcsc-lite's functions, and tests install a scripted table with
// ScopedPcscApi.
#pragma once

#include <winscard.h>

namespace Orv::Middleware::Platform {

// pcsc-lite's signatures, one per function of the table.
using EstablishContextFunction = LONG(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                                      LPSCARDCONTEXT context);
using ReleaseContextFunction = LONG(SCARDCONTEXT context);
using ListReadersFunction = LONG(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength);
using FreeMemoryFunction = LONG(SCARDCONTEXT context, LPCVOID memory);
using GetStatusChangeFunction = LONG(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                                     DWORD count);
using ConnectFunction = LONG(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                             LPSCARDHANDLE card, LPDWORD activeProtocol);
using ReconnectFunction = LONG(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                               DWORD initialization, LPDWORD activeProtocol);
using StatusFunction = LONG(SCARDHANDLE card, LPSTR readerName, LPDWORD readerNameLength, LPDWORD state,
                            LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);
using BeginTransactionFunction = LONG(SCARDHANDLE card);
using EndTransactionFunction = LONG(SCARDHANDLE card, DWORD disposition);
using TransmitFunction = LONG(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE sendBuffer,
                              DWORD sendLength, SCARD_IO_REQUEST* receivePci, LPBYTE receiveBuffer,
                              LPDWORD receiveLength);
using DisconnectFunction = LONG(SCARDHANDLE card, DWORD disposition);

struct PcscApi {
    EstablishContextFunction* EstablishContext;
    ReleaseContextFunction* ReleaseContext;
    ListReadersFunction* ListReaders;
    FreeMemoryFunction* FreeMemory;
    GetStatusChangeFunction* GetStatusChange;
    ConnectFunction* Connect;
    ReconnectFunction* Reconnect;
    StatusFunction* Status;
    BeginTransactionFunction* BeginTransaction;
    EndTransactionFunction* EndTransaction;
    TransmitFunction* Transmit;
    DisconnectFunction* Disconnect;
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
