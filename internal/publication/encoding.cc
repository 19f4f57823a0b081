#include "internal/publication/encoding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <memory>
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

// What a walk over canonical bytes found: every string valid, the first
// invalid one, or bytes it does not follow (a group, an extension, or
// malformed input), for which the caller asks reflection instead.
struct bytesCheck {
  bool followed = true;
  std::string invalid;  // the field's full name
};

// Checks the strings of the canonical bytes of a message of type, in the
// order the reflection walk above meets them: fields by number, each
// nested message where it stands. Fields the type does not know (unknown
// fields, carried last) are skipped, as reflection does not list them; an
// unknown record that carries a field's number is not told apart from the
// field, so an invalid string found is only a suspicion (firstInvalidField).
bytesCheck checkEncodedUTF8(const google::protobuf::Descriptor* type, std::string_view bytes, int depth = 0) {
  using google::protobuf::internal::WireFormatLite;
  // Deeper than any message the runtime parses: not followed.
  if (depth > 100) return {false, ""};
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  while (true) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return {in.CurrentPosition() == static_cast<int>(bytes.size()), ""};
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const FieldDescriptor* field = type->FindFieldByNumber(number);
    // An extension's record: reflection lists the extension, the type does
    // not know it.
    if (field == nullptr && type->IsExtensionNumber(number)) return {false, ""};
    const bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    const bool text = field != nullptr && field->type() == FieldDescriptor::TYPE_STRING;
    const bool nested = field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE;
    if (field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP) return {false, ""};
    if (delimited && (text || nested)) {
      uint32_t length = 0;
      const void* data = nullptr;
      int available = 0;
      if (!in.ReadVarint32(&length) || !in.GetDirectBufferPointer(&data, &available) ||
          static_cast<uint32_t>(available) < length) {
        return {false, ""};
      }
      const std::string_view part(static_cast<const char*>(data), length);
      if (text && !base::utf8::Valid(part)) return {true, field->full_name()};
      if (nested) {
        bytesCheck inner = checkEncodedUTF8(field->message_type(), part, depth + 1);
        if (!inner.followed || !inner.invalid.empty()) return inner;
      }
      in.Skip(static_cast<int>(length));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return {false, ""};
    }
  }
}

// The first string field holding invalid UTF-8 of a message of type whose
// canonical bytes are bytes: "" when the bytes can be followed and hold
// none; else, and to name the field, reflection over the message
// reflected() gives decides (an invalid record may be an unknown one).
template <typename Reflected>
std::string firstInvalidField(const google::protobuf::Descriptor* type, std::string_view bytes, Reflected reflected) {
  const bytesCheck c = checkEncodedUTF8(type, bytes);
  if (c.followed && c.invalid.empty()) return "";
  return firstInvalidUTF8Field(*reflected());
}

// Whether field number n is among omit.
bool omitted(std::initializer_list<int> omit, uint32_t n) {
  for (int o : omit) {
    if (static_cast<uint32_t>(o) == n) return true;
  }
  return false;
}

// bytes without its top-level records of the fields in omit; false for
// bytes that do not parse as records.
bool withoutFields(std::string_view bytes, std::initializer_list<int> omit, std::string* out) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  out->clear();
  out->reserve(bytes.size());
  while (true) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(bytes.size());
    if (!WireFormatLite::SkipField(&in, tag)) return false;
    if (!omitted(omit, WireFormatLite::GetTagFieldNumber(tag))) {
      out->append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(in.CurrentPosition() - start)));
    }
  }
}

// Whether message's own unknown fields hold a record numbered in omit (one
// that did not parse as that field, say for its wire type): clearing the
// field keeps it, so leaving the number out of the bytes would drop it.
bool unknownAmong(const Message& message, std::initializer_list<int> omit) {
  const google::protobuf::UnknownFieldSet& unknown = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (omitted(omit, static_cast<uint32_t>(unknown.field(i).number()))) return true;
  }
  return false;
}

// A copy of message with the top-level fields numbered in omit cleared.
std::unique_ptr<Message> clearedCopy(const Message& message, std::initializer_list<int> omit) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  for (int n : omit) {
    if (const FieldDescriptor* f = copy->GetDescriptor()->FindFieldByNumber(n); f != nullptr) {
      copy->GetReflection()->ClearField(copy.get(), f);
    }
  }
  return copy;
}

base::Error invalidUTF8(const std::string& field) {
  return base::Errorf("proto: field %s contains invalid UTF-8", field);
}

}  // namespace

void QuietProtobufLogs() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&quietLogHandler); });
}

// The strings are checked in the encoded bytes, which hold them all: a walk
// without the reflection's field lists. The runtime's complaint about an
// invalid one while encoding goes nowhere (QuietProtobufLogs).
base::Result<std::string> EncodeCanonical(const Message& message) {
  ASSIGN_OR_RETURN(std::string bytes, EncodeCanonicalOfValidUTF8(message));
  if (std::string bad = firstInvalidField(message.GetDescriptor(), bytes, [&] { return &message; }); !bad.empty()) {
    return base::Err(invalidUTF8(bad));
  }
  return bytes;
}

base::Result<std::string> EncodeCanonicalWithout(const Message& message, std::initializer_list<int> omit) {
  ASSIGN_OR_RETURN(std::string whole, EncodeCanonicalOfValidUTF8(message));
  // Top-level records stand one after the other, each encoded on its own:
  // leaving some out gives the encoding of the message without them.
  std::string bytes;
  if (unknownAmong(message, omit) || !withoutFields(whole, omit, &bytes)) {
    return EncodeCanonical(*clearedCopy(message, omit));
  }
  std::unique_ptr<Message> copy;
  const auto reflected = [&] {
    copy = clearedCopy(message, omit);
    return copy.get();
  };
  if (std::string bad = firstInvalidField(message.GetDescriptor(), bytes, reflected); !bad.empty()) {
    return base::Err(invalidUTF8(bad));
  }
  return bytes;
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
