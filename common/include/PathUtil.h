#pragma once
// Path forms and path parts. Paths are UTF-16 Windows paths ("\" on the
// local disk, "/" in server and sync-root-relative forms) and may be longer
// than 260 characters.
#include <cstdint>
#include <string>
#include <string_view>

// ---- Long-path forms -----------------------------------------------------------------
// Splits `path` into its existing leading part (`prefix`, always with
// "\\?\") and the rest (prepended to `rest`). Tests the path and its two
// nearest ancestors only. 0 when an existing prefix was found, 1 when not.
int SplitExistingPathPrefix(std::u16string_view path, std::u16string& prefix, std::u16string& rest);
// The path with its existing part in long form, without "\\?\".
std::u16string ToLongPathName(std::u16string_view path);
// The path itself when 247 characters or shorter; else its existing part in
// short form plus the rest without "\\?\", or "\\?\" + the path when the
// volume gives no shorter form.
std::u16string ToShortPathName(std::u16string_view path);
// `out` = the absolute form of `path`; true (and "\\?\" in front) when that
// form is longer than 260 characters. An empty path is copied and gives false.
bool MakeExtendedLengthPath(std::u16string_view path, std::u16string& out);
// Short form of a path whose absolute form is longer than 260 characters
// (logs a warning when the query fails), else the path itself.
std::u16string ToShortPathNameLogged(std::u16string_view path);
// Long form of the whole path, or the path itself.
std::u16string GetLongPathNameSimple(std::u16string_view path);
// 1 when the path's long form (more than two characters) is not a leading
// part of the root's long form (case ignored), else 0.
int LongPathLacksPrefix(std::u16string_view root, std::u16string_view path);
// Removes every "\\?\" from `path`, then, when `pattern` occurs (case
// ignored), cuts everything up to its end off and returns true.
bool StripPathThrough(std::u16string_view pattern, std::u16string& path);

// ---- Path parts ------------------------------------------------------------------------
// Drops trailing "/" and "\" but always keeps the first character.
std::u16string TrimTrailingPathSeparators(std::u16string_view path);
// Text after the last "/" or "\" of the trimmed path.
std::u16string GetLastPathComponent(std::u16string_view path);
std::string GetLastPathComponentA(std::string_view path);
// Text before the last "\" (empty when there is none), a view into `path`.
std::u16string_view GetPathParent(std::u16string_view path);
// Text before the last "/" of the trimmed path ("/" for an empty parent;
// the trimmed path itself when it has no "/").
std::u16string GetParentPathSlash(std::u16string_view path);
std::string GetParentPathSlashA(std::string_view path);
// The same with "\".
std::u16string GetParentPathBackslash(std::u16string_view path);
std::string GetParentPathBackslashA(std::string_view path);
// 0 when A lies within folder B, 1 when not, 2 when the same. Case and the
// kind of separator are ignored; B may occur anywhere in A (not only at the
// start).
int IsSubPath(std::u16string_view a, std::u16string_view b);
bool ContainsColon(std::u16string_view path);
// letter + ":" + the server path from its first "/" with "/" -> "\".
std::u16string DrivePathFromServerPath(char16_t letter, std::u16string_view server_path);
std::u16string SlashPathFromBackslashPath2(std::u16string_view path);
std::u16string BackslashPathFromSlashPath2(std::u16string_view path);

// ---- Icon cache flag (HKCU product root, "RefreshIconCache") ------------------------------
void SetIconCacheRefreshed();
uint32_t IsIconCacheRefreshed();

// ---- Server path forms ---------------------------------------------------------------
// The part from the first "\" on with every "\" made "/" (the whole path
// with "\" replaced when it has none).
std::u16string ToServerPath(std::u16string_view path);
// A server path in local form: the part from the first "/" on (the whole
// path when it has none) with every "/" made "\".
std::u16string ServerPathToLocal(std::u16string_view serverPath);
// Makes "\" "/" and "//" "/"; when the path has a "/" after its first
// character, rebuilds it as ". Public_Root/" + first component + owner +
// the rest from that "/" on and returns true.
bool ConvertPublicServerPath(std::u16string_view owner, std::u16string& path);
