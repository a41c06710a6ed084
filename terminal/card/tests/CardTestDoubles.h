// Test doubles for the card model: a connection that records commands and answers from a script, and a secure
// channel whose protection is easy to see in the recorded bytes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "terminal/ApduCommand.h"
#include "terminal/TerminalException.h"
#include "terminal/card/SecureChannel.h"

namespace Orv::Middleware::Terminal::Testing {

// One scripted step: an answer, or a failure to raise.
struct Step {
    ApduResponse response;
    int failure = 0;  // a TerminalException code to raise instead of answering
};

inline Step Answer(std::uint16_t sw, ByteVector data = {}) {
    return Step{ApduResponse(sw, std::move(data)), 0};
}
inline Step Fail(int code) { return Step{ApduResponse(), code}; }

class ScriptedConnection : public ICommandHandler {
public:
    std::deque<Step> script;              // answers to Execute, in order; 9000 when empty
    std::deque<int> transactionFailures;  // codes raised by the next BeginTransaction calls
    std::deque<int> endFailures;
    std::vector<ApduCommand> sent;
    int begins = 0, ends = 0;

    std::uint8_t GetMaxDataSize() override { return 255; }
    void BeginTransaction() override {
        ++begins;
        if (!transactionFailures.empty()) {
            int code = transactionFailures.front();
            transactionFailures.pop_front();
            if (code != 0) throw TerminalException(code, "scripted");
        }
    }
    void EndTransaction() override {
        ++ends;
        if (!endFailures.empty()) {
            int code = endFailures.front();
            endFailures.pop_front();
            if (code != 0) throw TerminalException(code, "scripted");
        }
    }
    bool IsCardPresent() override { return true; }
    void Reconnect() override {}
    ApduResponse Execute(const ApduCommand& command) override {
        sent.push_back(command);
        if (script.empty()) return ApduResponse(0x9000);
        Step step = script.front();
        script.pop_front();
        if (step.failure != 0) throw TerminalException(step.failure, "scripted");
        return step.response;
    }
};

// Marks a protected command by CLA | 0C and an extra leading data byte AA; unwrapping strips a leading byte
// BB.
class MarkingChannel : public ISecureChannel {
public:
    int wraps = 0, unwraps = 0;
    int unwrapFailure = 0;

    std::uint8_t GetMaxDataSize() override { return 231; }
    ApduCommand Wrap(const ApduCommand& command) override {
        ++wraps;
        ByteVector data{0xAA};
        data.insert(data.end(), command.GetData().begin(), command.GetData().end());
        return ApduCommand(static_cast<std::uint8_t>(command.GetCla() | 0x0C), command.GetIns(),
                           command.GetP1(), command.GetP2(), data, command.GetLe());
    }
    ApduResponse Unwrap(const ApduResponse& response) override {
        ++unwraps;
        if (unwrapFailure != 0) throw TerminalException(unwrapFailure, "MAC comparison failed.");
        if (response.GetData().empty() || response.GetData().front() != 0xBB)
            throw TerminalException(-8, "Response data is empty!");
        return ApduResponse(response.GetStatusWord(),
                            ByteVector(response.GetData().begin() + 1, response.GetData().end()));
    }
};

}  // namespace Orv::Middleware::Terminal::Testing
