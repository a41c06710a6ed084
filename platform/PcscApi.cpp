// Fills the PC/SC table from pcsc-lite and keeps track of the table in use.
#include "platform/PcscApi.h"

#include <atomic>

namespace Orv::Middleware::Platform {
namespace {

const PcscApi pcscLite{
    &SCardEstablishContext, &SCardReleaseContext, &SCardListReaders, &SCardFreeMemory,
    &SCardGetStatusChange,  &SCardConnect,        &SCardReconnect,   &SCardStatus,
    &SCardBeginTransaction, &SCardEndTransaction, &SCardTransmit,    &SCardDisconnect,
    &g_rgSCardT0Pci,        &g_rgSCardT1Pci,
};

std::atomic<const PcscApi*> current{&pcscLite};

}  // namespace

const PcscApi& PcscLiteApi() { return pcscLite; }

const PcscApi& Pcsc() { return *current.load(std::memory_order_acquire); }

ScopedPcscApi::ScopedPcscApi(const PcscApi& api)
    : previous_(current.exchange(&api, std::memory_order_acq_rel)) {}

ScopedPcscApi::~ScopedPcscApi() { current.store(previous_, std::memory_order_release); }

}  // namespace Orv::Middleware::Platform
