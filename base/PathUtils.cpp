/*
 * Takes paths apart and builds them as text, with a HostType choosing the syntax. Most functions
 * rest on rootLength and isSeparatorChar: the root is measured first and kept whole, and what
 * follows is split or joined at separators. splitPath and joinPathComponents convert to and from a
 * component list, the form normalizeComponents edits and relativePath compares. Links on disk play
 * no part in any of this.
 */
#include "base/PathUtils.h"

#include <unistd.h>

#include <cstdio>

namespace tavoro::base {

namespace {

char hostSeparator(HostType hostType) {
    return hostType == kHostWin32 ? '\\' : '/';
}

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isSeparatorChar(char c, HostType hostType) {
    return c == '/' || (hostType == kHostWin32 && c == '\\');
}

bool isListSeparatorChar(char c, HostType hostType) {
    return hostType == kHostWin32 ? c == ';' : c == ':';
}

size_t rootLength(std::string_view path, HostType hostType) {
    const size_t len = path.size();
    if (len == 0) {
        return 0;
    }
    if (hostType != kHostWin32) {
        return path[0] == '/' ? 1 : 0;
    }
    // The drive form is tested before any separator. "C:\x" gives 3, "C:x" gives 2 because it goes
    // on from the drive's current directory, and "1:x" has no root.
    if (len >= 2 && path[1] == ':') {
        if (!isDriveLetter(path[0])) {
            return 0;
        }
        return (len > 2 && isSeparatorChar(path[2], hostType)) ? 3 : 2;
    }
    if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) {
        return 4;
    }
    if (!isSeparatorChar(path[0], hostType)) {
        return 0;
    }
    if (len == 1 || !isSeparatorChar(path[1], hostType)) {
        return 1;
    }
    // A network path: the root runs through the separator that ends the server name.
    for (size_t i = 2; i < len; ++i) {
        // In "\\server\share" the separator at index 8 ends the server name, so the root is 9
        // long.
        if (isSeparatorChar(path[i], hostType)) {
            return i + 1;
        }
    }
    // Nothing ends the server name, so the whole path is the root. For "\\server" hasRoot then
    // answers false, as the last character is not a separator.
    return len;
}

size_t rootLength(const char* path, HostType hostType) {
    return path ? rootLength(std::string_view(path), hostType) : 0;
}

bool hasRoot(std::string_view path, HostType hostType) {
    const size_t root = rootLength(path, hostType);
    if (root == 0) {
        return false;
    }
    if (hostType != kHostWin32) {
        return true;
    }
    return isSeparatorChar(path[root - 1], hostType);
}

bool hasRoot(const char* path, HostType hostType) {
    return path && hasRoot(std::string_view(path), hostType);
}

std::string_view pathExtension(std::string_view path, HostType hostType) {
    for (size_t i = path.size(); i-- > 0;) {
        const char c = path[i];
        if (isSeparatorChar(c, hostType)) {
            break;
        }
        if (c == '.') {
            return path.substr(i);
        }
    }
    return path.substr(path.size());
}

std::string stripTrailingSeparators(std::string_view path, HostType hostType) {
    size_t len = path.size();
    while (len > 1 && isSeparatorChar(path[len - 1], hostType)) {
        --len;
    }
    return std::string(path.substr(0, len));
}

std::string ensureTrailingSeparator(std::string_view path, HostType hostType) {
    std::string result(path);
    if (!result.empty() && result.back() != '/' && result.back() != '\\') {
        result.push_back(hostSeparator(hostType));
    }
    return result;
}

bool splitDirAndBase(const char* path, HostType hostType, std::string* dir, std::string* base) {
    if (!path || !*path) {
        return false;
    }
    const std::string_view p(path);
    if (isSeparatorChar(p.back(), hostType)) {
        return false;
    }
    const size_t root = rootLength(p, hostType);
    size_t sep = p.size();
    // Stops at the root, whose own separators are not split points. For "C:\x" the root is 3 and
    // nothing is found from there on, so sep keeps p.size(), which means none.
    for (size_t i = p.size(); i-- > root;) {
        if (isSeparatorChar(p[i], hostType)) {
            sep = i;
            break;
        }
    }
    std::string_view dirPart;
    std::string_view basePart;
    if (sep != p.size()) {
        dirPart = p.substr(0, sep + 1);
        basePart = p.substr(sep + 1);
    } else {
        // A path that is all root, such as "C:", gives that root as directory and an empty base
        // name.
        dirPart = root ? p.substr(0, root) : std::string_view(".");
        basePart = p.substr(root);
    }
    if (dir) {
        // basePart still views `path` at this point, so `path` must not lie in the buffer of *dir.
        dir->assign(dirPart);
    }
    if (base) {
        base->assign(basePart);
    }
    return true;
}

std::string joinTwoPaths(std::string_view path1, std::string_view path2, HostType hostType) {
    if (path1.empty()) {
        return std::string(path2);
    }
    // "D:b" has a root but no separator after it, so it does not replace the first path and is
    // appended like a name.
    if (path2.empty() || hasRoot(path2, hostType)) {
        return std::string(path2.empty() ? path1 : path2);
    }
    std::string result(path1);
    if (result.size() > rootLength(path1, hostType) &&
        !isSeparatorChar(result.back(), hostType)) {
        result.push_back(hostSeparator(hostType));
    }
    result.append(path2);
    return result;
}

std::string joinTwoPaths(std::string_view path1, std::string_view path2) {
    return joinTwoPaths(path1, path2, kHostType);
}

namespace {

template <typename Pieces>
std::string joinPieces(const Pieces& pieces) {
    std::string result;
    bool first = true;
    for (const auto& piece : pieces) {
        // An absolute piece discards what was joined before it; an empty later piece changes
        // nothing.
        result = first ? std::string(piece) : joinTwoPaths(result, piece, kHostType);
        first = false;
    }
    return result;
}

}  // namespace

std::string joinPaths(const std::vector<std::string>& pieces) {
    return joinPieces(pieces);
}

std::string joinPaths(std::initializer_list<std::string_view> pieces) {
    return joinPieces(pieces);
}

std::vector<std::string> splitPath(std::string_view path, HostType hostType) {
    std::vector<std::string> result;
    const size_t root = rootLength(path, hostType);
    if (root) {
        result.emplace_back(path.substr(0, root));
    }
    size_t start = root;
    // Runs one step past the last character so that the final component is stored too; the size
    // test must therefore come before path[i]. Empty runs, as in "a//b", fail i > start.
    for (size_t i = root; i <= path.size(); ++i) {
        if (i == path.size() || isSeparatorChar(path[i], hostType)) {
            if (i > start) {
                result.emplace_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return result;
}

std::string joinPathComponents(const std::vector<std::string>& components, HostType hostType) {
    std::string result;
    if (components.empty()) {
        return result;
    }
    size_t total = 0;
    for (const auto& c : components) {
        // One separator is counted per component, so total is never below the final length.
        total += c.size() + 1;
    }
    if (total > 15) {
        result.reserve(total);
    }
    // True when the first component is all root, such as "/" or "C:\". An empty first component
    // also matches, as 0 equals 0.
    const bool leadingRoot =
        rootLength(components[0], hostType) == components[0].size();
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0 && !(i == 1 && leadingRoot)) {
            result.push_back(hostSeparator(hostType));
        }
        result.append(components[i]);
    }
    return result;
}

void normalizeComponents(std::vector<std::string>& components) {
    std::vector<std::string> result;
    result.reserve(components.size());
    for (auto& c : components) {
        if (c == ".") {
            continue;
        }
        if (c == "..") {
            // A kept ".." is not removed by the next one: "a", "..", ".." drops "a", then keeps
            // the last "..". Roots are not recognised, so ".." removes a leading "/" as well.
            if (!result.empty() && result.back() != "..") {
                result.pop_back();
            } else {
                result.push_back(std::move(c));
            }
            continue;
        }
        result.push_back(std::move(c));
    }
    if (result.empty()) {
        result.emplace_back(".");
    }
    components = std::move(result);
}

std::string relativePath(std::string_view base, std::string_view path, HostType hostType) {
    const auto baseParts = splitPath(base, hostType);
    const auto pathParts = splitPath(path, hostType);
    if (pathParts.size() < baseParts.size()) {
        return std::string(path);
    }
    for (size_t i = 0; i < baseParts.size(); ++i) {
        // Components must match exactly, case included even for Windows paths, and ".." is not
        // resolved. Repeated separators do not matter, since splitPath dropped them.
        if (baseParts[i] != pathParts[i]) {
            return std::string(path);
        }
    }
    const std::vector<std::string> rest(pathParts.begin() + baseParts.size(), pathParts.end());
    return joinPathComponents(rest, hostType);
}

bool movePath(const char* from, const char* to) {
    // On POSIX rename replaces an existing file at the target and fails across file systems.
    return from && to && std::rename(from, to) == 0;
}

bool pathExists(const char* path) {
    if (!path) {
        return false;
    }
    std::string p(path);
    // Trailing separators are ignored, but the root itself stays.
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
        p.pop_back();
    }
    // access follows symbolic links, so a dangling link counts as missing. The separators are gone
    // by now, so a regular file named with a trailing slash is found.
    return !p.empty() && ::access(p.c_str(), F_OK) == 0;
}

}  // namespace tavoro::base
