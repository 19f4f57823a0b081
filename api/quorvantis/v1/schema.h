// The nine files of the wire schema quorvantis.v1 as the protobuf runtime
// holds them. Calling SchemaFiles() also guarantees that every file is linked
// into the program and registered, even those whose messages nothing names.
#pragma once

#include <span>

namespace google::protobuf {
class FileDescriptor;
}

namespace quorvantis::v1 {

// The files in an order where each follows every file it imports.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

}  // namespace quorvantis::v1
