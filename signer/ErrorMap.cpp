// The error map of the signing service.
#include "signer/ErrorMap.h"

#include <array>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Signer {

namespace {

struct Row {
    int terminalCode;
    int httpStatus;
};

// Row n is entry n - 1. Row 16 answers a request from an origin that is not allowed.
constexpr std::array<Row, 16> kRows{{
    {-29, 500},
    {-33, 404},
    {-30, 400},
    {-31, 400},
    {-21, 500},
    {-32, 500},
    {-22, 500},
    {-23, 500},
    {-24, 500},
    {-25, 500},
    {-26, 500},
    {-27, 500},
    {-28, 500},
    {-34, 500},
    {-6, 500},
    {kOriginRefused, 403},
}};

}  // namespace

HttpError MapErrorToHttp(int code) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].terminalCode == code) {
            index = i;
            break;
        }
    }
    const Row& row = kRows[index];
    return {row.httpStatus, static_cast<int>(index + 1),
            std::string(Terminal::GetErrorMessage(row.terminalCode))};
}

}  // namespace Orv::Middleware::Signer
