// SPDX-License-Identifier: MIT
// Every settings key the daemon knows: who may set it, its default and what it means.
#include "knownkeys.h"

#include <algorithm>
#include <iterator>

namespace {

const KnownKey table[] = {
    { "Backend.Url", KeySource::Anywhere, "(none)",
        "base URL of the backend, http:// or https:// only (another scheme is refused, error -31); empty: no "
        "requests" },
    { "Backend.isSslVerifyPeer", KeySource::Anywhere, "on",
        "verify the backend's certificate; only 0 or false turns it off (logged as warning 22)" },
    { "Backend.UseClientCertificate", KeySource::Anywhere, "off", "exactly 1 presents a client certificate" },
    { "Backend.ClientCertificatePath", KeySource::Anywhere, "(none)",
        "client certificate (PEM); root's, writable by no one else" },
    { "Backend.ClientPrivateKeyPath", KeySource::Anywhere, "(none)",
        "the client certificate's private key (PEM); root's, writable by no one else, best read by root "
        "only" },
    { "Backend.ClientPrivateKeyPassword", KeySource::Anywhere, "(none)",
        "the private key's pass phrase; never logged" },
    { "Backend.ConnectTimeout", KeySource::LocalFile, "15", "seconds to connect to the backend" },
    { "Backend.RequestTimeout", KeySource::LocalFile, "60", "seconds for one whole exchange" },
    { "Backend.MaxAnswerSize", KeySource::LocalFile, "1048576",
        "bytes an answer may have (1024 to 67108864); a larger one is a failed transfer" },
    { "feedInterval", KeySource::Anywhere, "60", "seconds between feed cycles (alias feed_interval)" },
    { "intervalConfigUpdateTimer", KeySource::Anywhere, "900", "seconds between settings updates" },
    { "intervalConfigUpdateTimerOnErr", KeySource::Anywhere, "30",
        "seconds before the next settings update after a failed send" },
    { "maxNumBadFrame", KeySource::Anywhere, "30", "capture attempts per cycle" },
    { "numLogsDay", KeySource::Anywhere, "7", "log files kept" },
    { "isSaveConfig", KeySource::Anywhere, "off",
        "write settings received from the backend back to the file (mode 0600)" },
    { "Debug.VerboseLog", KeySource::Anywhere, "off", "information lines in the log" },
    { "Debug.WriteFrames", KeySource::Anywhere, "off", "keep every captured frame in /tmp/ORV_Images" },
    { "Debug.ForceSendBiometry", KeySource::Anywhere, "off",
        "capture in every cycle whatever the backend says" },
    { "Debug.FrameFiles", KeySource::LocalFile, "(none)",
        "a JPEG file or a directory of JPEG files served in name order instead of a camera (tests, demos)" },
    { "videoCaptureDevicePath", KeySource::Anywhere, "(none)",
        "the camera's device file (stable names such as /dev/v4l/by-id/... work); only video4linux character "
        "devices are opened" },
    { "Camera.ReleaseBetweenCaptures", KeySource::Anywhere, "off",
        "close the direct camera after each cycle's captures and open it again for the next (its light goes "
        "off "
        "and other programs may use it meanwhile); off keeps it streaming from start-up" },
    { "videoCaptureDeviceIndex", KeySource::Anywhere, "(none)",
        "no effect: accepted from older settings files, read by nothing (videoCaptureDevicePath names the "
        "camera); with Debug.VerboseLog an information line says so" },
    { "videoOutputDevicePath", KeySource::Anywhere, "(none)",
        "when set, frames go through the GStreamer relay, which also feeds this virtual camera" },
    { "Relay.FeedEveryFrame", KeySource::Anywhere, "off",
        "decode and write every camera frame into the virtual camera, for readers the relay cannot see (a "
        "container with a device node of its own); off: only while another program holds it open or a frame "
        "is wanted" },
    { "vdiViewersName", KeySource::Anywhere, "(none)",
        "executable names of VDI viewer programs reported when the session's user runs them, separated by "
        ";" },
    { "faceEngine.dataPath", KeySource::Anywhere, "(none)",
        "directory of the face models; root's, as are its files, writable by no one else" },
    { "MetaInfo.FallbackUDID", KeySource::Anywhere, "host name", "the workstation's identifier" },
    { "notification_of_photoshooting", KeySource::Anywhere, "off",
        "notify the user before a photo is taken" },
    { "notification_of_photoshooting_message", KeySource::Anywhere, "(none)", "the notification's text" },
    { "firstNotifyText", KeySource::Anywhere, "(none)", "the notification's text for the first photo" },
    { "UnlockByFace.isOn", KeySource::Anywhere, "off",
        "watch the session and look for a face while it is locked" },
    { "UnlockByFace.startTimeout", KeySource::Anywhere, "5000",
        "milliseconds to wait after the session locks before looking" },
    { "UnlockByFace.frameTime", KeySource::Anywhere, "1200",
        "milliseconds between polls of the session state" },
};

} // namespace

const KnownKey* knownKeysBegin()
{
    return std::begin(table);
}

const KnownKey* knownKeysEnd()
{
    return std::end(table);
}

const KnownKey* findKnownKey(const std::string& name)
{
    const auto it = std::find_if(
        std::begin(table), std::end(table), [&name](const KnownKey& key) { return name == key.name; });
    return it == std::end(table) ? nullptr : it;
}
