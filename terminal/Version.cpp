#include "terminal/Version.h"

namespace Orv::Middleware::Terminal {

Version::Version(std::int32_t major_, std::int32_t minor_, std::int32_t build_, std::int32_t revision_,
                 std::string text_)
    : major(major_), minor(minor_), build(build_), revision(revision_), text(std::move(text_)) {}

std::string Version::ToString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision) + " " + text;
}

}  // namespace Orv::Middleware::Terminal
