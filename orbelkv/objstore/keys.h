// Object-key validation shared by every object store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orbelkv::objstore {

// The reserved first component of the filesystem store (compared under
// simple case folding).
inline constexpr std::string_view kInternalDir = ".orbelkv-internal";

// Empty when key is valid, else "invalid object key %q". A key is refused
// when it is empty, holds a NUL or a backslash, begins with "/", has an empty,
// "." or ".." component, or its first component folds to ".orbelkv-internal".
base::Error ValidateKey(std::string_view key);

// Simple case folding of every code point (no normalisation); invalid bytes
// become U+FFFD.
std::string SimpleFold(std::string_view s);

// The lock identity of a key: NFD, then every code point replaced by the
// smallest code point of its simple case-folding orbit, as UTF-8.
std::string FoldLockKey(std::string_view key);

}  // namespace orbelkv::objstore
