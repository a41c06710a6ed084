// Finds markup inside the text elements of a job document. The generated reader copies a nested element into
// the text it belongs to ("Ana<b>x</b>" as a first name) even when it reads strictly; this check runs beside
// it over the same bytes, so such a document is refused before any of its text reaches a card.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Orv::Middleware::Cas {

class JobTextMarkupCheck {
public:
    JobTextMarkupCheck();
    ~JobTextMarkupCheck();
    JobTextMarkupCheck(const JobTextMarkupCheck&) = delete;
    JobTextMarkupCheck& operator=(const JobTextMarkupCheck&) = delete;

    // Feeds the next bytes of the document, in order.
    void Feed(const char* bytes, std::size_t count);
    // Ends the document; true when an element was found inside a text element.
    bool Finish();
    // The text element that held markup.
    const std::string& Element() const noexcept { return element; }

    struct State;

private:
    std::unique_ptr<State> state;
    std::string element;
};

}  // namespace Orv::Middleware::Cas
