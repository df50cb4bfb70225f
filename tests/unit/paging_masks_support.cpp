// The decompressor's address masks for suites built without its identity
// tables: all 52 address bits, no memory-encryption bit.

#include <cstdint>

extern "C" {
uint64_t physical_address_mask = 0x000FFFFFFFFFFFFFull;
uint64_t encryption_mask = 0;
}
