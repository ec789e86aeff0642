// SPDX-License-Identifier: MIT
// Face descriptor values and their "FDSC" byte block.
#include "Descriptor.h"

#include <cstring>
#include <vector>

#include "FaultInjection.h"

namespace fsdk {

namespace {

// The first four bytes of every saved block; load rejects any block whose first four bytes differ
// from these.
const char signature[4] = { 'F', 'D', 'S', 'C' };

// Writes value low byte first, so 0x01020304 becomes the bytes 04 03 02 01 whatever the host's
// byte order.
void putU32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reverses putU32: the byte at in[0] is the lowest, so the bytes 04 03 02 01 give back 0x01020304.
uint32_t getU32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

class Descriptor final : public RefCounted<IDescriptor> {
public:
    uint32_t getDescriptorLength() const override { return length; }
    void getDescriptor(float* out) const override { std::memcpy(out, values, sizeof values); }
    FSDKResult setDescriptor(const float* in, uint32_t count) override
    {
        // Any count other than length is refused and leaves the stored values unchanged.
        if (in == nullptr || count != length)
            return FSDKResult(FSDKError::InvalidDescriptor, "expected 512 values");
        std::memcpy(values, in, sizeof values);
        return FSDKResult();
    }

    Result<Error> save(IArchive* archive, uint32_t) const override
    {
        if (archive == nullptr)
            return Result<Error>(Error::InputArchive);
        // Written byte by byte so the block is little-endian on every host.
        std::vector<uint8_t> block(savedSize);
        std::memcpy(block.data(), signature, 4);
        putU32(block.data() + 4, formatVersion);
        putU32(block.data() + 8, length);
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t bits;
            // The float's bit pattern is copied into an integer so that putU32 can order its
            // bytes.
            std::memcpy(&bits, &values[i], 4);
            putU32(block.data() + 12 + 4 * i, bits);
        }
        // savedSize is 12 header bytes plus 4 * 512 value bytes, 2060 in all.
        archive->setSizeHint(block.size());
        if (FaultInjection::hit(FaultPoint::Save) || !archive->write(block.data(), block.size()))
            return Result<Error>(Error::ArchiveWrite);
        return Result<Error>();
    }

    Result<Error> load(IArchive* archive, uint32_t) override
    {
        if (archive == nullptr)
            return Result<Error>(Error::InputArchive);
        uint8_t header[12];
        // A short read gives Size. A wrong signature, format version or value count gives
        // Signature, checked before the body is read.
        if (!archive->read(header, sizeof header))
            return Result<Error>(Error::Size);
        if (std::memcmp(header, signature, 4) != 0 || getU32(header + 4) != formatVersion
            || getU32(header + 8) != length)
            return Result<Error>(Error::Signature);
        std::vector<uint8_t> body(4 * length);
        if (!archive->read(body.data(), body.size()))
            return Result<Error>(Error::Size);
        // Values are overwritten only after the whole body has been read, so a failed load keeps
        // the earlier values.
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t bits = getU32(body.data() + 4 * i);
            std::memcpy(&values[i], &bits, 4);
        }
        return Result<Error>();
    }

private:
    float values[length] {};
};

} // namespace

FSDKResultValue<Ref<IDescriptor>> createDescriptor()
{
    // Always succeeds; the new descriptor holds 512 zeros until it is set or loaded.
    return FSDKResultValue<Ref<IDescriptor>>(Ref<IDescriptor>(makeRef<Descriptor>()));
}

} // namespace fsdk
