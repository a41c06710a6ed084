#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace Orv::Middleware::Platform {

namespace {

std::optional<std::string> ReadProgramPath() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace

std::optional<std::string> GetModulePathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return std::nullopt;
    }
    // The program's own entry has an empty name; dladdr would fall back to argv[0], which may be relative.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return ReadProgramPath();
    std::string name = map->l_name;
    if (name.front() == '/') return name;
    // A library opened through a relative path keeps that path as its name.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name.c_str(), nullptr), &std::free);
    if (resolved) return std::string(resolved.get());
    return name;
}

}  // namespace Orv::Middleware::Platform
