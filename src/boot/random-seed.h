// The boot's random seed: the entropy at hand (an earlier seed table, the
// firmware RNG, the system token, the seed file on the ESP, the monotonic
// counter, the time) hashed into a fresh seed file and a new seed table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// The seed file on the ESP of the boot disk, and the bounds of its size.
inline constexpr const CHAR16 *RANDOM_SEED_FILE_PATH = u"\\loader\\random-seed";
inline constexpr size_t RANDOM_SEED_SIZE = 32;
inline constexpr uint64_t RANDOM_SEED_FILE_MAX_SIZE = 32768;
// An earlier table larger than this is not read, hashed or destroyed: its
// size field cannot be trusted with a walk through memory.
inline constexpr uint32_t RANDOM_SEED_TABLE_MAX_PREVIOUS = 512;
// LoaderFeatures bit: the loader has refreshed the seed itself.
inline constexpr uint64_t LOADER_FEATURE_RANDOM_SEED = UINT64_C(1) << 6;

// The first bytes hashed: a label that separates this derivation from any other.
inline constexpr char random_seed_label[] = "velmorn-boot random seed label v1";
inline constexpr size_t RANDOM_SEED_LABEL_SIZE = sizeof(random_seed_label) - 1;
static_assert(RANDOM_SEED_LABEL_SIZE == 33);

// The configuration table under RANDOM_SEED_TABLE_GUID: a count and that
// many seed bytes; ours carries 32.
struct __attribute__((packed)) RandomSeedTable {
  uint32_t size;
  uint8_t seed[];
};
static_assert(sizeof(RandomSeedTable) == 4);

// Refreshes the seed file on the ESP of the stub's disk and installs the new
// seed table. Does nothing without a device handle or when LoaderFeatures has
// bit 6; logs its own failures and never stops the boot.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// The derivation and rewrite over the ESP's open root directory (which the
// caller keeps and closes). The status says how far it got.
EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);

// 32 bytes from the firmware RNG's default algorithm into ret. EFI_NOT_READY
// and a missing protocol are quiet; other GetRNG failures log a warning.
EFI_STATUS acquire_rng(uint8_t ret[RANDOM_SEED_SIZE]);

// LoaderSystemToken as a new pool block the caller wipes and frees. An empty
// variable gives EFI_NOT_FOUND (logged); read failures other than
// EFI_NOT_FOUND are logged.
EFI_STATUS acquire_system_token(void **ret, size_t *ret_size);
