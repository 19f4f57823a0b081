// The one byte form of a stored record: its deterministic protobuf encoding
// (known fields by number, zero values left out, unknown fields kept and
// written last). Storing, digests, size and SHA-256 bindings and every
// byte-for-byte comparison use it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}

namespace quorvantis::publication {

// The canonical bytes of message. A string field (anywhere in the tree) that
// is not valid UTF-8 is refused with an error naming the field: the protobuf
// runtime would encode it and only complain (on stderr, which
// QuietProtobufLogs silences), where a stored record must simply fail.
base::Result<std::string> EncodeCanonical(const google::protobuf::Message& message);

// EncodeCanonical of a message whose strings the caller knows to be valid
// UTF-8 (it checked each one where it came in): the same bytes, without the
// walk over the whole tree that checks them again.
base::Result<std::string> EncodeCanonicalOfValidUTF8(const google::protobuf::Message& message);

// EncodeCanonical of a copy of message with the top-level fields numbered
// in omit cleared (the same bytes, or the same error), without the copy.
base::Result<std::string> EncodeCanonicalWithout(const google::protobuf::Message& message,
                                                 std::initializer_list<int> omit);

// SHA-256 of the canonical bytes of message.
base::Result<base::Sha256Sum> DigestCanonical(const google::protobuf::Message& message);

// The digest's 32 bytes, as records carry them.
inline std::string_view DigestBytes(const base::Sha256Sum& sum) {
  return std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size());
}

// Sends the protobuf runtime's own log output (parse and encode complaints)
// nowhere instead of stderr; failures are reported as errors by the callers.
// Fatal messages still reach stderr. Idempotent; done automatically by this
// package, and callable by code that decodes records without encoding any.
void QuietProtobufLogs();

}  // namespace quorvantis::publication
