// SPDX-License-Identifier: MIT
// The matrices OpenCV DNN hands a layer's forward(), without copying them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace fsdk {

// OpenCV's network calls every layer's forward() with std::vector<cv::Mat>
// arguments. getMatVector() would copy such a vector into a new one, and each
// copy of a 4-D matrix header allocates its size and step arrays and touches
// the reference count: a few heap calls per layer and pass, for small layers
// as much as their arithmetic. These give the vector itself when the argument
// holds one, and a copy in `copy` for every other kind of argument.
inline const std::vector<cv::Mat>& inputMats(cv::InputArrayOfArrays arrays, std::vector<cv::Mat>& copy)
{
    if (arrays.kind() == cv::_InputArray::STD_VECTOR_MAT)
        return *static_cast<const std::vector<cv::Mat>*>(arrays.getObj());
    arrays.getMatVector(copy);
    return copy;
}

// The same for outputs: the matrices share their data with the argument's, so
// writing through them writes the layer's outputs.
inline std::vector<cv::Mat>& outputMats(cv::OutputArrayOfArrays arrays, std::vector<cv::Mat>& copy)
{
    if (arrays.kind() == cv::_InputArray::STD_VECTOR_MAT)
        return *static_cast<std::vector<cv::Mat>*>(arrays.getObj());
    arrays.getMatVector(copy);
    return copy;
}

} // namespace fsdk
