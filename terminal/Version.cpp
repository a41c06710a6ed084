// Text form of a version number.
#include "terminal/Version.h"

#include <utility>

namespace Orv::Middleware::Terminal {

Version::Version(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision,
                 std::string text)
    : major_(major), minor_(minor), build_(build), revision_(revision), text_(std::move(text)) {}

std::string Version::ToString() const {
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_) + "." +
           std::to_string(revision_) + " " + text_;
}

}  // namespace Orv::Middleware::Terminal
