// The secret buffer type: what its memory holds at the moment the memory is given back. This program replaces
// the global allocation functions (plain malloc and free), so that the block of one watched buffer is copied
// as it is freed; its own executable, so that no other test runs with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "terminal/SecretBytes.h"

namespace {

// The one block watched, and its bytes as they were when it was freed.
struct FreedBlock {
    const void* watched = nullptr;
    std::size_t size = 0;
    bool freed = false;
    std::array<std::uint8_t, 256> bytes{};
};
FreedBlock g_freed;

void Inspect(void* block) noexcept {
    if (block == nullptr || block != g_freed.watched) return;
    std::memcpy(g_freed.bytes.data(), block, std::min(g_freed.size, g_freed.bytes.size()));
    g_freed.freed = true;
    g_freed.watched = nullptr;
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}

namespace Orv::Middleware::Terminal {
namespace {

constexpr std::uint8_t Secret = 0xA5;

// Watches the block of a buffer's bytes: the whole allocation, spare capacity included.
void Watch(const ByteVector& bytes) {
    ASSERT_LE(bytes.capacity(), g_freed.bytes.size());
    g_freed = FreedBlock{bytes.data(), bytes.capacity(), false, {}};
}

// The secret bytes left in the freed block: none when it was wiped whole.
std::size_t SecretBytesLeft() {
    EXPECT_TRUE(g_freed.freed) << "the watched block was not freed";
    return static_cast<std::size_t>(std::count(
        g_freed.bytes.begin(), g_freed.bytes.begin() + static_cast<std::ptrdiff_t>(g_freed.size), Secret));
}

TEST(SecretBytesTest, MemoryIsWipedWholeBeforeItIsFreed) {
    struct Case {
        const char* name;
        std::size_t size;      // bytes of the secret
        std::size_t keptSize;  // what the holder shrank it to before letting it go
        bool replacedByMove;   // freed by a move assignment rather than by going out of scope
    };
    for (const Case& c : {Case{"goes out of scope", 32, 32, false}, Case{"shrank, then goes", 64, 8, false},
                          Case{"emptied, then goes", 48, 0, false}, Case{"replaced by a move", 40, 40, true},
                          Case{"shrank, then replaced", 64, 5, true}}) {
        SCOPED_TRACE(c.name);
        {
            SecretBytes replacement(ByteVector(16, 0x11));
            SecretBytes secret(ByteVector(c.size, Secret));
            secret.Get().resize(c.keptSize);
            Watch(secret.Get());
            if (c.replacedByMove) {
                secret = std::move(replacement);
                EXPECT_EQ(secret.Get(), ByteVector(16, 0x11));
                EXPECT_TRUE(g_freed.freed) << "the replaced bytes were not freed at once";
            }
        }
        EXPECT_EQ(SecretBytesLeft(), 0u);
    }
}

TEST(SecretBytesTest, MovesHandTheBytesOverWithoutACopy) {
    SecretBytes first(ByteVector(24, Secret));
    const std::uint8_t* block = first.data();
    SecretBytes second(std::move(first));
    EXPECT_EQ(second.data(), block);
    EXPECT_EQ(second.size(), 24u);
    EXPECT_EQ(first.size(), 0u);  // the moved-from buffer holds nothing
    Watch(second.Get());
    { const SecretBytes last(std::move(second)); }
    EXPECT_EQ(SecretBytesLeft(), 0u);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
