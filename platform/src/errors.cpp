/*
 * Keeps one result code per thread and translates errno values into that code space. The mapping
 * itself is pure; just the setters write the thread's slot, so a failure recorded on one thread is
 * not seen on another.
 */
#include "plat/errors.h"

#include <cerrno>

namespace plat {

namespace {
// Starts at 0 in each new thread and keeps its value until a setter runs on that thread.
thread_local ErrorCode t_last_error = 0;
}

ErrorCode LastError() { return t_last_error; }
void SetLastError(ErrorCode code) { t_last_error = code; }

ErrorCode ErrorFromErrno(int e, bool expect_dir, bool create_new) {
  switch (e) {
    case 0: return err::kSuccess;
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR: return expect_dir ? err::kDirectory : err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return err::kAccessDenied;
    case EEXIST: return create_new ? err::kFileExists : err::kAlreadyExists;
    case ENOTEMPTY: return err::kDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return err::kDiskFull;
    case EXDEV: return err::kNotSameDevice;
    case ENAMETOOLONG: return err::kFilenameExcedRange;
    case EINVAL: return err::kInvalidParameter;
    case ENOMEM: return err::kNotEnoughMemory;
    case EBUSY:
    case ETXTBSY: return err::kSharingViolation;
    case EMFILE:
    case ENFILE: return err::kTooManyOpenFiles;
    case EBADF: return err::kInvalidHandle;
    case EPIPE: return err::kBrokenPipe;
    case ETIMEDOUT: return err::kSemTimeout;
    case ECANCELED: return err::kOperationAborted;
    default: return err::kInvalidFunction;
  }
}

// Passes no flags, so ENOTDIR and EEXIST map by the declared default arguments.
ErrorCode SetLastErrorFromErrno(int e) {
  ErrorCode c = ErrorFromErrno(e);
  t_last_error = c;
  return c;
}

}  // namespace plat
