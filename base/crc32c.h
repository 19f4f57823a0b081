// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and
// final result inverted, as in iSCSI. Crc32c("123456789") == 0xE3069283.
//
// On x86-64 processors with SSE4.2 and PCLMULQDQ the crc32 instruction is
// used, three independent streams at a time; elsewhere a slicing-by-8 table.
// The choice is made once per process.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// The CRC-32C of data.
uint32_t Crc32c(std::string_view data);

// The CRC-32C of A followed by data, given crc == Crc32c(A). Crc32cExtend(0, d)
// equals Crc32c(d).
uint32_t Crc32cExtend(uint32_t crc, std::string_view data);

namespace crc32c_internal {

// Whether the processor offers the instructions Hardware needs.
bool HasHardware();
// The instruction-based implementation; call only when HasHardware().
uint32_t Hardware(uint32_t crc, std::string_view data);
// The table-based implementation, available everywhere.
uint32_t Portable(uint32_t crc, std::string_view data);

}  // namespace crc32c_internal

inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data); }

}  // namespace base
