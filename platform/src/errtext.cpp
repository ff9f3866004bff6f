// Message texts of result codes.
#include "plat/errtext.h"

#include <unordered_map>

#include "plat/errors.h"

namespace plat {

namespace {
// Has no entry in the table below, so asking for the text of 317 itself fails and records 317
// again.
constexpr ErrorCode kMrMidNotFound = 317;

// Hands out a reference to one shared map. It is const once built, so threads can search it at the
// same time without a lock.
const std::unordered_map<uint32_t, const char*>& Table() {
  // Built on the first call, which C++ makes safe against threads racing to be first. Each key
  // must be listed once, since a repeated key would keep just one of its texts. The texts carry no
  // line ending, because the lookup adds it.
  static const std::unordered_map<uint32_t, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {17, "The system cannot move the file to a different disk drive."},
      {18, "There are no more files."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {50, "The request is not supported."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {111, "The file name is too long."},
      {112, "There is not enough space on the disk."},
      {121, "The semaphore timeout period has expired."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {145, "The directory is not empty."},
      {161, "The specified path is invalid."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {288, "Attempt to release mutex not owned by caller."},
      {535, "There is a process on other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {997, "Overlapped I/O operation is in progress."},
      {1010, "The configuration registry key is invalid."},
      {1011, "The configuration registry key could not be opened."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1021, "Cannot create a stable subkey under a volatile parent key."},
      {1060, "The specified service does not exist as an installed service."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {1168, "Element not found."},
      {1223, "The operation was canceled by the user."},
      {1460, "This operation returned because the timeout period expired."},
      {1816, "Not enough quota is available to process this command."},
  };
  return table;
}
}  // namespace

// Looks the code up and, when found, replaces the contents of *text with the message. On an
// unlisted code it returns false, leaves *text as it was and sets the calling thread's last error;
// success does not touch the last error. Code 7, for example, has no entry, so the result is false
// with 317 recorded.
bool SystemErrorMessage(uint32_t code, std::string* text) {
  auto it = Table().find(code);
  if (it == Table().end()) {
    // Overwrites the caller's last error. The code being looked up came in by value, so passing
    // LastError() works, but a caller that still needs the old code must have kept it.
    SetLastError(kMrMidNotFound);
    return false;
  }
  // A null text turns the call into a test of whether the code is known. The std::string is made
  // first because two C strings cannot be joined with +. Code 5 gives "Access is denied." plus CR
  // and LF, 17 + 2 = 19 characters.
  if (text) *text = std::string(it->second) + "\r\n";
  return true;
}

}  // namespace plat
