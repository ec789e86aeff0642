// SPDX-License-Identifier: MIT
// Every settings key the daemon knows: who may set it, its default and what it means.
#pragma once

#include <cstddef>
#include <string>

// Who may set a key. Keys of our own for tests, demos and limits on the backend come from the
// local settings file only: a backend answer cannot turn them on.
enum class KeySource {
    Anywhere, // the settings file or the backend's settings answer
    LocalFile, // the settings file only
};

struct KnownKey {
    const char* name;
    KeySource source;
    const char* defaultText; // as an administrator reads it: "(none)", "off", "60"
    const char* meaning; // one line for the documentation
};

// The table, in the order the documentation lists it.
const KnownKey* knownKeysBegin();
const KnownKey* knownKeysEnd();

// The entry of a key, or nullptr for a key the daemon does not know.
const KnownKey* findKnownKey(const std::string& name);
