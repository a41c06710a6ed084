// Writes the seed corpus of fuzz_sm_unwrap: answers the simulated card protects under the fuzz target's fixed
// keys and counter, so that the fuzzer starts from answers whose MAC is right. Run by hand when the layout
// changes:
//   cmake --build build --target sm_unwrap_seed_writer
//   build/terminal/card/sm_unwrap_seed_writer terminal/card/fuzz/corpus/fuzz_sm_unwrap
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "terminal/card/fuzz/SmUnwrapFuzzer.h"
#include "testing/cardsim/sm/CardSecureMessaging.h"

namespace Fuzzing = Orv::Middleware::Terminal::SmUnwrapFuzzing;
namespace Sm = Orv::CardSim::Sm;

namespace {

void Write(const std::filesystem::path& folder, const std::string& name, std::size_t length, std::uint16_t sw,
           std::uint8_t ins, std::uint8_t flags) {
    Sm::CardSecureMessaging card(Fuzzing::kEnc, Fuzzing::kMac, Fuzzing::kSsc);
    Orv::CardSim::Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const Orv::CardSim::ResponseApdu answer = card.WrapResponse(data, sw, ins);
    std::ofstream out(folder / name, std::ios::binary);
    const char head[] = {static_cast<char>(flags), static_cast<char>(sw >> 8), static_cast<char>(sw & 0xFF)};
    out.write(head, sizeof head);
    out.write(reinterpret_cast<const char*>(answer.data.data()),
              static_cast<std::streamsize>(answer.data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    Write(folder, "status-only", 0, 0x9000, 0xB0, 0);
    Write(folder, "wrapped-error", 0, 0x6A82, 0xA4, 0);
    Write(folder, "even-ins-8-bytes", 8, 0x9000, 0x84, 0);
    Write(folder, "odd-ins-20-bytes", 20, 0x9000, 0xCB, 0);
    Write(folder, "long-form-length-200-bytes", 200, 0x9000, 0xB0, 0);
    Write(folder, "two-byte-length-signature", 256, 0x9000, 0x88, 0);
    Write(folder, "mac-fixed-by-target", 31, 0x6282, 0xB0, Fuzzing::kFixMac);
    return 0;
}
