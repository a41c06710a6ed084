// Fuzz target for reading a CAP file, the ZIP archive that chip initialisation loads onto a chip: the input
// is the whole file. Reading may refuse it, but only as the documented failures (-1 not a CAP file, empty,
// damaged; -4 too large), and a load file it gives never exceeds what one load can carry.
//
// The input reaches the reader as a file: an in-memory file (memfd) named by its /proc/self/fd path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "terminal/TerminalException.h"
#include "terminal/card/ChipCommands.h"

using namespace Orv::Middleware::Terminal;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// One in-memory file for the life of the process, rewritten for each input.
int CapFileDescriptor() {
    static const int fd = [] {
        const int made = ::memfd_create("fuzz-cap-file", MFD_CLOEXEC);
        Check(made >= 0);
        return made;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const int fd = CapFileDescriptor();
    Check(::ftruncate(fd, 0) == 0);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = ::pwrite(fd, input + written, size - written, static_cast<off_t>(written));
        Check(result > 0);
        written += static_cast<std::size_t>(result);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    const bool looksLikeZip = size >= 2 && input[0] == 'P' && input[1] == 'K';
    try {
        const ByteVector loadFile = ReadCapFile(path);
        Check(looksLikeZip);
        Check(loadFile.size() <= 0xFFFF);
    } catch (const TerminalException& e) {
        Check(e.GetCode() == -1 || e.GetCode() == -4);
        if (size == 0) Check(std::string(e.GetMessage()) == "Unable to load CAP file to memory.");
        if (size > 0 && !looksLikeZip) Check(std::string(e.GetMessage()) == "Loaded file is not a CAP file.");
        if (e.GetCode() == -4) Check(std::string(e.GetMessage()) == "CAP file too large.");
    }
    return 0;
}
