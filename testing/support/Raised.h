// Test helper: runs a call that must raise a TerminalException and returns it, so a test can check the code
// and the texts. A call that raises nothing fails the test.
#pragma once

#include <gtest/gtest.h>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal::Testing {

template <typename Call>
TerminalException Raised(Call&& call) {
    try {
        call();
    } catch (const TerminalException& e) {
        return e;
    }
    ADD_FAILURE() << "no TerminalException";
    return TerminalException(0, "");
}

}  // namespace Orv::Middleware::Terminal::Testing
