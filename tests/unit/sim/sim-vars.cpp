// Simulated firmware: the variable store, with the attribute rules, size
// queries and name enumeration of the runtime variable services.
#include "sim-services.h"

#include <algorithm>
#include <cstring>

using namespace simsvc;

namespace {

// Counts 16-bit units without the terminator, which must be present.
size_t str16_len(const CHAR16 *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// Once boot services have ended, a variable without runtime access looks absent to GetVariable and
// GetNextVariableName, though it stays in vars_.
bool visible(const SimFirmware &s, const SimVariable &v) {
  return !s.exited_boot_services() || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// Charges the data plus two bytes per name character, without a terminator: a variable "Boot" with
// 3 data bytes costs 11.
size_t store_bytes(const SimFirmware &s) {
  size_t n = 0;
  for (auto &[k, v] : s.vars_) n += v.data.size() + k.name.size() * 2;
  return n;
}

// Removes the key from both the map and the creation order, which must list the same keys because
// GetNextVariableName looks up listed keys with at(). Pass a copy of the key: a reference into
// either container would dangle after the first erase.
void erase_var(SimFirmware &s, const SimFirmware::VarKey &key) {
  s.vars_.erase(key);
  auto &o = s.var_order_;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!(*it < key) && !(key < *it)) {
      o.erase(it);
      break;
    }
}

constexpr UINT32 KNOWN_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_APPEND_WRITE;

}  // namespace

// Compares the raw GUID bytes, then the name, which is case-sensitive. VarKey has no equality
// operator, so the code treats two keys as equal when neither is less than the other.
bool SimFirmware::VarKey::operator<(const VarKey &o) const {
  int c = memcmp(&guid, &o.guid, sizeof(EFI_GUID));
  if (c != 0) return c < 0;
  return name < o.name;
}

namespace simsvc {

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                              UINTN *data_size, VOID *data) {
  SimFirmware &s = S();
  s.note_call(__func__);
  if (!name || !guid || !data_size) return EFI_INVALID_PARAMETER;
  if (s.faults.get_variable_status != EFI_SUCCESS) return s.faults.get_variable_status;
  auto it = s.vars_.find({*guid, std::u16string(name)});
  if (it == s.vars_.end() || !visible(s, it->second)) return EFI_NOT_FOUND;
  const SimVariable &v = it->second;
  // The attributes are filled in before the size check, so a caller that only asks for the size
  // receives them too.
  if (attributes) *attributes = v.attributes;
  if (*data_size < v.data.size()) {
    *data_size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is an error only once the stated size would have been enough; with a smaller
  // size the call has already answered as a size query.
  if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
  *data_size = v.data.size();
  return EFI_SUCCESS;
}

// Enumeration in creation order; an empty name starts it. Sizes are in bytes.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  SimFirmware &s = S();
  s.note_call(__func__);
  if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  // The current name must be terminated inside the buffer.
  size_t units = *name_size / 2, len = 0;
  while (len < units && name[len]) len++;
  // No terminator was found in the buffer. With 8 bytes there are 4 units, so the longest current
  // name that passes has 3 characters.
  if (len == units) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  if (len > 0) {
    SimFirmware::VarKey key{*guid, std::u16string(name, len)};
    auto &o = s.var_order_;
    size_t i = 0;
    while (i < o.size() && (o[i] < key || key < o[i])) i++;
    // The current name has to exist still, so deleting a variable and then continuing from it
    // fails; a caller that deletes while listing must restart from the empty name.
    if (i == o.size()) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < s.var_order_.size() && !visible(s, s.vars_.at(s.var_order_[next]))) next++;
  if (next >= s.var_order_.size()) return EFI_NOT_FOUND;
  const SimFirmware::VarKey &k = s.var_order_[next];
  UINTN need = (k.name.size() + 1) * 2;
  // Name and GUID are left alone here, so the caller can enlarge its buffer and repeat the call
  // from the same position.
  if (*name_size < need) {
    *name_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, k.name.c_str(), need);
  *guid = k.guid;
  *name_size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                              UINTN data_size, const VOID *data) {
  SimFirmware &s = S();
  s.note_call(__func__);
  if (!name || !name[0] || !guid) return EFI_INVALID_PARAMETER;
  if (data_size && !data) return EFI_INVALID_PARAMETER;
  if (s.faults.set_variable_status != EFI_SUCCESS) return s.faults.set_variable_status;
  if (attributes & ~KNOWN_ATTRIBUTES)
    return EFI_UNSUPPORTED;  // authenticated writes are not simulated
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  // Attributes of 0 pass this test because they ask for a deletion.
  if (s.exited_boot_services() && attributes && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS))
    return EFI_INVALID_PARAMETER;
  SimFirmware::VarKey key{*guid, std::u16string(name, str16_len(name))};
  // Read-only keys are refused before the delete path below, so they can be neither changed nor
  // removed here, and a protected name need not exist yet.
  for (auto &ro : s.read_only_vars_)
    if (!(ro < key) && !(key < ro)) return EFI_WRITE_PROTECTED;
  auto it = s.vars_.find(key);
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  // Append is a property of this one write, so it is stripped before the attributes are compared
  // or stored.
  UINT32 attrs = attributes & ~EFI_VARIABLE_APPEND_WRITE;

  // Size 0 without append, or attributes 0: delete.
  if ((data_size == 0 && !append) || attrs == 0) {
    if (it == s.vars_.end()) return EFI_NOT_FOUND;
    erase_var(s, key);
    return EFI_SUCCESS;
  }
  if (!(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (append && data_size == 0) return EFI_SUCCESS;  // appending nothing changes nothing
  // An existing variable keeps its attributes; to change them the caller must delete it first.
  if (it != s.vars_.end() && it->second.attributes != attrs) return EFI_INVALID_PARAMETER;
  size_t old = it == s.vars_.end() ? 0 : it->second.data.size() + key.name.size() * 2;
  size_t grown = append ? data_size + old : data_size + key.name.size() * 2;
  // The old size is taken off because the new contents replace it. With a limit of 100, a store of
  // 90 and an old entry of 30, a replacement of 40 in total fits exactly and one of 41 is refused.
  if (store_bytes(s) - old + grown > s.variable_store_limit) return EFI_OUT_OF_RESOURCES;
  if (it == s.vars_.end()) {
    it = s.vars_.emplace(key, SimVariable{attrs, {}}).first;
    // Only new names are added to the order, so overwriting a variable keeps its place in the
    // enumeration.
    s.var_order_.push_back(key);
  }
  const uint8_t *p = (const uint8_t *)data;
  if (append)
    it->second.data.insert(it->second.data.end(), p, p + data_size);
  else
    it->second.data.assign(p, p + data_size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining,
                                    UINT64 *max_size) {
  SimFirmware &s = S();
  s.note_call(__func__);
  // Attributes must be non-zero but are not used further: one limit is shared by volatile and
  // non-volatile variables. The remaining space is clamped to 0 because put_variable can fill the
  // store past the limit.
  if (!max_storage || !remaining || !max_size || !attributes) return EFI_INVALID_PARAMETER;
  *max_storage = s.variable_store_limit;
  *remaining = s.variable_store_limit - std::min(s.variable_store_limit, store_bytes(s));
  *max_size = s.variable_store_limit;
  return EFI_SUCCESS;
}

}  // namespace simsvc

void SimFirmware::put_variable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                               const std::vector<uint8_t> &data) {
  VarKey key{guid, std::u16string(name)};
  // This test must come before the assignment, since indexing vars_ creates the key and the name
  // would then be missing from the enumeration.
  if (!vars_.count(key)) var_order_.push_back(key);
  vars_[key] = {attributes, data};
}

// Ignores the visibility rule, so a test can inspect boot-only variables after the exit. The
// pointer stays valid until that variable is erased.
const SimVariable *SimFirmware::variable(std::u16string_view name, const EFI_GUID &guid) const {
  auto it = vars_.find({guid, std::u16string(name)});
  return it == vars_.end() ? nullptr : &it->second;
}

// Affects SetVariable alone; put_variable and drop_volatile_variables do not consult this list.
void SimFirmware::set_variable_read_only(std::u16string_view name, const EFI_GUID &guid) {
  read_only_vars_.push_back({guid, std::u16string(name)});
}

void SimFirmware::drop_volatile_variables() {
  // The keys are collected first because erasing from the map inside the loop would invalidate its
  // iterator.
  std::vector<VarKey> gone;
  for (auto &[k, v] : vars_)
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) gone.push_back(k);
  for (auto &k : gone) erase_var(*this, k);
}
