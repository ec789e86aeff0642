// SPDX-License-Identifier: MIT
// The video4linux nodes of this machine as sysfs describes them: which belong to one camera.
#include "videonodes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "v4l2syscalls.h"

namespace fs = std::filesystem;

namespace videonodes {

namespace {

std::mutex rootsMutex;
std::string sysfsRoot = "/sys";
std::string devRoot = "/dev";

std::pair<std::string, std::string> roots()
{
    std::lock_guard<std::mutex> lock(rootsMutex);
    return { sysfsRoot, devRoot };
}

std::string firstLine(const fs::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "video10" after "video2".
bool byNumber(const VideoNode& a, const VideoNode& b)
{
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    return a.name < b.name;
}

} // namespace

void setRoots(const std::string& sysfs, const std::string& dev)
{
    std::lock_guard<std::mutex> lock(rootsMutex);
    sysfsRoot = sysfs.empty() ? "/sys" : sysfs;
    devRoot = dev.empty() ? "/dev" : dev;
}

std::vector<VideoNode> list()
{
    const auto [sysfs, dev] = roots();
    std::vector<VideoNode> nodes;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(sysfs) / "class/video4linux", error), end; !error && it != end;
         it.increment(error)) {
        VideoNode node;
        node.name = it->path().filename().string();
        node.devicePath = dev + "/" + node.name;
        std::error_code linkError;
        const fs::path device = fs::canonical(it->path() / "device", linkError);
        if (!linkError)
            node.device = device.string();
        const std::string index = firstLine(it->path() / "index");
        node.index = index.empty() ? -1 : std::atoi(index.c_str());
        unsigned major = 0, minor = 0;
        if (std::sscanf(firstLine(it->path() / "dev").c_str(), "%u:%u", &major, &minor) == 2) {
            node.major = major;
            node.minor = minor;
        }
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(), byNumber);
    return nodes;
}

VideoNode nodeOf(const std::string& path)
{
    struct stat st { };
    if (path.empty() || v4l2Syscalls().stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return VideoNode();
    for (VideoNode& node : list()) {
        if (node.major == major(st.st_rdev) && node.minor == minor(st.st_rdev))
            return node;
    }
    return VideoNode();
}

std::vector<VideoNode> siblingsOf(const std::string& path)
{
    const VideoNode own = nodeOf(path);
    std::vector<VideoNode> siblings;
    if (own.name.empty() || own.device.empty())
        return siblings;
    for (VideoNode& node : list()) {
        if (node.name != own.name && node.device == own.device)
            siblings.push_back(std::move(node));
    }
    std::stable_sort(siblings.begin(), siblings.end(),
        [](const VideoNode& a, const VideoNode& b) { return a.index < b.index; });
    return siblings;
}

std::string captureNodeHint(const std::string& path)
{
    const std::vector<VideoNode> siblings = siblingsOf(path);
    if (siblings.empty())
        return "; no other node of the same device was found";
    std::string names;
    for (const VideoNode& node : siblings)
        names += (names.empty() ? "" : " or ") + node.devicePath;
    return "; the capture node of the same camera is " + names;
}

std::vector<std::string> stableNamesOf(const std::string& path)
{
    const auto [sysfs, dev] = roots();
    std::vector<std::string> names;
    struct stat own { };
    if (v4l2Syscalls().stat(path.c_str(), &own) != 0 || !S_ISCHR(own.st_mode))
        return names;
    for (const char* folder : { "v4l/by-id", "v4l/by-path" }) {
        std::error_code error;
        for (fs::directory_iterator it(fs::path(dev) / folder, error), end; !error && it != end;
             it.increment(error)) {
            struct stat st { };
            const std::string name = it->path().string();
            if (name != path && v4l2Syscalls().stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode)
                && st.st_rdev == own.st_rdev)
                names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace videonodes
