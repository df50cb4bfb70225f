// Writes the archives the stub builds at boot, made by its own code on the
// simulated firmware, into a directory so that tests can read them with
// GNU cpio and bsdtar: stub_cpio_tool OUTDIR.
#include <stdio.h>

#include <string>

#include "src/boot/initrd.h"
#include "tests/unit/sim/sim.h"

// Fills a simulated boot volume with sidecar files for the image and one global credential, and
// lets generate_sidecar_initrds pack them into the initrd slots. A literal os-release file is
// packed separately, and each result goes to a fixed file name in the output directory. The exit
// status is 2 for wrong usage, 1 when an archive is missing or cannot be written, and 0 otherwise.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

static bool write_file(const std::string &path, const iovec &v) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(v.iov_base, 1, v.iov_len, f) == v.iov_len;
  // fclose stands first so that the file is closed after a short write too; buffered data that
  // cannot be flushed at that point also counts as a failure.
  return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  SimFirmware fw;
  ST = fw.system_table();
  BS = fw.boot_services();
  RT = fw.runtime_services();

  SimVolume &vol = fw.add_volume(SimDevicePath().pci(1, 0).bytes());
  fw.set_image_path(vol, u"\\EFI\\Linux\\uki.efi");
  vol.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\b.cred", "second credential\n");
  vol.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\a.cred", "first");
  vol.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\empty.cred", "");
  vol.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\tools.raw", std::string(5000, 'S'));
  vol.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\etc.confext.raw", "conf");
  vol.add_file(u"\\loader\\credentials\\global.cred", "global");

  iovec slots[INITRD_SLOT_COUNT] = {};
  MeasuredFlag params = MEASURED_NOTHING_YET, sysext = MEASURED_NOTHING_YET,
               confext = MEASURED_NOTHING_YET;
  generate_sidecar_initrds(fw.loaded_image(), slots, &params, &sysext, &confext);
  iovec osrel = {};
  if (pack_cpio_literal("ID=velmorn\n", 11, ".extra", u"os-release", 0555, 0444, &osrel) !=
      EFI_SUCCESS)
    return 1;

  std::string dir = argv[1];
  struct {
    const char *name;
    iovec v;
  } out[] = {
      {"credentials.cpio", slots[INITRD_SLOT_CREDENTIALS]},
      {"global_credentials.cpio", slots[INITRD_SLOT_GLOBAL_CREDENTIALS]},
      {"sysext.cpio", slots[INITRD_SLOT_SYSEXT]},
      {"confext.cpio", slots[INITRD_SLOT_CONFEXT]},
      {"os-release.cpio", osrel},
  };
  // The slots start zeroed, so a null base means the archive was not made. The first failure ends
  // the run, and files written before it stay.
  for (auto &o : out)
    if (!o.v.iov_base || !write_file(dir + "/" + o.name, o.v)) {
      fprintf(stderr, "%s: not written\n", o.name);
      return 1;
    }
  return 0;
}
