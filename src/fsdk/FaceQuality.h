// SPDX-License-Identifier: MIT
// What the engine does about webcam pictures: dark frames lifted for the detector, found faces
// checked for a face's proportions, aligned crops and liveness crops evened out before the networks.
#pragma once

#include <opencv2/core.hpp>

#include "Types.h"

namespace fsdk {

namespace facequality {

// The smallest face box (width and height, pixels) taken for a face in a frame of 480 lines or
// more, and in proportion to the shorter side in smaller frames. A face at a desk is larger;
// smaller boxes are people in the background or parts of a face.
constexpr int minFaceSize = 52;
constexpr int minFaceSizeFrame = 480;

// The detector's (already resized) picture, stretched when the frame is dark: its brightest
// percent below about two thirds of full scale. Returns the input itself when no change is needed.
cv::Mat liftedForDetection(const cv::Mat& bgr);

// Whether five landmarks inside a box look like a face: eyes side by side in the upper part,
// the nose between and below them, the mouth below the nose, the distances in a face's
// proportions. Roll is allowed; a profile or a jumble of points is not.
bool plausibleLandmarks(const Rect& box, const Landmarks5& landmarks);

// Whether a small face (8-bit BGR, the box's pixels) is sharp enough for a face near the camera:
// a face out of focus at that size is a person far behind, not one at the desk. Measured at the
// landmark model's scale, as the mean absolute Laplacian over the standard deviation.
bool sharpEnough(const cv::Mat& face);

// The angle of the line from the left to the right eye, in degrees, positive clockwise in the
// picture (y down).
double eyeLineDegrees(const Landmarks5& landmarks);

// The aligned face for the descriptor (8-bit BGR or grey, warped size), in place: a dark face
// (its brightest 2 % below grey level 150) is lightly smoothed when it is noisy, then stretched
// to full contrast. A face in good light is left exactly as it is, so that its descriptor stays
// what it was.
void conditionAlignedFace(cv::Mat& face);

// The liveness crop (8-bit BGR), in place: when the face in it (face, in crop pixels) is much
// darker than a well exposed face, as against a bright window, the crop is brightened so that the
// face is. Returns whether it changed anything.
bool normaliseLivenessCrop(cv::Mat& crop, const cv::Rect& face);

} // namespace facequality

} // namespace fsdk
