// Fixed type-name texts of the card-object classes. They key the card's action table and object cache, so
// they are constants of our own rather than anything the compiler reports.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace Orv::Middleware::Terminal {

// Concatenates string constants at compile time into one string_view with static storage.
template <const std::string_view&... Parts>
struct JoinedName {
private:
    static constexpr auto Build() {
        constexpr std::size_t length = (Parts.size() + ... + 0);
        std::array<char, length + 1> text{};
        std::size_t at = 0;
        for (std::string_view part : {Parts...}) {
            for (char c : part) text[at++] = c;
        }
        return text;
    }
    static constexpr auto storage_ = Build();

public:
    static constexpr std::string_view value{storage_.data(), storage_.size() - 1};
};

}  // namespace Orv::Middleware::Terminal
