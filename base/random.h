// Bytes from the kernel's random source, for nonces and unique names.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

// Fills out from getrandom(2), retrying when interrupted. A failure is the
// system error of "getrandom".
Error RandomBytes(std::span<uint8_t> out);

}  // namespace base
