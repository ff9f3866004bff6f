#pragma once
// Two file facilities beside plat/file.h: symbolic links handled as
// themselves (tree copies recreate a link instead of following it), and the
// access check of the current process on a path (the read-only attribute
// counts against writes, as plat enforces it).
#include <string_view>

namespace plat {

// True when the path's last component is a symbolic link (not followed).
bool IsSymbolicLink(std::u16string_view path);

// Makes `to` a symbolic link with the same target text as the link `from`,
// replacing a file or link at `to` (never a folder: 5). False with the last
// error set (2/3 when `from` is missing, 87 when it is no link).
bool CopySymbolicLink(std::u16string_view from, std::u16string_view to);

// Whether this process may read, write and/or execute (traverse, for
// folders) the path: the host's effective-id access check, and for writes
// also a clear READONLY attribute on files. False with 2/3 when missing.
bool CheckFileAccess(std::u16string_view path, bool read, bool write, bool execute);

}  // namespace plat
