// SPDX-License-Identifier: MIT
// The GStreamer relay: camera to virtual output device, with JPEG frames on request.
#pragma once

#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pipeline description with two "%s" slots: the capture device path, then
// the output device path. Tests point it at another description.
extern const char* GstLaunchInfo;

int GXH_init(void);
int GXH_isInit(void);
// The paths are copied; a path that could change the description is refused
// by GXH_Start_launch.
int GXH_Set_launch_Param(const char* in, const char* out);
// Builds and runs the pipeline; returns when its main loop has ended.
int GXH_Start_launch(void);
int GXH_parse_launch(const char* format);
int GXH_start(void);
int GXH_play(void);
int GXH_pause(void);
int GXH_close(void);
int GXH_getWidth(void);
int GXH_getHeight(void);
int GXH_isStart(void);
const char* GXH_getErrMsg(void);
int GXH_getErrCod(void);
int GXH_isInFrame(void);
unsigned char* GXH_getFrame(void);
int GXH_getFrameLeng(void);
// Sets the request flag; the branch to this process opens until a frame
// has been copied or the request is withdrawn.
int GXH_SetNeadCapure(void);
int GXH_GetNeadCapure(void);
int GXH_DebugLogList(const char* fileName);
void GXH_Error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void GXH_Err_Set(const char* prefix, GstMessage* msg);
void GXH_LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GXH_Err_clear(void);
GstFlowReturn on_appSink(GstElement* sink, gpointer data);
gboolean GXbus_callback(GstBus* bus, GstMessage* msg, gpointer data);

// Sleeps until the pending capture request has been served, the relay has
// stopped, or timeoutMs has passed: 0 when the frame was copied, -1 when the
// relay is not initialised, -2 on time-out. A request that was not served is
// withdrawn, so no frame is written after the caller has given up.
int GXH_WaitNeadCapure(int timeoutMs);
// 1 while the valve ahead of the frame branch lets frames through, 0 while
// it is shut, -1 when there is no pipeline or it has no valve.
int GXH_isFrameBranchOpen(void);
// Nonzero: pipelines built from now on decode every camera frame for the
// virtual camera, whoever reads it; 0 (the default): only while another
// handle holds it open or a frame is wanted.
int GXH_setFeedEveryFrame(int on);
// 1 while the valve ahead of the decoder lets the camera's frames through,
// 0 while it is shut (nobody else holds the virtual camera and no frame is
// wanted), -1 when there is no pipeline or it has no such valve.
int GXH_isDecoding(void);
// Frames handed to the virtual camera's sink ("bmOutput") by this pipeline.
long GXH_getOutputFrames(void);
// Asks a running pipeline to end (end of stream); -1 when there is none.
int GXH_stop(void);
// Waits until no pipeline is being built or run; 0, or -1 on time-out.
int GXH_waitStopped(int timeoutMs);

#ifdef __cplusplus
}
#endif
