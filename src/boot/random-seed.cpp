// Random-seed refresh: hash every entropy source of the boot, each behind its
// u64 length so that an absent source still changes the input, and derive
// two outputs from the digest: the seed written back to the ESP (suffix 0x00)
// and the seed handed to the kernel as a configuration table (suffix 0x01).
#include "src/boot/random-seed.h"

#include "efi/velmorn-guids.h"
#include "src/boot/efivars.h"
#include "src/boot/file-util.h"
#include "src/boot/firmware-tables.h"
#include "src/boot/log.h"
#include "src/boot/part-discovery.h"
#include "src/boot/util.h"
#include "src/fundamental/sha256-fundamental.h"

namespace {

void hash_u64(Sha256Context *ctx, uint64_t v) {
  uint8_t le[8];
  for (unsigned i = 0; i < 8; i++) le[i] = (uint8_t)(v >> (8 * i));
  sha256_process_bytes(le, sizeof(le), ctx);
}

// Everything process_random_seed holds; released by release() on every way out.
struct SeedState {
  Sha256Context hash;
  uint8_t digest[SHA256_DIGEST_SIZE];
  uint8_t seed[RANDOM_SEED_SIZE];  // the RNG bytes, later the file seed
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_FILE_INFO *info = nullptr;
  void *token = nullptr;
  size_t token_size = 0;
  uint8_t *file_buffer = nullptr;
  RandomSeedTable *new_table = nullptr;

  void release() {
    sha256_wipe(&hash, sizeof(hash));
    sha256_wipe(digest, sizeof(digest));
    sha256_wipe(seed, sizeof(seed));
    pool_free(info);
    if (file) file->Close(file);
    if (token) sha256_wipe(token, token_size);
    pool_free(token);
    pool_free(file_buffer);
    pool_free(new_table);
  }
};

// SHA-256(digest || suffix) into out.
void derive(const uint8_t digest[SHA256_DIGEST_SIZE], uint8_t suffix,
            uint8_t out[RANDOM_SEED_SIZE]) {
  Sha256Context ctx;
  sha256_init_ctx(&ctx);
  sha256_process_bytes(digest, SHA256_DIGEST_SIZE, &ctx);
  sha256_process_bytes(&suffix, 1, &ctx);
  sha256_finalize(&ctx, out);
  sha256_wipe(&ctx, sizeof(ctx));
}

EFI_STATUS write_all(EFI_FILE_PROTOCOL *file, const void *data, size_t size) {
  UINTN n = size;
  EFI_STATUS err = file->Write(file, &n, data);
  if (err != EFI_SUCCESS) return log_error_status(err, "Failed to write random seed file: %m");
  if (n != size) return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
  err = file->Flush(file);
  if (err != EFI_SUCCESS) return log_error_status(err, "Failed to flush random seed file: %m");
  return EFI_SUCCESS;
}

EFI_STATUS derive_and_write(SeedState &s, EFI_FILE_PROTOCOL *root_dir) {
  EFI_STATUS err;
  bool seeded_by_efi = false;

  sha256_init_ctx(&s.hash);
  sha256_process_bytes(random_seed_label, RANDOM_SEED_LABEL_SIZE, &s.hash);

  // The earlier seed table, when its size can be believed.
  RandomSeedTable *previous = (RandomSeedTable *)find_configuration_table(&RANDOM_SEED_TABLE_GUID);
  if (previous && previous->size > RANDOM_SEED_TABLE_MAX_PREVIOUS) previous = nullptr;
  if (previous) {
    hash_u64(&s.hash, previous->size);
    sha256_process_bytes(previous->seed, previous->size, &s.hash);
    seeded_by_efi = previous->size >= RANDOM_SEED_SIZE;
  } else
    hash_u64(&s.hash, 0);

  if (acquire_rng(s.seed) == EFI_SUCCESS) {
    hash_u64(&s.hash, RANDOM_SEED_SIZE);
    sha256_process_bytes(s.seed, RANDOM_SEED_SIZE, &s.hash);
    seeded_by_efi = true;
  } else {
    // Under Secure Boot a seed must not rest on a token and a file alone.
    if (!seeded_by_efi && secure_boot_active()) return EFI_NOT_FOUND;
    hash_u64(&s.hash, 0);
  }

  err = acquire_system_token(&s.token, &s.token_size);
  if (err != EFI_SUCCESS) {
    if (!seeded_by_efi) return err;
    hash_u64(&s.hash, 0);
  } else {
    if (s.token_size < RANDOM_SEED_SIZE && !seeded_by_efi) return EFI_NOT_FOUND;
    hash_u64(&s.hash, s.token_size);
    sha256_process_bytes(s.token, s.token_size, &s.hash);
    sha256_wipe(s.token, s.token_size);
  }

  err = root_dir->Open(root_dir, &s.file, RANDOM_SEED_FILE_PATH,
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (err != EFI_SUCCESS) {
    s.file = nullptr;
    if (err == EFI_NOT_FOUND || err == EFI_WRITE_PROTECTED) return err;
    return log_error_status(err, "Failed to open random seed file: %m");
  }

  err = get_file_info(s.file, &s.info);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Failed to get file info for random seed: %m");
  uint64_t size = s.info->FileSize;
  if (size < RANDOM_SEED_SIZE)
    return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too short.");
  if (size > RANDOM_SEED_FILE_MAX_SIZE)
    return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");

  s.file_buffer = (uint8_t *)xmalloc(size);
  UINTN rsize = size;
  err = s.file->Read(s.file, &rsize, s.file_buffer);
  if (err != EFI_SUCCESS) return log_error_status(err, "Failed to read random seed file: %m");
  if (rsize != size) {
    sha256_wipe(s.file_buffer, rsize < size ? rsize : size);
    return log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
  }
  hash_u64(&s.hash, size);
  sha256_process_bytes(s.file_buffer, size, &s.hash);
  sha256_wipe(s.file_buffer, size);

  err = s.file->SetPosition(s.file, 0);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Failed to seek to beginning of random seed file: %m");

  uint64_t counter = 0;
  err = BS->GetNextMonotonicCount(&counter);
  if (err != EFI_SUCCESS && !seeded_by_efi)
    return log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
  hash_u64(&s.hash, sizeof(counter));
  hash_u64(&s.hash, counter);

  EFI_TIME now{};
  if (RT->GetTime(&now, nullptr) == EFI_SUCCESS) {
    hash_u64(&s.hash, sizeof(now));
    sha256_process_bytes(&now, sizeof(now), &s.hash);
  } else
    hash_u64(&s.hash, 0);

  sha256_finalize(&s.hash, s.digest);
  derive(s.digest, 0x00, s.seed);

  // Zero the tail first, so a file cut short by a crash never keeps old
  // bytes beside a new seed.
  if (size > RANDOM_SEED_SIZE) {
    err = s.file->SetPosition(s.file, RANDOM_SEED_SIZE);
    if (err != EFI_SUCCESS)
      return log_error_status(err, "Failed to seek to offset of random seed file: %m");
    err = write_all(s.file, s.file_buffer, size - RANDOM_SEED_SIZE);
    if (err != EFI_SUCCESS) return err;
    err = s.file->SetPosition(s.file, 0);
    if (err != EFI_SUCCESS)
      return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
  }
  err = write_all(s.file, s.seed, RANDOM_SEED_SIZE);
  if (err != EFI_SUCCESS) return err;

  err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + RANDOM_SEED_SIZE,
                         (void **)&s.new_table);
  if (err != EFI_SUCCESS) {
    s.new_table = nullptr;
    return log_error_status(err, "Failed to allocate EFI table for random seed: %m");
  }
  s.new_table->size = RANDOM_SEED_SIZE;
  derive(s.digest, 0x01, s.new_table->seed);

  err = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, s.new_table);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Failed to install EFI table for random seed: %m");
  s.new_table = nullptr;  // the firmware's table now, kept for the kernel

  if (previous) {
    if (previous->size > 0) sha256_wipe(previous->seed, previous->size);
    previous->size = 0;
    BS->FreePool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS acquire_rng(uint8_t ret[RANDOM_SEED_SIZE]) {
  ASSERT(ret);
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng);
  if (err != EFI_SUCCESS) return err;
  if (!rng) return EFI_UNSUPPORTED;
  err = rng->GetRNG(rng, nullptr, RANDOM_SEED_SIZE, ret);
  if (err != EFI_SUCCESS && err != EFI_NOT_READY)
    log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
  return err;
}

EFI_STATUS acquire_system_token(void **ret, size_t *ret_size) {
  ASSERT(ret);
  ASSERT(ret_size);
  void *data = nullptr;
  size_t size = 0;
  EFI_STATUS err = efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderSystemToken", &data, &size);
  if (err != EFI_SUCCESS) {
    if (err != EFI_NOT_FOUND)
      log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
    return err;
  }
  if (size == 0) {
    pool_free(data);
    return log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");
  }
  *ret = data;
  *ret_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
  ASSERT(root_dir);
  SeedState s;
  EFI_STATUS err = derive_and_write(s, root_dir);
  s.release();
  return err;
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);
  if (!loaded_image->DeviceHandle) return;

  uint64_t *features = nullptr;
  size_t features_size = 0;
  EFI_STATUS err =
      efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", (void **)&features, &features_size);
  bool loader_did_it = err == EFI_SUCCESS && features_size == sizeof(uint64_t) && features &&
                       (*features & LOADER_FEATURE_RANDOM_SEED);
  pool_free(features);
  if (loader_did_it) return;

  EFI_FILE_PROTOCOL *root_dir = nullptr;
  if (partition_open(&ESP_PARTITION_TYPE_GUID, loaded_image->DeviceHandle, &root_dir) !=
      EFI_SUCCESS)
    return;
  (void)process_random_seed(root_dir);
  root_dir->Close(root_dir);
}
