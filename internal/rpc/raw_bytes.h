// Messages kept as bytes: a method received raw is parsed by the frame,
// and an answer sent raw is serialized by it, rather than by gRPC.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/impl/serialization_traits.h>

#include <type_traits>

#include "base/result.h"

namespace quorvantis::rpc {
namespace internal {

// What a method's messages are on the wire: themselves, or, for a method
// received raw, bytes that the frame parses and serializes.
template <typename M, bool Raw>
using wireOf = std::conditional_t<Raw, grpc::ByteBuffer, M>;

// Parses raw into msg with at most nesting levels of nested messages.
// Fails for a missing message, bytes that are not one, or deeper nesting.
base::Error parseRaw(grpc::ByteBuffer& raw, google::protobuf::MessageLite& msg, int nesting);
// Replaces out with msg's bytes, for a method that sends raw.
base::Error serializeRaw(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out);

// A message already serialized, handed to gRPC whole for a send: gRPC takes
// its bytes over (bytes is left empty) instead of taking a reference of its
// own, which would cost an allocation now and another pass through gRPC's
// execution context when each of the two is dropped.
struct handedBytes {
  grpc::ByteBuffer* bytes;
};

}  // namespace internal
}  // namespace quorvantis::rpc

template <>
class grpc::SerializationTraits<quorvantis::rpc::internal::handedBytes> {
 public:
  static grpc::Status Serialize(const quorvantis::rpc::internal::handedBytes& m, grpc::ByteBuffer* buffer,
                                bool* ownBuffer) {
    buffer->Clear();
    buffer->Swap(m.bytes);
    *ownBuffer = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer*, quorvantis::rpc::internal::handedBytes*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "rpc: handed bytes are only ever sent");
  }
};
