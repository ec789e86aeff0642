// SPDX-License-Identifier: MIT
// A decoded picture: pixel rows in one of a few byte layouts, shared between copies.
#pragma once

#include <cstdint>
#include <memory>

#include "Result.h"
#include "Types.h"

namespace fsdk {

class Image {
public:
    struct Format {
        enum Type {
            Unknown = 0,
            B8G8R8X8 = 1, // four bytes per pixel, the fourth unused
            R8G8B8X8 = 2,
            B8G8R8 = 3, // what the decoder delivers
            R8G8B8 = 4,
            R8 = 5, // grey
        };
        static int bytesPerPixel(Type type);
    };

    enum class Error {
        Ok = 0,
        InvalidDataPtr,
        InvalidDataSize,
        InvalidImage,
        InvalidFormat,
        InvalidConversion,
        FailedToLoad,
    };

    Image() = default;
    // Wraps pixels kept alive by owner; rowSize is in bytes.
    Image(int width, int height, Format::Type format, size_t rowSize, uint8_t* data,
        std::shared_ptr<void> owner);

    // An image of the given size with fresh, zeroed pixels.
    static Image create(int width, int height, Format::Type format);

    // Decodes JPEG, PNG, BMP and the other formats the decoder knows into B8G8R8.
    Result<Error> loadFromMemory(const void* data, uint32_t size);
    // Writes a copy of this image in another layout into target.
    Result<Error> convert(Image& target, Format::Type format) const;

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    Format::Type getFormat() const { return format; }
    size_t getRowSize() const { return rowSize; }
    const uint8_t* getData() const { return data; }
    uint8_t* getData() { return data; }
    Rect getRect() const { return Rect(0, 0, width, height); }
    bool isValid() const { return data != nullptr && width > 0 && height > 0; }

private:
    int width = 0;
    int height = 0;
    Format::Type format = Format::Unknown;
    size_t rowSize = 0;
    uint8_t* data = nullptr;
    std::shared_ptr<void> owner;
};

template <> struct ErrorTraits<Image::Error> {
    static const char* toString(Image::Error error) noexcept;
};

} // namespace fsdk
