// Test support: the S3 credential variables set for one test's scope.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/command/object_store_flags.h"

namespace quorvantis::command {

// Sets or clears the two credential variables for one test and restores
// them afterwards.
class CredentialEnv {
 public:
  CredentialEnv(const char* access, const char* secret) {
    for (const char* name : {kS3AccessKeyEnv, kS3SecretKeyEnv}) {
      const char* v = getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set(kS3AccessKeyEnv, access);
    set(kS3SecretKeyEnv, secret);
  }
  ~CredentialEnv() {
    set(kS3AccessKeyEnv, saved_[0] ? saved_[0]->c_str() : nullptr);
    set(kS3SecretKeyEnv, saved_[1] ? saved_[1]->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace quorvantis::command
