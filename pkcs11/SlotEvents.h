// The handlers of reader and card events: they bind readers and second key sets to free slots, unbind them
// again, close the sessions of a token that went away and queue the slots whose token changed.
#pragma once

#include <string>

namespace Orv::Middleware::Pkcs11 {

void HandleReaderAdded(std::string readerName, bool notify);
void HandleReaderRemoved(std::string readerName, bool notify);
void HandleCardInserted(std::string readerName, bool notify);
void HandleCardRemoved(std::string readerName, bool notify);
void BindSecondApplicationSlot(std::string readerName, bool notify);
void UnbindSecondApplicationSlot(std::string readerName, bool notify);
// Tries again to bind the second key set of each card whose check failed for a passing fault (a reset, a
// card error without diagnosis, a broken secure channel, a card another program holds), while that card is
// still in its reader: once at once, then after pauses that grow with each failed look.
void RetryUndecidedSecondApplicationSlots();

}  // namespace Orv::Middleware::Pkcs11
