// SPDX-License-Identifier: MIT
// Counting the virtual camera's other holders from its open and close events.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "fake_v4l2_device.h"
#include "outputreaders.h"
#include "test_support.h"

using testsupport::ScratchDir;
using Readers = OutputReaders::Readers;
using Probe = OutputReaders::Probe;

namespace {

int openRead(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace

// update is told how many of the device's open files are the caller's own and reports whether any
// other holder remains.
TEST(OutputReadersTest, CountsOpenFilesWhateverPathOrDescriptorCopyReachesThem)
{
    ScratchDir dir;
    const std::string device = dir.file("video9");
    testsupport::writeFile(device, "");
    // A symlink reaches the same file by another path, so an open through it must still be
    // counted.
    ASSERT_EQ(symlink(device.c_str(), dir.file("by-id").c_str()), 0);
    OutputReaders readers(device);
    ASSERT_GE(readers.fd(), 0) << readers.error();
    EXPECT_EQ(readers.update(0), Readers::None);

    const int own = openRead(device); // stands for the sink's handle
    EXPECT_EQ(readers.update(1), Readers::None);
    // After the caller's one open is counted, update(1) reports None; the same open counted as
    // foreign gives Some.
    EXPECT_EQ(readers.update(0), Readers::Some);

    const int viaLink = openRead(dir.file("by-id"));
    // A duplicated descriptor shares the open file, so it adds nothing to openHandles, which stays
    // at 2 for own and viaLink.
    const int copy = dup(viaLink); // the same open file: no event
    EXPECT_EQ(readers.update(1), Readers::Some);
    EXPECT_EQ(readers.openHandles(), 2);
    close(viaLink);
    // Closing one of two descriptors on an open file gives no close event; only the last close, of
    // copy, releases it.
    EXPECT_EQ(readers.update(1), Readers::Some) << "a copy of the descriptor still holds it";
    close(copy);
    EXPECT_EQ(readers.update(1), Readers::None);
    close(own);
    EXPECT_EQ(readers.update(0), Readers::None);
    EXPECT_EQ(readers.openHandles(), 0);
}

// Once the watched file is gone, Unknown sticks even when a new file appears at the same path.
TEST(OutputReadersTest, CountIsLostForGoodWhenTheFileGoesOrWasNeverWatched)
{
    ScratchDir dir;
    const std::string device = dir.file("video9");
    testsupport::writeFile(device, "");
    OutputReaders readers(device);
    ASSERT_GE(readers.fd(), 0);
    ASSERT_EQ(unlink(device.c_str()), 0); // the module unloaded, the device unplugged
    EXPECT_EQ(readers.update(0), Readers::Unknown);
    testsupport::writeFile(device, "");
    EXPECT_EQ(readers.update(0), Readers::Unknown) << "a new file at the path is not the one watched";

    OutputReaders missing(dir.file("video10"));
    EXPECT_EQ(missing.fd(), -1);
    // A path that cannot be watched gives fd -1, an error naming the path, and Unknown from every
    // update.
    EXPECT_NE(missing.error().find("video10"), std::string::npos) << missing.error();
    EXPECT_EQ(missing.update(0), Readers::Unknown);

    OutputReaders told(dir.file("video9"));
    // markUnknown alone makes update report Unknown on a file that exists.
    told.markUnknown();
    EXPECT_EQ(told.update(0), Readers::Unknown);
}

// What the device says decides whether its readers can be counted from now on.
TEST(OutputReadersTest, ProbeTellsAnIdleLoopbackFromOneHeldElsewhere)
{
    struct Case {
        const char* name;
        const char* driver;
        unsigned long refused; // a request the device refuses with EINVAL, 0 none
        int openErrno;
        Probe expected;
    };
    // The driver name, one request refused with EINVAL, and an errno for open decide the Probe: a
    // loop-back with no capture format is Idle, one with a format is HeldElsewhere, any other
    // driver is NotLoopback, and a refused QUERYCAP or open is Failed.
    const Case cases[] = {
        { "idle loop-back: no capture format", "v4l2 loopback", VIDIOC_G_FMT, 0, Probe::Idle },
        { "loop-back still holding a format", "v4l2 loopback", 0, 0, Probe::HeldElsewhere },
        { "a camera or another output device", "uvcvideo", 0, 0, Probe::NotLoopback },
        { "no answer to QUERYCAP", "v4l2 loopback", VIDIOC_QUERYCAP, 0, Probe::Failed },
        { "too many openers", "v4l2 loopback", 0, EBUSY, Probe::Failed },
    };
    for (const Case& c : cases) {
        FakeV4l2Device device("/dev/video9", {});
        device.setDriverName(c.driver);
        if (c.refused != 0)
            device.refuse(c.refused, EINVAL);
        // A zero errno leaves open allowed.
        device.refuseOpen(c.openErrno);
        std::string detail;
        EXPECT_EQ(OutputReaders::probeLoopback("/dev/video9", detail), c.expected)
            << c.name << ": " << detail;
        // Whatever the outcome, the probe must close every descriptor it opened.
        EXPECT_EQ(device.openDescriptors(), 0) << c.name;
    }

    // The path comes from the settings: anything but a video device is not opened.
    ScratchDir dir;
    testsupport::writeFile(dir.file("notes"), "x");
    std::string detail;
    EXPECT_EQ(OutputReaders::probeLoopback(dir.file("notes"), detail), Probe::NotLoopback);
    // The detail names what was found at the path, here a regular file, in place of a device.
    EXPECT_EQ(detail, "a regular file");
}
