// Batch frames: encoding, decoding and the pool of encode buffers. Internal
// to the wal package (and its tests).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/internal/wal/wal.h"

namespace orbelkv::wal {

// The exact encoded size of one record.
size_t recordBodySize(const Record& r);
// 8 plus the sum of the record sizes.
uint64_t batchSize(std::span<const Record> records);

// Writes r's encoding at p, which has recordBodySize(r) bytes of room;
// returns the end.
char* appendRecordBody(char* p, const Record& r);

// Replaces *buf with the frame of records (size bytes, from batchSize).
void encodeBatch(std::string* buf, std::span<const Record> records, uint64_t size);

// Decodes one record from the front of b. Returns the bytes used, or 0 when
// the record is malformed or truncated. Key and Value point into b.
size_t decodeRecord(std::string_view b, Record* r);

// Decodes a whole body into *out (its storage reused). False when any record
// is malformed; *out is then unspecified.
bool decodeBatch(std::string_view body, std::vector<Record>* out);

// A process-wide pool of byte buffers. A fresh buffer reserves 128 KiB;
// buffers above 512 KiB are dropped instead of being kept.
inline constexpr size_t kPoolBufSize = 128 << 10;
inline constexpr size_t kPoolMaxKeep = 512 << 10;
std::string getBuf();
void putBuf(std::string&& buf);

}  // namespace orbelkv::wal
