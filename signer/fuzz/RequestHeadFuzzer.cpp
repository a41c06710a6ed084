// Fuzz target for the signing service's request-head parser: the input is a head as a caller sends it, up
// to the empty line. What the parser takes must be what the service may act on: a method that is a token, a
// target in origin form without white space, field names that are tokens, and values without line breaks,
// NUL or surrounding white space. Written out again in canonical form, a head parses to the same head, and
// each field is found by its name in any case.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signer/HttpExchange.h"

using namespace Orv::Middleware::Signer;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string Canonical(const RequestHead& head) {
    std::string text = head.method + " " + head.target + (head.http11 ? " HTTP/1.1" : " HTTP/1.0");
    for (const auto& [name, value] : head.fields) text += "\r\n" + name + ": " + value;
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(input), size);
    const auto head = ParseRequestHead(text);
    if (!head) return 0;

    Check(IsToken(head->method));
    Check(!head->target.empty() && head->target.front() == '/');
    Check(head->target.find_first_of(" \t\r\n") == std::string::npos);
    for (const auto& [name, value] : head->fields) {
        Check(IsToken(name));
        Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        Check(value.empty() ||
              (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'));
        // Every value of a name is found, whatever the case of the name asked for.
        const auto values = head->Values(Upper(name));
        Check(std::find(values.begin(), values.end(), value) != values.end());
    }

    const auto again = ParseRequestHead(Canonical(*head));
    Check(again.has_value());
    Check(again->method == head->method && again->target == head->target && again->http11 == head->http11);
    Check(again->fields == head->fields);
    return 0;
}
