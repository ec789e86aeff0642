// SPDX-License-Identifier: MIT
// Whether a file or folder the daemon reads as root is out of every other user's reach.
#include "trustedpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trustedpath {

namespace {

// Links followed in one check, as the kernel bounds one lookup: a loop ends here.
constexpr int maxLinks = 40;

// What the last component must be. Entry: something inside a checked folder.
enum class Target { File, Directory, Entry };

struct Walk {
    uid_t owner;
    int linksLeft = maxLinks;
};

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Verdict refused(const std::string& reason)
{
    Verdict verdict;
    verdict.reason = reason;
    return verdict;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::deque<std::string> components(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Empty when the owner and the mode keep other users out. `sticky` lets a
// folder that others may write pass when its sticky bit is set: they can add
// entries of their own there but not rename or remove ours, and whatever the
// walk takes from it next is checked for its owner in turn.
std::string ownerOrModeFault(const std::string& what, const struct stat& st, uid_t owner, bool sticky)
{
    if (st.st_uid != 0 && st.st_uid != owner)
        return what + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky && (st.st_mode & S_ISVTX) != 0))
        return what + " can be written by users other than its owner (mode " + octal(st.st_mode) + ")";
    return std::string();
}

std::string errnoText(const std::string& path, int error)
{
    return quoted(path) + ": " + std::strerror(error);
}

Verdict walk(const std::string& path, Target target, Walk& state);

// The folder itself is checked; each entry in it must be a trusted file or
// folder too (not followed further down: the face engine reads the files
// directly inside its data folder).
Verdict checkEntries(const std::string& folder, Walk& state)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return refused(errnoText(folder, errno));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (errno != 0)
        return refused(errnoText(folder, errno));
    for (const auto& name : names) {
        const Verdict verdict = walk(join(folder, name), Target::Entry, state);
        if (!verdict.trusted)
            return verdict;
    }
    Verdict verdict;
    verdict.trusted = true;
    return verdict;
}

Verdict walk(const std::string& path, Target target, Walk& state)
{
    if (path.empty())
        return refused("the path is empty");
    std::string absolute = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return refused("the working directory is unknown: " + std::string(std::strerror(errno)));
        absolute = join(cwd, path);
    }

    struct stat st { };
    if (::lstat("/", &st) != 0)
        return refused(errnoText("/", errno));
    std::string fault = ownerOrModeFault("the folder '/'", st, state.owner, true);
    if (!fault.empty())
        return refused(fault);

    std::deque<std::string> todo = components(absolute);
    std::string current = "/"; // free of links, and checked on the way down
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            current = parentOf(current);
            continue;
        }
        const std::string next = join(current, name);
        if (::lstat(next.c_str(), &st) != 0)
            return refused(errnoText(next, errno));
        if (S_ISLNK(st.st_mode)) {
            // Who may change a link is its owner (in a sticky folder) or its folder's (checked).
            if (st.st_uid != 0 && st.st_uid != state.owner)
                return refused("the link " + quoted(next) + " is owned by uid " + std::to_string(st.st_uid)
                    + ", not by root");
            if (--state.linksLeft < 0)
                return refused("too many symbolic links in " + quoted(path));
            std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t length = ::readlink(next.c_str(), buffer.data(), buffer.size());
            if (length < 0 || static_cast<size_t>(length) >= buffer.size())
                return refused(errnoText(next, length < 0 ? errno : ENAMETOOLONG));
            const std::string linkTarget(buffer.data(), static_cast<size_t>(length));
            std::deque<std::string> spliced = components(linkTarget);
            spliced.insert(spliced.end(), todo.begin(), todo.end());
            todo.swap(spliced);
            if (!linkTarget.empty() && linkTarget[0] == '/')
                current = "/";
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!todo.empty())
                return refused(quoted(next) + " is not a folder");
        } else {
            fault = ownerOrModeFault("the folder " + quoted(next), st, state.owner, true);
            if (!fault.empty())
                return refused(fault);
        }
        current = next;
    }

    // The file or folder itself (checked again when it was passed as a folder
    // on the way: no sticky exception here).
    if (::lstat(current.c_str(), &st) != 0)
        return refused(errnoText(current, errno));
    const bool isFile = S_ISREG(st.st_mode);
    const bool isDirectory = S_ISDIR(st.st_mode);
    if (target == Target::File && !isFile)
        return refused(quoted(current) + " is not a regular file");
    if (target == Target::Directory && !isDirectory)
        return refused(quoted(current) + " is not a folder");
    if (target == Target::Entry && !isFile && !isDirectory)
        return refused(quoted(current) + " is neither a regular file nor a folder");
    fault = ownerOrModeFault(
        (isDirectory ? "the folder " : "the file ") + quoted(current), st, state.owner, false);
    if (!fault.empty())
        return refused(fault);
    if (target == Target::Directory)
        return checkEntries(current, state);
    Verdict verdict;
    verdict.trusted = true;
    verdict.readableByOthers = isFile && (st.st_mode & S_IROTH) != 0;
    return verdict;
}

} // namespace

Verdict check(const std::string& path, Kind kind, uid_t owner)
{
    Walk state { owner };
    return walk(path, kind == Kind::File ? Target::File : Target::Directory, state);
}

Verdict check(const std::string& path, Kind kind)
{
    return check(path, kind, ::geteuid());
}

} // namespace trustedpath
