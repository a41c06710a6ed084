// Fuzz target for the reassembly of answers announced with SW1 61: the first answer and every answer to GET
// RESPONSE come from the input, of any length and status. The chain must end (at the latest with the -5 of a
// chain that never stops), send only GET RESPONSE with Le = the last SW2, and return exactly the data it was
// given.
//
// Input layout: a flag byte (bit 0: when the input runs out, give the last answer again, so chains of any
// length can be built from a short input; otherwise answer 9000 without data), then answers, each SW1 SW2, a
// two-byte big-endian length and that many data bytes (cut short at the end of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "terminal/TerminalException.h"
#include "terminal/card/ResponseChain.h"

using namespace Orv::Middleware::Terminal;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class Script {
public:
    Script(const std::uint8_t* input, std::size_t size) : input_(input), size_(size) {}

    bool Exhausted() const { return position_ >= size_; }

    ApduResponse Next() {
        if (size_ - position_ < 2) return ApduResponse(0x9000);
        const auto sw = static_cast<std::uint16_t>(input_[position_] << 8 | input_[position_ + 1]);
        position_ += 2;
        std::size_t length = 0;
        if (size_ - position_ >= 2) {
            length = static_cast<std::size_t>(input_[position_] << 8 | input_[position_ + 1]);
            position_ += 2;
        } else {
            position_ = size_;
        }
        length = std::min(length, size_ - position_);
        ByteVector data(input_ + position_, input_ + position_ + length);
        position_ += length;
        return ApduResponse(sw, std::move(data));
    }

private:
    const std::uint8_t* input_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const bool repeatLast = (input[0] & 0x01) != 0;
    Script script(input + 1, size - 1);

    const ApduResponse first = script.Next();
    ByteVector expected = first.GetData();
    ApduResponse last = first;
    std::uint16_t lastSw = first.GetStatusWord();
    std::size_t sends = 0;

    auto send = [&](const ApduCommand& command) {
        Check(command.GetCla() == 0x00 && command.GetIns() == 0xC0 && command.GetP1() == 0x00 &&
              command.GetP2() == 0x00 && command.GetData().empty());
        Check(command.GetLe() == (lastSw & 0xFF));
        Check(++sends <= 256);
        if (!script.Exhausted()) {
            last = script.Next();
        } else if (!repeatLast) {
            last = ApduResponse(0x9000);
        }
        expected.insert(expected.end(), last.GetData().begin(), last.GetData().end());
        lastSw = last.GetStatusWord();
        return last;
    };

    try {
        const ApduResponse gathered = GatherResponseChain(first, send);
        if (first.GetSw1() != 0x61 || first.GetData().empty()) {
            Check(sends == 0);
            Check(gathered.GetStatusWord() == first.GetStatusWord() && gathered.GetData() == first.GetData());
            return 0;
        }
        Check(gathered.GetSw1() != 0x61);
        Check(gathered.GetStatusWord() == lastSw);
        Check(gathered.GetData() == expected);
    } catch (const TerminalException& e) {
        Check(e.GetCode() == -5 && sends == 256);
    }
    return 0;
}
