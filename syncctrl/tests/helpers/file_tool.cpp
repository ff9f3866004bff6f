// Another program working on the sync folder, through the platform layer.
// Commands (argv[1]); paths are Windows paths; the exit code is 0 on
// success, else the layer's error code:
//   hold <path> <share> <ready event> <release event> [lock|create]
//                         opens the file for reading and writing with the
//                         given share mode (0..7), with "lock" also locks
//                         the whole file exclusively, with "create" makes it
//                         (it must not exist yet), sets the ready event and
//                         keeps the file open until the release event is set
//                         (at most 60 s)
//   delete <path>         deletes the file
//   rename <from> <to>    gives the item a new name (MoveFile)
//   write <path> <text>   replaces the file's contents with the text
//   scribble <path>       overwrites the first bytes in place as a program
//                         outside the platform layer does (no share modes,
//                         no locks), keeping the size
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace {

std::u16string Arg(char** argv, int i) { return plat::Utf8To16(argv[i]); }

int Result(bool ok) { return ok ? 0 : static_cast<int>(plat::LastError()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  std::string cmd = argv[1];
  const std::string how = argc == 7 ? argv[6] : "";
  if (cmd == "hold" && (argc == 6 || how == "lock" || how == "create")) {
    uint32_t share = static_cast<uint32_t>(std::atoi(argv[3]));
    uint32_t disposition = how == "create" ? plat::fdisp::kCreateNew : plat::fdisp::kOpenExisting;
    plat::File f =
        plat::File::Open(Arg(argv, 2), plat::faccess::kGenericRead | plat::faccess::kGenericWrite, share, disposition);
    if (!f) return Result(false);
    if (how == "lock" && !f.Lock(0, ~0ull >> 1, plat::frlock::kExclusive | plat::frlock::kFailImmediately))
      return Result(false);
    plat::UniqueKHandle ready(plat::OpenEventObject(Arg(argv, 4)));
    plat::UniqueKHandle release(plat::OpenEventObject(Arg(argv, 5)));
    if (!ready || !release) return 101;
    plat::SetEventObject(ready.get());
    return plat::WaitForObject(release.get(), 60000) == plat::kWaitObject0 ? 0 : 102;
  }
  if (cmd == "delete") return Result(plat::DeleteFile(Arg(argv, 2)));
  if (cmd == "rename" && argc == 4) return Result(plat::MoveFile(Arg(argv, 2), Arg(argv, 3)));
  if (cmd == "write" && argc == 4) {
    plat::File f = plat::File::Open(Arg(argv, 2), plat::faccess::kGenericWrite, plat::fshare::kAll,
                                    plat::fdisp::kOpenExisting);
    if (!f) return Result(false);
    uint32_t written = 0;
    std::string text = argv[3];
    if (!f.Truncate(0) || !f.WriteAt(0, text.data(), static_cast<uint32_t>(text.size()), &written))
      return Result(false);
    return 0;
  }
  if (cmd == "scribble") {
    int fd = ::open(plat::HostPathOf(Arg(argv, 2)).c_str(), O_WRONLY);
    if (fd < 0) return 2;
    static const char kText[] = "rewritten by another program";
    bool ok = ::pwrite(fd, kText, sizeof kText - 1, 0) == static_cast<ssize_t>(sizeof kText - 1);
    ::close(fd);
    return ok ? 0 : 29;
  }
  return 100;
}
