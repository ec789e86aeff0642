// SPDX-License-Identifier: MIT
// Objects that save themselves to an archive and load back from one.
#pragma once

#include <cstdint>

#include "IArchive.h"
#include "Ref.h"
#include "Result.h"

namespace fsdk {

class ISerializableObject : public IRefCounted {
public:
    enum class Error {
        Ok = 0,
        Size, // the archive ended early
        Signature, // not a block of this object type
        ArchiveRead,
        InputArchive, // no archive given
        ArchiveWrite,
    };

    virtual Result<Error> save(IArchive* archive, uint32_t flags) const = 0;
    virtual Result<Error> load(IArchive* archive, uint32_t flags) = 0;
};

template <> struct ErrorTraits<ISerializableObject::Error> {
    static const char* toString(ISerializableObject::Error error) noexcept
    {
        switch (error) {
        case ISerializableObject::Error::Ok:
            return "Ok";
        case ISerializableObject::Error::Size:
            return "Archive too short";
        case ISerializableObject::Error::Signature:
            return "Invalid signature";
        case ISerializableObject::Error::ArchiveRead:
            return "Archive read failed";
        case ISerializableObject::Error::InputArchive:
            return "No archive";
        case ISerializableObject::Error::ArchiveWrite:
            return "Archive write failed";
        }
        return "Unknown error";
    }
};

} // namespace fsdk
