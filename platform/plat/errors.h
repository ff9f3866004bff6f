#pragma once
// Result codes of the platform layer. The product's code compares these
// numbers, so they keep the values the product was written against.
#include <cstdint>

namespace plat {

using ErrorCode = uint32_t;

namespace err {
// general
inline constexpr ErrorCode kSuccess = 0;
inline constexpr ErrorCode kInvalidFunction = 1;
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kPathNotFound = 3;
inline constexpr ErrorCode kTooManyOpenFiles = 4;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInvalidHandle = 6;
inline constexpr ErrorCode kNotEnoughMemory = 8;
inline constexpr ErrorCode kInvalidData = 13;
inline constexpr ErrorCode kOutOfMemory = 14;
inline constexpr ErrorCode kHandleEof = 38;
inline constexpr ErrorCode kNotSupported = 50;
inline constexpr ErrorCode kInvalidParameter = 87;
inline constexpr ErrorCode kInsufficientBuffer = 122;
inline constexpr ErrorCode kModNotFound = 126;
inline constexpr ErrorCode kProcNotFound = 127;
// files
inline constexpr ErrorCode kNotSameDevice = 17;
inline constexpr ErrorCode kNoMoreFiles = 18;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kLockViolation = 33;
inline constexpr ErrorCode kFileExists = 80;
inline constexpr ErrorCode kDiskFull = 112;
inline constexpr ErrorCode kInvalidName = 123;
inline constexpr ErrorCode kDirNotEmpty = 145;
inline constexpr ErrorCode kBadPathname = 161;
inline constexpr ErrorCode kAlreadyExists = 183;
inline constexpr ErrorCode kFilenameExcedRange = 206;
inline constexpr ErrorCode kDirectory = 267;
// pipes
inline constexpr ErrorCode kBrokenPipe = 109;
inline constexpr ErrorCode kSemTimeout = 121;
inline constexpr ErrorCode kPipeBusy = 231;
inline constexpr ErrorCode kNoData = 232;
inline constexpr ErrorCode kPipeNotConnected = 233;
inline constexpr ErrorCode kMoreData = 234;
inline constexpr ErrorCode kPipeConnected = 535;
// others
inline constexpr ErrorCode kBufferOverflow = 111;
inline constexpr ErrorCode kNoMoreItems = 259;
inline constexpr ErrorCode kNotOwner = 288;
inline constexpr ErrorCode kOperationAborted = 995;
inline constexpr ErrorCode kIoPending = 997;
inline constexpr ErrorCode kBadKey = 1010;
inline constexpr ErrorCode kCantOpenKey = 1011;
inline constexpr ErrorCode kCantRead = 1012;
inline constexpr ErrorCode kCantWrite = 1013;
inline constexpr ErrorCode kKeyDeleted = 1018;
inline constexpr ErrorCode kChildMustBeVolatile = 1021;
inline constexpr ErrorCode kServiceDoesNotExist = 1060;
inline constexpr ErrorCode kNoUnicodeTranslation = 1113;
inline constexpr ErrorCode kNotFound = 1168;
inline constexpr ErrorCode kCancelled = 1223;
inline constexpr ErrorCode kTimeout = 1460;
inline constexpr ErrorCode kNotEnoughQuota = 1816;
}  // namespace err

// Wait results.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// HRESULT of a result code.
inline constexpr int32_t HResultFromError(ErrorCode e) {
  return e == 0 ? 0 : static_cast<int32_t>(0x80070000u | (e & 0xFFFFu));
}

// The calling thread's last error, set by every plat call that fails (and by
// some that succeed, where the product's code reads it afterwards).
ErrorCode LastError();
void SetLastError(ErrorCode code);

// The result code of an errno value. `expect_dir` turns ENOTDIR into 267
// where a folder was expected; `create_new` turns EEXIST into 80.
ErrorCode ErrorFromErrno(int e, bool expect_dir = false, bool create_new = false);

// Sets the last error from errno and returns it.
ErrorCode SetLastErrorFromErrno(int e);

}  // namespace plat
