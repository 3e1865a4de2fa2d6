// Reason phrases of HTTP status codes, for handlers that pass on a code they
// were given (by a script or the script registry).
#pragma once

namespace qrl {

// "OK" for 200, "Not Found" for 404, ...; "UNKNOWN" for a code outside the
// table.
const char* reasonPhrase(int code);

}  // namespace qrl
