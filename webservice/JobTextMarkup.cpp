// The markup check over libxml2's push parser: element events only, no tree, no entities, no network.
#include "webservice/JobTextMarkup.h"

#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string_view>
#include <vector>

namespace Orv::Middleware::Cas {

namespace {

// The elements of the document whose content is text.
constexpr std::string_view TextElements[] = {
    "CardNumber",
    "IssueDate",
    "ExpirationDate",
    "FirstName",
    "LastName",
    "BirthDate",
    "BirthPlace",
    "Gender",
    "Residence",
    "Oib",
    "Employer",
    "Department",
    "Function",
    "ReferenceNumber",
    "Additional",
    "Nationality",
    "Issuer",
    "IssuingState",
    "CardNumberThermo",
    "IssueDateThermo",
    "ExpirationDateThermo",
    "FirstNameThermo",
    "LastNameThermo",
    "BirthDateThermo",
    "BirthPlaceThermo",
    "GenderThermo",
    "ResidenceThermo",
    "OibThermo",
    "EmployerThermo",
    "DepartmentThermo",
    "FunctionThermo",
    "ReferenceNumberThermo",
    "NationalityThermo",
    "IssuerThermo",
    "IssuingStateThermo",
};

}  // namespace

struct JobTextMarkupCheck::State {
    xmlParserCtxtPtr parser = nullptr;
    std::vector<const char*> open;  // per open element: its name when it holds text, else null
    std::string found;
};

namespace {

void StartElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar*, int,
                  const xmlChar**, int, int, const xmlChar**) {
    auto* state = static_cast<JobTextMarkupCheck::State*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (!state->open.empty() && state->open.back() != nullptr && state->found.empty())
        state->found = state->open.back();
    const std::string_view name(reinterpret_cast<const char*>(localName));
    const auto text = std::find(std::begin(TextElements), std::end(TextElements), name);
    state->open.push_back(text != std::end(TextElements) ? text->data() : nullptr);
}

void EndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* state = static_cast<JobTextMarkupCheck::State*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (!state->open.empty()) state->open.pop_back();
}

}  // namespace

JobTextMarkupCheck::JobTextMarkupCheck() : state(std::make_unique<State>()) {
    xmlInitParser();
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = StartElement;
    handler.endElementNs = EndElement;
    state->parser = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (state->parser != nullptr) {
        state->parser->_private = state.get();
        xmlCtxtUseOptions(state->parser, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
}

JobTextMarkupCheck::~JobTextMarkupCheck() {
    if (state->parser == nullptr) return;
    // Entity declarations of a document type make the parser build a document of its own to hold them, even
    // without tree callbacks; freeing the context leaves it to us.
    if (state->parser->myDoc != nullptr) xmlFreeDoc(state->parser->myDoc);
    xmlFreeParserCtxt(state->parser);
}

void JobTextMarkupCheck::Feed(const char* bytes, std::size_t count) {
    if (state->parser == nullptr || !state->found.empty()) return;
    while (count > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(count, INT_MAX / 2));
        if (xmlParseChunk(state->parser, bytes, piece, 0) != 0) return;  // not XML: the reader says why
        bytes += piece;
        count -= static_cast<std::size_t>(piece);
    }
}

bool JobTextMarkupCheck::Finish() {
    if (state->parser != nullptr && state->found.empty()) xmlParseChunk(state->parser, nullptr, 0, 1);
    element = state->found;
    return !element.empty();
}

}  // namespace Orv::Middleware::Cas
