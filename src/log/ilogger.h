// SPDX-License-Identifier: MIT
// The interface every log-owning component offers: the text collected so far.
#pragma once

#include <string>

class ILogger {
public:
    virtual std::string getLog() const = 0;
    virtual ~ILogger();
};
