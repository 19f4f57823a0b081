#include "internal/publication/encoding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace quorvantis::publication {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void quietLogHandler(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  if (level == google::protobuf::LOGLEVEL_FATAL) {
    std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", filename, line, message.c_str());
  }
}

// Installed when this library is linked in, before main runs.
const bool kQuietAtStart = (QuietProtobufLogs(), true);

// The full name of the first string field holding invalid UTF-8, or "".
std::string firstInvalidUTF8Field(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!base::utf8::Valid(reflection->GetRepeatedStringReference(message, field, i, &scratch))) {
            return field->full_name();
          }
        }
      } else if (!base::utf8::Valid(reflection->GetStringReference(message, field, &scratch))) {
        return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          std::string bad = firstInvalidUTF8Field(reflection->GetRepeatedMessage(message, field, i));
          if (!bad.empty()) return bad;
        }
      } else {
        std::string bad = firstInvalidUTF8Field(reflection->GetMessage(message, field));
        if (!bad.empty()) return bad;
      }
    }
  }
  return "";
}

}  // namespace

void QuietProtobufLogs() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&quietLogHandler); });
}

base::Result<std::string> EncodeCanonical(const Message& message) {
  if (std::string bad = firstInvalidUTF8Field(message); !bad.empty()) {
    return base::Err(base::Errorf("proto: field %s contains invalid UTF-8", bad));
  }
  return EncodeCanonicalOfValidUTF8(message);
}

base::Result<std::string> EncodeCanonicalOfValidUTF8(const Message& message) {
  QuietProtobufLogs();
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return base::Err(base::Errorf("proto: message %s of %d bytes is too large to encode",
                                  message.GetDescriptor()->full_name(), size));
  }
  std::string out;
  out.reserve(size);
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
    coded.Trim();
    if (coded.HadError()) {
      return base::Err(base::Errorf("proto: encoding %s failed", message.GetDescriptor()->full_name()));
    }
  }
  if (out.size() != size) {
    return base::Err(base::Errorf("proto: encoding %s gave %d bytes, expected %d", message.GetDescriptor()->full_name(),
                                  out.size(), size));
  }
  return out;
}

base::Result<base::Sha256Sum> DigestCanonical(const Message& message) {
  ASSIGN_OR_RETURN(std::string bytes, EncodeCanonical(message));
  return base::Sha256Digest(bytes);
}

}  // namespace quorvantis::publication
