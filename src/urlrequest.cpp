// SPDX-License-Identifier: MIT
// One HTTP(S) exchange over curlpp.
#include "urlrequest.h"

std::atomic<int> UrlRequest::LastSendError{0};
