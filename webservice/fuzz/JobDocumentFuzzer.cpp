// Fuzz target for the personalization job document reader: any bytes are read as a document. A refusal is a
// TerminalException; a crash, a leak, an out-of-bounds read or a hang is a finding. The size cap is small so
// the fuzzer spends its time on structure, and the refusal of oversized input is reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal/TerminalException.h"
#include "webservice/JobDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    Orv::Middleware::Cas::JobDocumentReader reader(64 * 1024);
    try {
        reader.Read(std::string_view(reinterpret_cast<const char*>(input), size));
    } catch (const Orv::Middleware::Terminal::TerminalException&) {
        // The reader's own refusal of a bad document.
    }
    return 0;
}
