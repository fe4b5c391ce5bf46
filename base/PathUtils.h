#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Taking file-system paths apart and putting them together as plain UTF-8 strings, for either
// of two path syntaxes. Only pathExists and movePath touch the file system.
namespace tavoro::base {

enum HostType : int {
    kHostPosix = 0,  // '/' separates; ':' separates list entries
    kHostWin32 = 1,  // '/' and '\' separate, '\' is inserted; ';' separates list entries
};

// The syntax of the system this library runs on.
inline constexpr HostType kHostType = kHostPosix;

bool isSeparatorChar(char c, HostType hostType);
bool isListSeparatorChar(char c, HostType hostType);

// Length of the root prefix of `path` ("/", "C:\", "\\server\", ...), 0 when there is none.
size_t rootLength(std::string_view path, HostType hostType);
// A null path counts as empty.
size_t rootLength(const char* path, HostType hostType);

// True when the path is absolute: it has a root, and on Windows that root ends in a separator.
bool hasRoot(std::string_view path, HostType hostType);
bool hasRoot(const char* path, HostType hostType);

// The extension of the last component including its dot, or an empty view. The view points
// into `path`.
std::string_view pathExtension(std::string_view path, HostType hostType);

// Copy without trailing separators, never shorter than one character.
std::string stripTrailingSeparators(std::string_view path, HostType hostType);

// Copy ending in a separator; an empty path stays empty.
std::string ensureTrailingSeparator(std::string_view path, HostType hostType);

// Splits `path` into its directory (with the final separator) and its base name. False for a
// null or empty path or one ending in a separator; the outputs are then left alone. Each output
// is written only when given.
bool splitDirAndBase(const char* path, HostType hostType, std::string* dir, std::string* base);

// Joins two paths with one separator; an absolute second path replaces the first.
std::string joinTwoPaths(std::string_view path1, std::string_view path2, HostType hostType);
std::string joinTwoPaths(std::string_view path1, std::string_view path2);

// Joins the pieces left to right with joinTwoPaths for the system's syntax.
std::string joinPaths(const std::vector<std::string>& pieces);
std::string joinPaths(std::initializer_list<std::string_view> pieces);

// Component list of a path: the root prefix (if any) first, then the non-empty pieces between
// separators.
std::vector<std::string> splitPath(std::string_view path, HostType hostType);

// The components joined with the host separator; none is inserted after a leading root.
std::string joinPathComponents(const std::vector<std::string>& components, HostType hostType);

// Drops "." entries and resolves ".." against the preceding entry; an empty result becomes ".".
void normalizeComponents(std::vector<std::string>& components);

// `path` relative to `base` when `base` is a leading run of its components, else `path`.
std::string relativePath(std::string_view base, std::string_view path, HostType hostType);

// rename(from, to); true on success.
bool movePath(const char* from, const char* to);

// True when the path exists; trailing separators are ignored.
bool pathExists(const char* path);

}  // namespace tavoro::base
