// A test-only shared library: reports the module path and module folder as seen by code inside it.
#include <string>

#include "terminal/FileSystem.h"

extern "C" __attribute__((visibility("default"))) const char* OrvProbeModulePath() {
    static const std::string path = Orv::Middleware::Terminal::GetModulePath();
    return path.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* OrvProbeModuleDirectory() {
    static const std::string directory = Orv::Middleware::Terminal::GetModuleDirectory();
    return directory.c_str();
}
