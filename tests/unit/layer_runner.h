// SPDX-License-Identifier: MIT
// Runs one network layer on its own, for checking a layer against OpenCV's.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

// One forward pass of a lone layer, the way a network drives it: shapes,
// finalize, then forward; returns the first output.
cv::Mat runLayer(const cv::Ptr<cv::dnn::Layer>& layer, std::vector<cv::Mat> inputs);
cv::Mat runLayer(const cv::Ptr<cv::dnn::Layer>& layer, const cv::Mat& input);
