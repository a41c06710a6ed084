// A four-part version number with a free text, as an applet reports it.
#pragma once

#include <cstdint>
#include <string>

namespace Orv::Middleware::Terminal {

class Version {
public:
    Version() = default;
    Version(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision,
            std::string text);
    Version(const Version&) = default;
    Version& operator=(const Version&) = default;
    Version(Version&&) = default;
    Version& operator=(Version&&) = default;

    std::int32_t GetMajor() const { return major_; }
    std::int32_t GetMinor() const { return minor_; }
    std::int32_t GetBuild() const { return build_; }
    std::int32_t GetRevision() const { return revision_; }
    const std::string& GetText() const { return text_; }

    // "major.minor.build.revision text"; the blank stays when the text is empty.
    std::string ToString() const;

    // Equal when the four numbers and the texts are equal.
    bool operator==(const Version&) const = default;

private:
    std::int32_t major_ = 0;
    std::int32_t minor_ = 0;
    std::int32_t build_ = 0;
    std::int32_t revision_ = 0;
    std::string text_;
};

}  // namespace Orv::Middleware::Terminal
