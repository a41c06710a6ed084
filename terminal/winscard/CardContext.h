// One PC/SC resource-manager context and the readers PC/SC currently lists: a reader object per name,
// announced through ReaderAdded and ReaderRemoved. The entry point of every program into the card world.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/PcscApi.h"
#include "terminal/Connection.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Terminal::WinSCard {

class CardContext {
public:
    using ReaderSlot = std::function<void(std::string readerName)>;

    // A monitored context is refreshed by the process-wide RefreshTimer (its first listing comes with the
    // first tick) and so are its readers; the others list their readers now and again before every query. A
    // context that PC/SC refuses raises nothing: it tries again on the next refresh.
    CardContext(bool cachingEnabled, bool monitored);
    // Returns only once no refresh of this context is running on another thread. Leaves a listing that
    // pcscd has not answered yet, after a short wait, to end on its own (see JoinEndedListings).
    virtual ~CardContext();
    CardContext(const CardContext&) = delete;
    CardContext& operator=(const CardContext&) = delete;

    // Brings the reader collection up to date and emits ReaderAdded and ReaderRemoved under the context lock;
    // slots may call back into this context. Raises -1 when PC/SC cannot list the readers.
    void RefreshReaders();

    // The listings walk the collection in one order: the order in which PC/SC first listed the readers.
    std::vector<std::pair<std::string, std::shared_ptr<CardReader>>> GetReaders();
    std::vector<std::string> GetReaderNames();
    std::vector<std::shared_ptr<CardReader>> GetReaderList();
    // Empty when no reader of that name is listed.
    std::shared_ptr<CardReader> GetReader(const std::string& name);

    Connection ConnectReaderAdded(const ReaderSlot& slot);
    Connection ConnectReaderRemoved(const ReaderSlot& slot);

    // Releases the PC/SC context. A listing that pcscd has not answered yet is waited for a moment; then it
    // goes on by itself and releases the context once answered.
    void ReleaseContext();

    // Whether a listing that did not answer in time is still waited for: the collection may be behind.
    bool IsListingPending();

    // The thread of a listing that outlived its context keeps the library loaded until it has ended and
    // been joined, which the next context made, the next listing, or this call does. Call it only from code
    // that a caller of the library runs, never from a destructor that may run at the end of the process or
    // while the library is unloaded.
    static void JoinEndedListings();

private:
    class State;
    // Shared with the refresh timer's slot, which keeps it alive for a refresh already under way.
    std::shared_ptr<State> state_;
    Connection timerConnection_;
};

// The reader names of a PC/SC multi-string: names ended by a NUL each, the list ended by an empty name. Reads
// no further than `length` characters, and takes a last name without its NUL up to that bound.
std::vector<std::string> ParseReaderNames(const char* multiString, std::size_t length);

}  // namespace Orv::Middleware::Terminal::WinSCard
