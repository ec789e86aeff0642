// SPDX-License-Identifier: MIT
// libjpeg-turbo decoding into BGR rows, with errors turned into a return value.
#include "JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace fsdk {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

void onError(j_common_ptr info)
{
    // libjpeg's default ends the process; return to the decode call instead.
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

void onMessage(j_common_ptr) { }

bool hasExifOrientation(j_decompress_ptr info)
{
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6
            && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
            return true;
    }
    return false;
}

// No object with a destructor is created in this frame between setjmp and a possible longjmp.
JpegOutcome decode(
    jpeg_decompress_struct& info, ErrorManager& errors, const uint8_t* data, size_t size, cv::Mat& bgr)
{
    if (setjmp(errors.escape) != 0)
        return JpegOutcome::Failed;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return JpegOutcome::Failed;
    // Checked before either decoder is chosen: the general one would take the same memory.
    if (info.image_width > maxJpegSide || info.image_height > maxJpegSide)
        return JpegOutcome::Failed;
    // Pictures with orientation tags are turned upright by the general decoder;
    // CMYK needs its conversion too.
    if (hasExifOrientation(&info)
        || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_GRAYSCALE
            && info.jpeg_color_space != JCS_RGB))
        return JpegOutcome::NotHandled;
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    if (info.output_components != 3)
        return JpegOutcome::NotHandled;
    // bgr belongs to the caller, so a jump out of the decoder cannot skip its destructor.
    bgr.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = bgr.ptr<uint8_t>(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return JpegOutcome::Decoded;
}

} // namespace

JpegOutcome decodeJpeg(const uint8_t* data, size_t size, cv::Mat& bgr)
{
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return JpegOutcome::NotHandled;
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.output_message = onMessage;
    const JpegOutcome outcome = decode(info, errors, data, size, bgr);
    jpeg_destroy_decompress(&info);
    if (outcome != JpegOutcome::Decoded)
        bgr.release();
    return outcome;
}

} // namespace fsdk
