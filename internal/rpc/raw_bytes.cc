/*
 * Converts between protobuf messages and gRPC byte buffers for methods whose bytes the frame
 * handles itself. parseRaw reads a message under the caller's nesting limit, and serializeRaw
 * fills a buffer with one. Both work directly on a single contiguous slice when they can, and
 * otherwise go through gRPC's stream adapters.
 */
#include "internal/rpc/raw_bytes.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <climits>

#include "base/format.h"

namespace quorvantis::rpc::internal {

base::Error parseRaw(grpc::ByteBuffer& raw, google::protobuf::MessageLite& msg, int nesting) {
  if (!raw.Valid()) return base::NewError("rpc: the call carries no request message");
  bool parsed = false;
  // A request in one slice (the usual small one) is parsed in place.
  if (grpc::Slice flat; raw.TrySingleSlice(&flat).ok() && flat.size() <= static_cast<size_t>(INT_MAX)) {
    google::protobuf::io::CodedInputStream in(flat.begin(), static_cast<int>(flat.size()));
    in.SetRecursionLimit(nesting);
    // Parsing can stop early at an end-group tag and still report success; ConsumedEntireMessage
    // turns that into a failure.
    parsed = msg.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
  } else {
    grpc::ProtoBufferReader reader(&raw);
    {
      // The inner scope destroys the coded stream, which hands unread bytes back to reader, before
      // the reader's status is checked and raw is cleared.
      google::protobuf::io::CodedInputStream in(&reader);
      in.SetRecursionLimit(nesting);
      parsed = msg.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
    }
    if (!reader.status().ok()) return base::Errorf("rpc: read the request: %s", reader.status().error_message());
  }
  raw.Clear();
  if (!parsed) {
    return base::Errorf("rpc: the request is not a %s nested at most %d deep", msg.GetTypeName(), nesting);
  }
  return {};
}

base::Error serializeRaw(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out) {
  // Up to a size that one allocation takes well, into one slice, sized
  // once (gRPC's own serializer sizes the message twice).
  constexpr size_t kFlat = 1 << 20;
  // ByteSizeLong also caches the nested sizes that SerializeWithCachedSizesToArray relies on, so
  // msg must not change between the two calls.
  if (const size_t size = msg.ByteSizeLong(); size <= kFlat) {
    grpc::Slice slice(size);
    uint8_t* end = msg.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
    if (end != slice.end()) return base::Errorf("rpc: serialize a %s: size changed", msg.GetTypeName());
    grpc::ByteBuffer bytes(&slice, 1);
    // Replaced only once serializing has succeeded, so a failure leaves out as it was.
    out->Clear();
    out->Swap(&bytes);
    return {};
  }
  grpc::ByteBuffer bytes;
  bool own = false;
  grpc::Status st = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(msg, &bytes, &own);
  if (!st.ok()) return base::Errorf("rpc: serialize a %s: %s", msg.GetTypeName(), st.error_message());
  out->Clear();
  out->Swap(&bytes);
  return {};
}

}  // namespace quorvantis::rpc::internal
