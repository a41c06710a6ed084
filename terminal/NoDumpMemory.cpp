// Page-backed allocations left out of core dumps.
#include "terminal/NoDumpMemory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Orv::Middleware::Terminal::detail {
namespace {

std::size_t PageRounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* AllocateNoDumpPages(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const std::size_t length = PageRounded(bytes);
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Without the mark the secret could reach a core file: refuse the memory rather than hand it out
    // unmarked.
    if (::madvise(memory, length, MADV_DONTDUMP) != 0) {
        ::munmap(memory, length);
        throw std::bad_alloc();
    }
    return memory;
}

void FreeNoDumpPages(void* memory, std::size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (bytes == 0) bytes = 1;
    const std::size_t length = PageRounded(bytes);
    OPENSSL_cleanse(memory, length);
    ::munmap(memory, length);
}

}  // namespace Orv::Middleware::Terminal::detail
