// Numeric results of the data type functions.
#pragma once

namespace qrl {

inline constexpr int kCvOk = 0;
inline constexpr int kCvMissingInput = 101;  // a required pointer was null
inline constexpr int kCvNoMemory = 102;      // storage could not be allocated
inline constexpr int kCvListRefused = 400;   // a list did not take the value
inline constexpr int kCvNotFound = 402;      // no such field or row
inline constexpr int kCvTypeNotWritable = 403;

}  // namespace qrl
