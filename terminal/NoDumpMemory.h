// Memory for secrets that live long (the PIN cache's key and the PINs it keeps): whole pages of their own,
// marked with MADV_DONTDUMP so that a core dump of the process never holds them, and wiped before they are
// given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace Orv::Middleware::Terminal {

namespace detail {
void* AllocateNoDumpPages(std::size_t bytes);
void FreeNoDumpPages(void* memory, std::size_t bytes) noexcept;
}  // namespace detail

template <typename T>
struct NoDumpAllocator {
    using value_type = T;
    NoDumpAllocator() noexcept = default;
    template <typename U>
    NoDumpAllocator(const NoDumpAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(detail::AllocateNoDumpPages(count * sizeof(T))); }
    void deallocate(T* memory, std::size_t count) noexcept {
        detail::FreeNoDumpPages(memory, count * sizeof(T));
    }

    template <typename U>
    bool operator==(const NoDumpAllocator<U>&) const noexcept {
        return true;
    }
};

using NoDumpBytes = std::vector<std::uint8_t, NoDumpAllocator<std::uint8_t>>;

}  // namespace Orv::Middleware::Terminal
