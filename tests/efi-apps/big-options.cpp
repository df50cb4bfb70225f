// Starts \uki.efi from its own volume with load options of a size it is
// told, as a boot manager with a huge Boot#### entry would: the boot tests
// of load options that the stub cannot copy. From the shell:
//   big-options.efi <MiB> [word]
// The options are <MiB> MiB of CHAR16 units (the word and a blank first,
// when given; then 0x6161 to the end, no NUL). Prints one line when the
// image returns: "big-options: returned 0x<status>".
#include "include/efi/efi.h"
#include "tests/efi-apps/file-path.h"

namespace {

void out(EFI_SYSTEM_TABLE *st, const char16_t *s) { st->ConOut->OutputString(st->ConOut, s); }

// "big-options: returned 0x" and the status in hex.
void report(EFI_SYSTEM_TABLE *st, EFI_STATUS status) {
  char16_t line[48] = u"big-options: returned 0x";
  size_t n = 24;
  for (int shift = 60; shift >= 0; shift -= 4) {
    unsigned d = (status >> shift) & 0xF;
    if (d == 0 && n == 24 && shift > 0) continue;
    line[n++] = (char16_t)(d < 10 ? u'0' + d : u'a' + d - 10);
  }
  line[n++] = u'\r';
  line[n++] = u'\n';
  line[n] = 0;
  out(st, line);
}

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The words after the program's own name in the shell's line.
struct Request {
  uint64_t mib = 0;
  const char16_t *word = nullptr;
  size_t word_len = 0;
};

bool parse(const char16_t *s, size_t n, Request *r) {
  size_t i = 0;
  while (i < n && blank(s[i])) i++;
  while (i < n && s[i] && !blank(s[i])) i++;  // the program
  while (i < n && blank(s[i])) i++;
  if (i == n || s[i] < u'0' || s[i] > u'9') return false;
  for (; i < n && s[i] >= u'0' && s[i] <= u'9'; i++) r->mib = r->mib * 10 + (s[i] - u'0');
  while (i < n && blank(s[i])) i++;
  r->word = s + i;
  while (i < n && s[i] && !blank(s[i])) i++;
  r->word_len = (size_t)(s + i - r->word);
  return r->mib > 0 && r->mib < 4096;
}

volatile uint8_t path_buffer[512];

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  Request req;
  if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) != EFI_SUCCESS ||
      !parse(static_cast<const char16_t *>(li->LoadOptions), li->LoadOptionsSize / 2, &req)) {
    out(st, u"big-options: usage: big-options.efi <MiB> [word]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE child = nullptr;
  EFI_STATUS s = load_from_own_volume(image, bs, u"\\uki.efi", path_buffer, &child, &li,
                                      [st](const char16_t *what) {
                                        out(st, u"big-options: cannot load \\uki.efi: ");
                                        out(st, what);
                                      });
  if (s != EFI_SUCCESS) return s;

  UINTN size = req.mib << 20;
  char16_t *options = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, (void **)&options) != EFI_SUCCESS) {
    out(st, u"big-options: no pool for the options\r\n");
    bs->UnloadImage(child);
    return EFI_OUT_OF_RESOURCES;
  }
  bs->SetMem(options, size, 0x61);
  if (req.word_len > 0) {
    for (size_t i = 0; i < req.word_len; i++) options[i] = req.word[i];
    options[req.word_len] = u' ';
  }

  EFI_LOADED_IMAGE_PROTOCOL *cli = nullptr;
  if (bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&cli) == EFI_SUCCESS) {
    cli->LoadOptions = options;
    cli->LoadOptionsSize = (UINT32)size;
  }
  s = bs->StartImage(child, nullptr, nullptr);
  report(st, s);
  bs->FreePool(options);
  return s;
}
