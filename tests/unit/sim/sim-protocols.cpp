// Simulated firmware: small optional protocols (console control, device-path
// text conversion) that tests install when the code under test looks for them.
#include "sim-services.h"

#include <cstring>

using namespace simsvc;

namespace {

SimConsoleControl &cc(EFI_CONSOLE_CONTROL_PROTOCOL *This) {
  return *((SimConsoleControl::Iface *)This)->owner;
}

// Only mode is required; the other two outputs may be null. When get_status is a failure, none of
// them is written.
EFI_STATUS EFIAPI CcGetMode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                            EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *gop_uga_exists,
                            BOOLEAN *std_in_locked) {
  SimConsoleControl &c = cc(This);
  if (!mode) return EFI_INVALID_PARAMETER;
  if (c.get_status != EFI_SUCCESS) return c.get_status;
  *mode = c.mode;
  if (gop_uga_exists) *gop_uga_exists = TRUE;
  if (std_in_locked) *std_in_locked = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CcSetMode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                            EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  SimConsoleControl &c = cc(This);
  // The request is recorded before the fault and range checks, so set_calls also holds attempts
  // that failed, while mode changes only on success.
  c.set_calls.push_back(mode);
  if (c.set_status != EFI_SUCCESS) return c.set_status;
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  c.mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CcLockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

// Copies the text and its terminator into pool memory that the caller must free: "abc" takes (3 +
// 1) * 2 = 8 bytes. A failed allocation gives null, which the conversions below pass on to their
// caller.
CHAR16 *pool_string(const std::u16string &s) {
  VOID *p = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, (s.size() + 1) * 2, &p))) return nullptr;
  memcpy(p, s.c_str(), (s.size() + 1) * 2);
  return (CHAR16 *)p;
}

std::u16string node_text(const uint8_t *n) {
  // The node length is a little-endian 16-bit value at bytes 2 and 3 that includes the 4-byte node
  // header.
  uint16_t len = (uint16_t)(n[2] | (n[3] << 8));
  if (n[0] == MEDIA_DEVICE_PATH && n[1] == MEDIA_FILEPATH_DP) {
    std::u16string s;
    // The name starts after the header and ends at a NUL or at the node's end, whichever comes
    // first. A length of 10 leaves room for three characters, at offsets 4, 6 and 8; a trailing
    // odd byte is ignored.
    for (size_t i = 4; i + 1 < len; i += 2) {
      char16_t c = (char16_t)(n[i] | (n[i + 1] << 8));
      if (!c) break;
      s += c;
    }
    return s;
  }
  return sim_utf16("Node(" + std::to_string(n[0]) + "," + std::to_string(n[1]) + ")");
}

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN, BOOLEAN) {
  // These protocol functions receive no This pointer, so they find their state through the current
  // firmware, and dp_text_ must already be set.
  SimDevicePathText &t = *S().dp_text_;
  t.calls++;
  if (t.fail || !node) return nullptr;
  return pool_string(node_text((const uint8_t *)node));
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN, BOOLEAN) {
  SimDevicePathText &t = *S().dp_text_;
  t.calls++;
  if (t.fail || !path) return nullptr;
  std::u16string s;
  const uint8_t *n = (const uint8_t *)path;
  for (;;) {
    uint16_t len = (uint16_t)(n[2] | (n[3] << 8));
    // A length below 4 ends the walk too, because a length of 0 would otherwise keep n in place
    // for ever.
    if (n[0] == END_DEVICE_PATH_TYPE || len < 4) break;
    // The separator is added before later nodes only, so a node of type 1, subtype 1 followed by
    // the file \a reads "Node(1,1)/\a".
    if (!s.empty()) s += u'/';
    s += node_text(n);
    n += len;
  }
  return pool_string(s);
}

EFI_DEVICE_PATH_PROTOCOL *file_path_from_text(const CHAR16 *text, bool with_end) {
  SimDevicePathText &t = *S().dp_text_;
  t.calls++;
  if (!text) return nullptr;
  std::u16string s(text);
  // The text is recorded before the fail flag is tested, so a test can see what was asked even
  // when the conversion is made to fail.
  t.texts.push_back(s);
  if (t.fail) return nullptr;
  auto known = t.paths.find(s);
  std::vector<uint8_t> b = known != t.paths.end() ? known->second : SimDevicePath().file(s).bytes();
  // Drops the 4-byte end node for a single-node result. A path that a test registers in paths must
  // therefore include its end node.
  if (!with_end) b.resize(b.size() - 4);
  VOID *p = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, b.size(), &p))) return nullptr;
  memcpy(p, b.data(), b.size());
  return (EFI_DEVICE_PATH_PROTOCOL *)p;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *text) {
  return file_path_from_text(text, false);
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *text) {
  return file_path_from_text(text, true);
}

}  // namespace

SimConsoleControl &SimFirmware::install_console_control() {
  if (console_control_) return *console_control_;  // one per firmware, like the real protocol
  console_control_ = std::make_unique<SimConsoleControl>();
  SimConsoleControl &c = *console_control_;
  c.iface.owner = &c;
  c.iface.proto = {CcGetMode, CcSetMode, CcLockStdIn};
  c.handle = install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &c.iface.proto);
  return c;
}

SimDevicePathText &SimFirmware::install_device_path_text(bool to_text, bool from_text) {
  // The two flags take effect on the first call only; a later call with other flags returns the
  // existing fake unchanged.
  if (dp_text_) return *dp_text_;  // one per firmware, like the real protocol
  dp_text_ = std::make_unique<SimDevicePathText>();
  SimDevicePathText &t = *dp_text_;
  t.to_text = {NodeToText, PathToText};
  t.from_text = {TextToNode, TextToPath};
  if (to_text)
    t.handle = install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &t.to_text);
  // Reuses the handle of the to-text protocol when that was installed; otherwise the handle is
  // still null and a new one is made.
  if (from_text)
    t.handle = install_protocol(t.handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &t.from_text);
  return t;
}
