// The signing service's answer to a failure: the HTTP status, the JSON error code (the row number) and the
// message, for each Terminal error code a request can end with.
#pragma once

#include <string>

namespace Orv::Middleware::Signer {

struct HttpError {
    int httpStatus;
    int row;  // the "code" of the JSON error object
    std::string message;
};

// The Terminal code of a request refused because its Origin is missing or not allowed (answered 403).
inline constexpr int kOriginRefused = -35;

// The row of the code; a code no row lists is answered as row 1 (500, "Internal server error has occured.").
HttpError MapErrorToHttp(int code);

}  // namespace Orv::Middleware::Signer
