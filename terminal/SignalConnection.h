// For the source files that keep a Boost.Signals2 signal behind a Connect function: turns the signal's
// connection into the handle that headers hand out. Include it in source files only.
#pragma once

#include <boost/signals2/connection.hpp>
#include <memory>
#include <utility>

#include "terminal/Connection.h"

namespace Orv::Middleware::Terminal {

inline Connection MakeConnection(boost::signals2::connection connection) {
    class SignalLink final : public Connection::Link {
    public:
        explicit SignalLink(boost::signals2::connection c) : connection_(std::move(c)) {}
        void Disconnect() override { connection_.disconnect(); }

    private:
        boost::signals2::connection connection_;
    };
    return Connection(std::make_shared<SignalLink>(std::move(connection)));
}

}  // namespace Orv::Middleware::Terminal
