// Names for the sdkLogger's levels (logging/SdkLogger.h), which the socket
// and TLS layer logs at.
#pragma once

namespace qrl {

enum SdkLevel : int { kSdkTrace = 0, kSdkDebug = 1, kSdkInfo = 2, kSdkWarn = 3, kSdkError = 4 };

}  // namespace qrl
