// SPDX-License-Identifier: MIT
// The video4linux nodes of this machine as sysfs describes them: which belong to one camera.
#pragma once

#include <string>
#include <vector>

namespace videonodes {

struct VideoNode {
    std::string name; // "video0"
    std::string devicePath; // "/dev/video0"
    std::string device; // the hardware it belongs to (resolved .../device link); empty when none
    int index = -1; // the node's index within its device (0: uvcvideo's capture node)
    unsigned major = 0;
    unsigned minor = 0;
};

// Every node under <sysfs>/class/video4linux, by name ("video2" before "video10").
std::vector<VideoNode> list();

// The node a path (a device file or a link to one) stands for; name empty when unknown.
VideoNode nodeOf(const std::string& path);

// The other nodes of the hardware that path belongs to, lowest index first
// (uvcvideo gives every camera a capture node and a metadata node).
std::vector<VideoNode> siblingsOf(const std::string& path);

// For the error about a node without video capture: "; the capture node of
// the same camera is /dev/video0", or that none was found.
std::string captureNodeHint(const std::string& path);

// Links under <dev>/v4l/by-id and <dev>/v4l/by-path that lead to the same
// device as path: the names under which a camera that comes back is found.
std::vector<std::string> stableNamesOf(const std::string& path);

// Roots of the file systems read ("/sys" and "/dev"); tests point them at a
// tree of their own. Empty arguments restore the system's.
void setRoots(const std::string& sysfs, const std::string& dev);

} // namespace videonodes
