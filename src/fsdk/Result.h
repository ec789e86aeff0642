// SPDX-License-Identifier: MIT
// Outcome of a face engine call: an error code, an optional detail text and a value.
#pragma once

#include <string>
#include <utility>

#include "FSDKError.h"

namespace fsdk {

// Every error enumeration of the layer has Ok as its success value.
template <typename E> class Result {
public:
    Result() = default;
    explicit Result(E error, std::string detail = std::string())
        : error(error)
        , detail(std::move(detail))
    {
    }

    E getError() const { return error; }
    bool isOk() const { return error == E::Ok; }
    bool isError() const { return !isOk(); }
    const std::string& getDetail() const { return detail; }

    // The code's text, followed by what went wrong in this call (a file name,
    // a size) when the call knows more than the code says.
    std::string what() const
    {
        std::string text = ErrorTraits<E>::toString(error);
        if (!detail.empty())
            text += ": " + detail;
        return text;
    }

private:
    E error = E::Ok;
    std::string detail;
};

template <typename E, typename T> class ResultValue : public Result<E> {
public:
    ResultValue() = default;
    explicit ResultValue(T value)
        : value(std::move(value))
    {
    }
    explicit ResultValue(E error, std::string detail = std::string())
        : Result<E>(error, std::move(detail))
    {
    }

    const T& getValue() const& { return value; }
    T& getValue() & { return value; }

private:
    T value {};
};

template <typename T> using FSDKResultValue = ResultValue<FSDKError, T>;
using FSDKResult = Result<FSDKError>;

} // namespace fsdk
