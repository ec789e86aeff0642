// SPDX-License-Identifier: MIT
// Process entry: signal handling, the settings file, and the daemon's jobs.
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <iostream>
#include <locale>
#include <pthread.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "UserStatusController.h"
#include "biometry.h"
#include "commandline.h"
#include "config.h"
#include "environment.h"
#include "privatefile.h"
#include "signalstack.h"
#include "servicenotify.h"
#include "timer.h"

namespace {

void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

// Decimal text of a small non-negative number without allocating.
void writeNumber(int fd, int value)
{
    char digits[16];
    int pos = sizeof digits;
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && pos > 0);
    writeAll(fd, digits + pos, sizeof digits - pos);
}

void perrorSafe(const char* message, int error)
{
    writeText(STDERR_FILENO, message);
    writeText(STDERR_FILENO, ": ");
    const char* description = strerrordesc_np(error);
    writeText(STDERR_FILENO, description != nullptr ? description : "Unknown error");
    writeText(STDERR_FILENO, "\n");
}

} // namespace

// Runs inside the signal: only write(2), backtrace and _exit.
void sigsegvHandler(int sig)
{
    writeText(STDOUT_FILENO, "Resive SIGSEGV. Shutting down. Check the log. sig num");
    writeNumber(STDOUT_FILENO, sig);
    writeText(STDOUT_FILENO, "\n");

    static void* frames[1000];
    const int count = backtrace(frames, 1000);
    // The backtrace may quote settings: the owner's alone, and never through a planted link.
    const int fd = privatefile::openForWriting("log__SIGSEGV.txt");
    if (fd < 0) {
        perrorSafe("Failed to open file on writing!", errno);
        _exit(1);
    }
    backtrace_symbols_fd(frames, count, fd);
    if (::close(fd) != 0)
        perrorSafe("Failed to close file!", errno);
    _exit(1);
}

// SIGINT and SIGTERM are taken by a thread of their own (sigwait), so the
// logging they need runs outside signal context.
void sigtermHandler(int sig)
{
    const std::string message = "Resive signal N: " + std::to_string(sig);
    configApp.LogWarning(100, message);
    configApp.writeLog();
    std::cout.flush();
    std::fflush(nullptr);
    // The other threads are still running: end without tearing down the
    // objects they use.
    _exit(1);
}

namespace {

void installSignalHandlers()
{
    // Load the unwinder now: backtrace() allocates on its first call, which
    // must not happen inside the SIGSEGV handler.
    void* warmUp[2];
    backtrace(warmUp, 2);

    // The main thread takes a signal sent to the process (kill -SEGV) first,
    // so its stack needs the same room as every other thread's.
    static signalstack::ThreadStack mainStack;

    struct sigaction action {};
    action.sa_handler = sigsegvHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigaction(SIGSEGV, &action, nullptr);

    // Blocked in every thread created from here on; the waiter takes them.
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGINT);
    sigaddset(&terminating, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
    std::thread([terminating]() {
        signalstack::ThreadStack signalStack;
        for (;;) {
            int sig = 0;
            if (sigwait(&terminating, &sig) == 0)
                sigtermHandler(sig);
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    const environment::Outcome ownEnvironment = environment::makeOwn();
    installSignalHandlers();
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());

    Logger::takePrimaryLogDirFromEnvironment();
    // --help and --version answer and end here; any other argument is refused.
    if (const int status = commandline::handle(argc, argv, std::cout, std::cerr); status >= 0)
        return status;
    Config::LogerInfo(ownEnvironment.summary);

    const bool configAppFileLoaded = configApp.loadXMLFile();
    configApp.writeLog();
    if (!configAppFileLoaded) {
        // Which file, from where, and which log: on standard error, before the fixed last line.
        std::cerr << commandline::settingsNotLoaded(configApp, "biometryservice") << std::flush;
        std::cout << "Config file is not loaded! Shutting down. Check the log." << std::endl;
        return 0;
    }

    Timer biometryTimer;
    Timer UserStatusTimer;
    UserStatusController UserStatusCtl;
    std::condition_variable cv;
    // Guards only the "first settings cycle finished" state that cv carries.
    std::mutex firstCycleMutex;
    bool firstCycleDone = false;
    Biometry biometry(&configApp);
    Timer configUpdateTimer;

    auto watcherJob = [&UserStatusCtl, &biometry]() { UserStatusCtl.watch(&biometry); };

    auto settingsJob = [&]() {
        const bool backendUrlPresence = configApp.getSettings();
        configApp.writeLog();
        if (backendUrlPresence) {
            biometryTimer.setInterval(Config::biometryTimerInterval);
            configUpdateTimer.setInterval(Config::intervalConfigUpdateTimer);
            configUpdateTimer.setIntervalOnErrorSend(Config::intervalConfigUpdateTimerOnErr);
            if (Config::UnlockByFace_isOn) {
                if (UserStatusTimer.isStopped())
                    UserStatusTimer.setInterval(watcherJob, Config::UnlockByFace_frameTime).detach();
                else
                    UserStatusTimer.setInterval(Config::UnlockByFace_frameTime);
            } else {
                UserStatusTimer.stop();
            }
        }
        {
            std::lock_guard<std::mutex> lock(firstCycleMutex);
            firstCycleDone = true;
        }
        cv.notify_one();
    };

    auto feedJob = [&biometry]() {
        biometry.performSendBiometryDataTimelyRequest(true, -1, true);
        biometry.writeLog();
    };

    // Until a settings cycle succeeds, feed cycles keep the pause of the
    // settings file: with no pause at all, a daemon whose backend is not
    // reachable would run cycles back to back at full CPU.
    biometryTimer.setInterval(Config::biometryTimerInterval);
    configUpdateTimer.setIntervalOnErrorSend(Config::intervalConfigUpdateTimerOnErr);
    configUpdateTimer.setInterval(settingsJob, Config::intervalConfigUpdateTimer).detach();
    {
        std::unique_lock<std::mutex> lock(firstCycleMutex);
        // A settings cycle is bounded by the backend time-outs; wake now and
        // then anyway so that this wait can never hang unnoticed.
        while (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return firstCycleDone; })) {
            configApp.LogWarning(101, "Still waiting for the first settings cycle.");
            configApp.writeLog();
        }
    }

    servicenotify::ready();

    biometry.start();
    biometry.writeLog();
    // Only the feed loop keeps the watchdog alive: a feed cycle that hangs
    // makes the service manager restart the daemon.
    const int watchdogSliceMs = servicenotify::watchdogSliceMs();
    if (watchdogSliceMs > 0)
        biometryTimer.setKeepAlive(servicenotify::watchdog, watchdogSliceMs);
    std::thread feedThread = biometryTimer.setInterval(feedJob, -1);
    feedThread.join();

    biometry.stop();
    biometry.writeLog();
    return 0;
}
