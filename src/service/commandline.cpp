// SPDX-License-Identifier: MIT
// The daemon's --help and --version, and the explanation of a settings file that did not load.
#include "commandline.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuiltIn.h"
#include "ModelFiles.h"
#include "config.h"
#include "logger.h"
#include "utilities.h"

namespace fs = std::filesystem;

namespace commandline {

namespace {

const char* const usageLine = "usage: biometryservice [--help | --version]\n";

std::string workingDirectory()
{
    std::error_code ec;
    const fs::path dir = fs::current_path(ec);
    return ec ? std::string("(unknown: ") + ec.message() + ")" : dir.string();
}

std::string logDirectoryText()
{
    std::string dir = Logger::primaryLogDir();
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

void printHelp(std::ostream& out)
{
    out << usageLine
        << "\n"
           "The biometric presence daemon: at an interval it asks the login manager who is\n"
           "logged in, takes camera frames, finds faces and sends them to the backend, whose\n"
           "answer can lock or unlock the session. It takes no other arguments and runs\n"
           "until SIGTERM. Run it through its unit:\n"
           "  systemctl start biometryservice    systemctl status biometryservice\n"
           "  journalctl -u biometryservice      (-p warning: its warnings and errors only)\n"
           "\n"
           "Settings: ../config/App.config from the working directory; from here that is\n"
           "  "
        << absoluteSettingsPath(configApp.configFilePath)
        << "\n"
           "  The unit runs it in "
        << BuiltIn::UnitWorkingDir
        << ", where that is\n"
           "  "
        << BuiltIn::ConfigDir
        << "/App.config.\n"
           "Log: "
        << logDirectoryText()
        << "/log_YYYY-MM-DD.txt, or the working directory when\n"
           "  that cannot be written; BIOMETRYSERVICE_LOG_DIR names another directory.\n"
           "  Every line is also written to standard output.\n"
           "Face models: the directory \"faceEngine.dataPath\" names; when it is empty,\n"
           "  the first that holds them of\n"
           "  "
        << fsdk::defaultModelDirectoriesText()
        << "\n"
           "Exit status: 0 when the settings file cannot be loaded, 1 after SIGTERM or\n"
           "  SIGINT (and after a crash), 2 on an argument it does not take.\n"
           "\n"
           "--version  the version, the face models this build was made for and whether\n"
           "           those in the default directory match them\n"
           "See biometryservice(8) for every setting and the log codes.\n";
}

void printVersion(std::ostream& out)
{
    out << "biometryservice " << BuiltIn::Version << "\n"
        << "build: "
        << utilities::appVersionString(static_cast<long>(BuiltIn::CompileTime), BuiltIn::GitCommitHash)
        << " (the version the backend is sent)\n";
    if (*BuiltIn::GitCommitHash != '\0')
        out << "commit: " << BuiltIn::GitCommitHash << "\n";
    out << "face models: " << BuiltIn::ModelsSource << ", SHA-256:\n";
    const std::string dir = fsdk::modelDirectory(std::string());
    const auto checks = fsdk::checkModelFiles(dir);
    size_t matching = 0;
    for (const auto& check : checks) {
        // The form of sha256sum, so that "sha256sum -c" can read these lines.
        out << check.expectedSha256 << "  " << check.name << "\n";
        if (check.matches())
            ++matching;
    }
    out << "models directory when \"faceEngine.dataPath\" is empty: " << dir << "\n";
    if (matching == checks.size()) {
        out << "all " << checks.size() << " files there match\n";
        return;
    }
    out << matching << " of " << checks.size() << " files there match:\n";
    for (const auto& check : checks) {
        if (check.matches())
            continue;
        out << "  " << check.name << ": ";
        if (!check.readError.empty())
            out << check.readError << "\n";
        else
            out << "differs, SHA-256 " << check.sha256 << "\n";
    }
}

// Why the settings file could not be read, or that it was read and refused.
std::string settingsFileProblem(const std::string& path)
{
    // Non-blocking: a FIFO in the file's place must not hold the message up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    struct stat st { };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        return "not a regular file";
    return "read, but not loaded (the log says why)";
}

} // namespace

int handle(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    if (argc <= 1)
        return -1;
    const std::string arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        printHelp(out);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        printVersion(out);
        return 0;
    }
    err << "biometryservice: ";
    if (argc > 2)
        err << "takes at most one argument\n";
    else
        err << "unknown argument '" << arg << "'\n";
    err << usageLine;
    return badArgumentStatus;
}

std::string absoluteSettingsPath(const std::string& configFilePath)
{
    std::error_code ec;
    const fs::path path = fs::absolute(configFilePath, ec);
    return ec ? configFilePath : path.lexically_normal().string();
}

std::string settingsNotLoaded(const Config& config, const std::string& program)
{
    const std::string path = absoluteSettingsPath(config.configFilePath);
    std::string text = program + ": settings file " + path + ": " + settingsFileProblem(path) + "\n";
    text += program + ": (" + config.configFilePath + " from the working directory " + workingDirectory()
        + ")\n";
    const std::string logFile = config.lastLogFile();
    if (!logFile.empty())
        text += program + ": log written to " + logFile + "\n";
    else
        text += program + ": no log file could be written (" + logDirectoryText()
            + " nor the working directory): the log lines are above\n";
    return text;
}

} // namespace commandline
