// A four-part version with a free text, such as the applet version of a card.
#pragma once

#include <cstdint>
#include <string>

namespace Orv::Middleware::Terminal {

class Version {
public:
    Version() = default;
    Version(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision,
            std::string text);

    // Equal when all four numbers and the texts are equal.
    bool operator==(const Version& other) const = default;

    // "major.minor.build.revision text"; the blank stands even when the text is empty.
    std::string ToString() const;

    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
    std::int32_t revision = 0;
    std::string text;
};

}  // namespace Orv::Middleware::Terminal
