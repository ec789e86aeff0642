// SPDX-License-Identifier: MIT
// The pass-phrase masking on arbitrary text: what every logged settings
// document and answer body goes through.
#include "fuzz_support.h"
#include "secretmask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzzsupport::text(data, size);
    secretmask::mayHoldPassPhrase(text);
    secretmask::forLog(text);
    return 0;
}
