/*
 * Turns S3 response bodies into plain structs and builds the XML bodies that requests send. The
 * parsers share one path: load the text into a pugixml document, check the root, then copy child
 * texts out as strings. ParseError alone swallows a parse failure, returning nothing; the others
 * return it as an error. The builders fill a document and serialize it compactly. No state is kept
 * between calls.
 */
#include "orbelkv/objstore/s3_xml.h"

#include <pugixml.hpp>
#include <sstream>

#include "base/format.h"
#include "orbelkv/objstore/s3_http.h"

namespace orbelkv::objstore::s3client {
namespace {

// load_buffer parses a private copy of the bytes, so the document does not depend on body
// afterwards. The what argument only labels the error message.
base::Result<pugi::xml_document> parse(std::string_view body, std::string_view what) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r)
    return base::Err(base::Errorf("parse %s: %s at offset %d", what, r.description(), static_cast<int64_t>(r.offset)));
  return doc;
}

// A missing child yields a null node whose text reads as "", so callers cannot tell an absent
// element from an empty one.
std::string text(const pugi::xml_node& parent, const char* name) { return parent.child(name).text().as_string(); }

ErrorBody errorOf(const pugi::xml_node& e) {
  return ErrorBody{text(e, "Code"), text(e, "Message"), text(e, "RequestId")};
}

std::string render(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace

std::optional<ErrorBody> ParseError(std::string_view body) {
  auto doc = parse(body, "error");
  if (!doc) return std::nullopt;
  pugi::xml_node e = doc->child("Error");
  if (!e) return std::nullopt;
  return errorOf(e);
}

base::Result<std::string> ParseInitiateMultipartUpload(std::string_view body) {
  ASSIGN_OR_RETURN(auto doc, parse(body, "InitiateMultipartUploadResult"));
  std::string id = text(doc.child("InitiateMultipartUploadResult"), "UploadId");
  // Also reached when the root has another name, since a null root reads as an empty ID.
  if (id.empty()) return base::Err(base::NewError("InitiateMultipartUploadResult without an UploadId"));
  return id;
}

base::Result<CompleteResult> ParseCompleteMultipartUpload(std::string_view body) {
  ASSIGN_OR_RETURN(auto doc, parse(body, "CompleteMultipartUploadResult"));
  CompleteResult out;
  pugi::xml_node root = doc.document_element();
  // Checked before the name test, because this outcome is a successful Result with an empty etag.
  // Callers must look at error before they use etag.
  if (std::string_view(root.name()) == "Error") {
    out.error = errorOf(root);
    return out;
  }
  // The service names the root ...Result; some compatible servers ...Response.
  if (!std::string_view(root.name()).starts_with("CompleteMultipartUpload")) {
    return base::Err(base::Errorf("parse CompleteMultipartUploadResult: unexpected document %q", root.name()));
  }
  out.etag = text(root, "ETag");
  if (out.etag.empty()) return base::Err(base::NewError("CompleteMultipartUploadResult without an ETag"));
  return out;
}

base::Result<ListPage> ParseListObjectsV2(std::string_view body) {
  ASSIGN_OR_RETURN(auto doc, parse(body, "ListBucketResult"));
  pugi::xml_node r = doc.child("ListBucketResult");
  if (!r) return base::Err(base::NewError("parse ListBucketResult: unexpected document"));
  // Read before the loop, so the element's position in the document does not matter.
  const bool encoded = text(r, "EncodingType") == "url";
  ListPage page;
  for (pugi::xml_node c = r.child("Contents"); c; c = c.next_sibling("Contents")) {
    std::string key = text(c, "Key");
    // Decoding an unencoded page would corrupt keys: a literal "a+b" would become "a b".
    page.keys.push_back(encoded ? UriDecode(key) : std::move(key));
  }
  // An absent or differently spelled value counts as the last page.
  page.truncated = text(r, "IsTruncated") == "true";
  page.nextToken = text(r, "NextContinuationToken");
  return page;
}

std::string BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Parts go out in the order given. S3 expects ascending part numbers and nothing here sorts, so
  // the caller must.
  for (const CompletedPart& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.number);
    part.append_child("ETag").text().set(p.etag.c_str());
  }
  return render(doc);
}

std::string BuildCreateBucketConfiguration(std::string_view region) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CreateBucketConfiguration");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // The view need not be NUL-terminated, hence the temporary string.
  root.append_child("LocationConstraint").text().set(std::string(region).c_str());
  return render(doc);
}

}  // namespace orbelkv::objstore::s3client
