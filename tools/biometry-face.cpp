// SPDX-License-Identifier: MIT
// Diagnostic command line: runs the face driver on image files and prints one JSON line per file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "BiometryDriver.h"
#include "FaceJson.h"
#include "ModelFiles.h"
#include "environment.h"

namespace {

// With --help this goes to standard output; after an argument error it goes to standard error.
void usage(std::ostream& out)
{
    out << "usage: biometry-face [--data DIR] [--repeat N] IMAGE...\n"
           "Runs the face driver on each image file and prints one JSON object per line:\n"
           "file, errCode, message, detectionsCount, descriptors (feed document face objects),\n"
           "elapsedMicroseconds (the median of N runs with --repeat).\n"
           "Default DIR: the first that holds the face models of "
        << fsdk::defaultModelDirectoriesText()
        << "\n"
           "Exit status: 0 when every file was processed, 1 when a file could not be read,\n"
           "2 on bad arguments or when the face engine cannot start.\n";
}

// Empty when the file was read; else why not.
std::string readFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    // stat runs before the stream is opened, so a missing path reports the system error text
    // instead of a generic open failure.
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    // A directory opens as a stream and fails only when read.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "cannot be opened";
    // Reading to the end sets the end-of-file state, so only bad() marks a real read error.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return file.bad() ? "read error" : "";
}

// Declared ahead so that main can precede run's definition in this file.
int run(int argc, char** argv);

} // namespace

int main(int argc, char** argv)
{
    // As the daemon does: its own PATH and HOME, no other variable of the
    // caller; without the log line, which would reach the JSON lines.
    environment::makeOwn(); // its information line is not logged: standard output is the result
    // Any exception escaping run, including one from the face engine, becomes exit status 2 with
    // its message on standard error.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "biometry-face: " << e.what() << "\n";
        return 2;
    }
}

namespace {

int run(int argc, char** argv)
{
    std::string dataPath;
    long repeat = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        // Both options take the next argument as their value, which is why i is advanced past it.
        if (arg == "--data" || arg == "--repeat") {
            if (i + 1 >= argc) {
                std::cerr << "biometry-face: " << arg << " needs a value\n";
                usage(std::cerr);
                return 2;
            }
            const std::string value = argv[++i];
            if (arg == "--data") {
                dataPath = value;
            } else {
                char* end = nullptr;
                repeat = std::strtol(value.c_str(), &end, 10);
                // An empty value is rejected explicitly, because strtol then stops at the
                // terminating character and would pass the end check. "12x" fails the end check,
                // and "0" fails the range check.
                if (value.empty() || *end != '\0' || repeat < 1 || repeat > 100000) {
                    std::cerr << "biometry-face: --repeat needs a whole number from 1 to 100000, not \""
                              << value << "\"\n";
                    return 2;
                }
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::cerr << "biometry-face: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::cerr << "biometry-face: no image given\n";
        usage(std::cerr);
        return 2;
    }

    BiometryDriver::Extractor extractor;
    std::map<std::string, std::string> initParams { { "dataPath", fsdk::modelDirectory(dataPath) } };
    const BiometryDriver::Result started = extractor.init(&initParams);
    // Any non-zero code stops the tool before a file is read, so no JSON line is printed.
    if (started.errCode != 0) {
        std::cerr << "biometry-face: the face engine cannot start (code " << started.errCode
                  << "): " << FaceJson::messageUtf8(started.Message) << "\n";
        if (dataPath.empty())
            std::cerr << "biometry-face: no face models in " << fsdk::defaultModelDirectoriesText()
                      << "; scripts/setup.d/models.sh installs them, --data DIR names another directory\n";
        return 2;
    }

    // Only an unreadable file sets status to 1. A face-engine error on a readable file is reported
    // in that file's errCode field and still exits 0.
    int status = 0;
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes;
        const std::string readError = readFile(file, bytes);
        if (!readError.empty()) {
            std::cerr << "biometry-face: cannot read " << file << ": " << readError << "\n";
            status = 1;
            continue;
        }
        std::vector<long long> elapsed;
        nlohmann::json line;
        // Every run repeats the full extraction for the timing, but the JSON fields are taken from
        // the last run only.
        for (long run = 0; run < repeat; ++run) {
            const auto start = std::chrono::steady_clock::now();
            BiometryDriver::FaceDescriptorResult result
                = extractor.getFaceDescriptors(bytes.data(), bytes.size());
            elapsed.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start)
                                  .count());
            if (run + 1 == repeat) {
                line["file"] = file;
                line["errCode"] = result.errCode;
                line["message"] = FaceJson::messageUtf8(result.Message);
                line["detectionsCount"] = result.detectionsCount;
                line["descriptors"] = FaceJson::faceObjects(result);
            }
            // Each result is disposed of, including the last one after its fields have been copied
            // into line.
            extractor.faceDescriptorResultDispose(std::move(result));
        }
        // The median is the element at index size/2, which is the upper middle for even counts.
        // For example, times 10, 30, 20 and 40 give index 2, which is 30; one run gives its own
        // time.
        std::nth_element(elapsed.begin(), elapsed.begin() + elapsed.size() / 2, elapsed.end());
        line["elapsedMicroseconds"] = elapsed[elapsed.size() / 2];
        // File names need not be UTF-8; replace what is not rather than fail.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    // The status is 1 if any file could not be read, otherwise 0.
    return status;
}

} // namespace
