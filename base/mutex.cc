/*
 * Turns a failed lock ownership check into a panic naming the lock.
 */
#include "base/mutex.h"

#include <string>

#include "base/error.h"

namespace base::internal {

void LockNotHeld(const char* what) { Panic(std::string("base: this thread does not hold the ") + what + " it must hold"); }

}  // namespace base::internal
