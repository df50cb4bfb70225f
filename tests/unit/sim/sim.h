// Simulated UEFI firmware for host unit tests: a system table whose boot and
// runtime services are ms_abi functions over host memory, with a handle
// database, variables, console, file systems, block devices, measurement
// fakes and images. One SimFirmware object per test; see README.
#pragma once

#include "efi/efi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Thrown when code under test waits for ever: the virtual clock (Stall and
// WaitForEvent time) passes SimFirmware::halt_after_us, or WaitForEvent is
// asked to wait on events that can never be signalled. Code under test must be
// built with unwind tables (the host default) for the throw to reach the test.
struct SimHalt {
  std::string reason;
  uint64_t at_us;
};

// Thrown when the image under test (image_handle()) calls Exit.
struct SimExit {
  EFI_STATUS status;
};

// Thrown by the runtime service ResetSystem, which does not return.
struct SimReset {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
};

// Fault injection. Call numbers are 1-based and count from the construction
// of the SimFirmware; 0 means "never".
struct SimFaults {
  unsigned fail_pool_at = 0;             // this AllocatePool call fails (once)
  unsigned fail_pool_after = 0;          // every AllocatePool call after this many fails
  unsigned fail_pages_at = 0;            // this AllocatePages call fails (once)
  unsigned fail_pages_after = 0;         // every AllocatePages call after this many fails
  uint64_t max_allocation = UINT64_MAX;  // larger pool or page requests fail
  // The next N ExitBootServices calls find the map changed since the
  // caller's GetMemoryMap (as if an event had allocated meanwhile).
  unsigned map_changes_before_exit = 0;
  // After a GetMemoryMap answered EFI_BUFFER_TOO_SMALL, the map grows by
  // this many descriptors before the next call.
  unsigned map_grows_after_size_query = 0;
  EFI_STATUS get_variable_status = EFI_SUCCESS;  // non-success: every GetVariable returns it
  EFI_STATUS set_variable_status = EFI_SUCCESS;  // non-success: every SetVariable returns it
  EFI_STATUS get_time_status = EFI_SUCCESS;
  EFI_STATUS monotonic_count_status = EFI_SUCCESS;
  EFI_STATUS install_config_table_status = EFI_SUCCESS;
  // When set, an AllocatePool call of a size for which it returns true
  // fails (after the size is known: it may count the calls it sees).
  std::function<bool(UINTN size)> fail_pool_if;
};

// Builds device paths byte by byte; bytes() appends the end node.
class SimDevicePath {
 public:
  SimDevicePath &node(UINT8 type, UINT8 subtype, const void *payload, size_t payload_size);
  SimDevicePath &pci(UINT8 device, UINT8 function);
  SimDevicePath &acpi(UINT32 hid, UINT32 uid);
  SimDevicePath &vendor(UINT8 type, const EFI_GUID &guid);
  // GPT partition: number, start and size in blocks, partition GUID.
  SimDevicePath &hard_drive(UINT32 number, UINT64 start, UINT64 size,
                            const EFI_GUID &partition_guid);
  SimDevicePath &file(std::u16string_view path);
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<uint8_t> nodes_;
};

// Size in bytes of a device path up to and including its end node; 0 when a
// node has Length below 4.
size_t sim_device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp);

// --- Console -------------------------------------------------------------------
struct SimCell {
  CHAR16 ch;
  UINTN attribute;
};

struct SimTextRun {
  std::u16string text;
  UINTN attribute;
};

struct SimConsole {
  struct Iface {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto;
    SimConsole *owner;
  } iface;
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  std::vector<SimCell> cells;  // every character written, CR and LF included
  UINTN columns = 80, rows = 25;
  unsigned clear_count = 0;
  EFI_STATUS output_status = EFI_SUCCESS;  // fault: OutputString returns this

  std::u16string text() const;
  std::string text_utf8() const;         // text() as UTF-8, for EXPECT messages
  std::vector<SimTextRun> runs() const;  // consecutive cells of one attribute
  UINTN cursor_column() const { return (UINTN)mode.CursorColumn; }
  UINTN cursor_row() const { return (UINTN)mode.CursorRow; }
  UINTN attribute() const { return (UINTN)mode.Attribute; }
  void clear_record() { cells.clear(); }
};

struct SimEvent;

struct SimConIn {
  struct Iface {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL proto;
    SimConIn *owner;
  } iface;
  struct Key {
    EFI_INPUT_KEY key;
    uint64_t ready_at_us;
  };
  std::vector<Key> queue;
  // Queue a key press; it becomes readable once the virtual clock has
  // reached now + delay_us (WaitForKey advances the clock to it).
  void queue_key(UINT16 scan_code, CHAR16 unicode_char, uint64_t delay_us = 0);
};

// --- File systems and block devices ---------------------------------------------
struct SimNode {
  std::u16string name;
  bool is_dir = false;
  std::vector<uint8_t> data;
  UINT64 attribute = 0;
  std::vector<std::shared_ptr<SimNode>> children;
  SimNode *parent = nullptr;

  // Faults of this file or directory.
  size_t short_read = 0;      // each Read returns at most this many bytes (0: no limit)
  unsigned fail_read_at = 0;  // this Read call on the node fails (1-based, once)
  EFI_STATUS fail_read_status = EFI_DEVICE_ERROR;
  EFI_STATUS open_status = EFI_SUCCESS;  // Open of this node returns this
  EFI_STATUS info_status = EFI_SUCCESS;  // GetInfo returns this
  UINT64 reported_size = UINT64_MAX;     // FileSize that GetInfo reports instead of data.size()
  unsigned read_calls = 0;

  SimNode *child(std::u16string_view name) const;  // case-insensitive
};

struct SimFileHandle;

struct SimVolume {
  struct Iface {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    SimVolume *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  std::shared_ptr<SimNode> root;
  bool read_only = false;
  // Reads of a directory other than the root list "." and ".." first, as
  // FAT does; set it where a directory walker must be shown to skip them.
  bool dot_entries = false;
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  std::u16string label = u"SIMVOL";
  // What was asked of the volume: OpenVolume calls, and the name of every
  // Open on one of its handles, found or not.
  unsigned open_volume_calls = 0;
  std::vector<std::u16string> open_names;
  size_t opens_of(std::u16string_view name) const;

  // Paths use '\' separators and match case-insensitively, like FAT.
  // Missing parent directories are created.
  SimNode &add_file(std::u16string_view path, std::string_view contents);
  SimNode &add_file(std::u16string_view path, const std::vector<uint8_t> &contents);
  SimNode &add_dir(std::u16string_view path);
  SimNode *find(std::u16string_view path) const;
};

struct SimBlockDevice {
  struct Iface {
    EFI_BLOCK_IO_PROTOCOL proto;
    SimBlockDevice *owner;
  } iface;
  EFI_BLOCK_IO_MEDIA media{};
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> data;  // the disk's bytes; a whole number of blocks
  // Faults: reads touching this LBA fail with EFI_DEVICE_ERROR.
  EFI_LBA fail_read_lba = UINT64_MAX;
  unsigned read_calls = 0;
};

// --- Measurement and RNG fakes ------------------------------------------------------
struct SimMeasuredEvent {
  UINT64 flags;
  std::vector<uint8_t> data;  // the bytes handed over for hashing
  UINT32 index;               // PCR (TCG2) or MR index (CC)
  UINT32 event_type;
  std::vector<uint8_t> event_data;  // bytes after the 18-byte record header
};

struct SimTcg2 {
  struct Iface {
    EFI_TCG2_PROTOCOL proto;
    SimTcg2 *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  EFI_STATUS extend_status = EFI_SUCCESS;  // fault: HashLogExtendEvent returns this
  EFI_STATUS capability_status = EFI_SUCCESS;
  EFI_STATUS event_log_status = EFI_SUCCESS;
  // Returned by GetEventLog for format 2 (TCG_2); format 1 gets 0s unless set.
  EFI_PHYSICAL_ADDRESS log_location = 0, log_last_entry = 0;
  EFI_PHYSICAL_ADDRESS log12_location = 0, log12_last_entry = 0;
  BOOLEAN log_truncated = FALSE;
  std::vector<SimMeasuredEvent> events;
};

struct SimCc {
  struct Iface {
    EFI_CC_MEASUREMENT_PROTOCOL proto;
    SimCc *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  EFI_CC_BOOT_SERVICE_CAPABILITY capability{};
  EFI_STATUS extend_status = EFI_SUCCESS;
  EFI_STATUS map_status = EFI_SUCCESS;  // fault: MapPcrToMrIndex returns this
  EFI_PHYSICAL_ADDRESS log_location = 0, log_last_entry = 0;
  std::vector<SimMeasuredEvent> events;
  // PCR -> MR index as a TDX guest maps them: 0 -> 1, 1 and 7 -> 2,
  // 2..6 -> 3, 8..15 -> 4; other PCRs are EFI_INVALID_PARAMETER.
  static bool map_pcr(UINT32 pcr, UINT32 *mr);
};

struct SimRng {
  struct Iface {
    EFI_RNG_PROTOCOL proto;
    SimRng *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = EFI_SUCCESS;  // fault: GetRNG returns this
  // Bytes handed out in order, repeating; default a counter pattern.
  std::vector<uint8_t> pattern;
  size_t next = 0;
  unsigned calls = 0;
  std::vector<EFI_GUID> algorithms_requested;  // the GUID, or all zero for NULL
};

// Both security architecture protocols; LoadImage consults them.
struct SimSecurity {
  struct Iface1 {
    EFI_SECURITY_ARCH_PROTOCOL proto;
    SimSecurity *owner;
  } iface1;
  struct Iface2 {
    EFI_SECURITY2_ARCH_PROTOCOL proto;
    SimSecurity *owner;
  } iface2;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS verdict = EFI_SECURITY_VIOLATION;  // what the firmware's own checks answer
  unsigned calls1 = 0, calls2 = 0;
};

// Console control (text/graphics switch).
struct SimConsoleControl {
  struct Iface {
    EFI_CONSOLE_CONTROL_PROTOCOL proto;
    SimConsoleControl *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  EFI_STATUS get_status = EFI_SUCCESS, set_status = EFI_SUCCESS;  // faults
  std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_calls;
};

// Device-path text protocols. The to-text fake writes file-path nodes as
// their names and every other node as "Node(type,subtype)", joined by '/'
// (so a test can tell its output from our own built-in text form); results
// are pool memory. The from-text fake turns a text into one file-path node,
// or into the whole path a test put into `paths` for that text.
struct SimDevicePathText {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text{};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text{};
  EFI_HANDLE handle = nullptr;
  bool fail = false;  // fault: conversions return NULL
  unsigned calls = 0;
  std::map<std::u16string, std::vector<uint8_t>> paths;  // text -> device path (end node included)
  std::vector<std::u16string> texts;                     // what from-text was asked to convert
};

// Graphics output over a host frame buffer. QueryMode's Info is pool memory
// the caller frees, as with real firmware.
struct SimGop {
  struct Iface {
    EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
    SimGop *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  std::vector<uint32_t> frame_buffer;  // PixelsPerScanLine x VerticalResolution
  EFI_STATUS set_mode_status = EFI_SUCCESS, query_status = EFI_SUCCESS, blt_status = EFI_SUCCESS;
  std::vector<UINT32> set_mode_calls;
  unsigned blt_calls = 0;
  uint32_t pixel(UINTN x, UINTN y) const { return frame_buffer.at(y * info.PixelsPerScanLine + x); }
};

// Devicetree fix-up: Fixup answers EFI_BUFFER_TOO_SMALL with need_size when
// the buffer is smaller, else calls on_fixup (if set) and returns status.
struct SimDtFixup {
  struct Iface {
    EFI_DT_FIXUP_PROTOCOL proto;
    SimDtFixup *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  UINTN need_size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::function<void(void *fdt, UINTN size)> on_fixup;
  struct Call {
    UINTN buffer_size;
    UINT32 flags;
  };
  std::vector<Call> calls;
};

// Memory attribute protocol: per-page RP/XP/RO attributes, default_attributes
// where nothing was set. Get over pages with differing attributes answers
// EFI_NO_MAPPING.
struct SimMemoryAttribute {
  struct Iface {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
    SimMemoryAttribute *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  UINT64 default_attributes = EFI_MEMORY_XP;
  std::map<UINT64, UINT64> pages;  // page address -> attributes
  EFI_STATUS get_status = EFI_SUCCESS, set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;
  struct Call {
    char op;  // 'g', 's', 'c'
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length, attributes;
  };
  std::vector<Call> calls;
  UINT64 attributes_at(EFI_PHYSICAL_ADDRESS page) const;
};

// PI DXE services table, installed as its configuration table.
struct SimDxe {
  EFI_DXE_SERVICES table{};
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>
      descriptors;  // GetMemorySpaceDescriptor searches these
  EFI_STATUS set_status = EFI_SUCCESS;
  struct Call {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length, attributes;
  };
  std::vector<Call> set_calls;  // SetMemorySpaceAttributes
  unsigned get_calls = 0;
};

// SMBIOS protocol over records added by the test; handles are given in order.
struct SimSmbios {
  struct Iface {
    EFI_SMBIOS_PROTOCOL proto;
    SimSmbios *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<std::vector<uint8_t>> records;  // header, formatted area, strings, double NUL
  // type, formatted bytes after the 4-byte header, strings: the record's handle.
  EFI_SMBIOS_HANDLE add_record(UINT8 type, const std::vector<uint8_t> &formatted,
                               const std::vector<std::string> &strings = {});
};

// One PCI function: 256 bytes of configuration space, a ROM image, attributes.
struct SimPciIo {
  struct Iface {
    EFI_PCI_IO_PROTOCOL proto;
    SimPciIo *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> config = std::vector<uint8_t>(256);
  std::vector<uint8_t> rom;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  UINT64 attributes = 0, supported = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                     EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  EFI_STATUS config_status = EFI_SUCCESS;
  struct Write {
    UINT32 offset;
    UINT64 value;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
  };
  std::vector<Write> config_writes;
  uint16_t config16(size_t offset) const {
    return (uint16_t)(config[offset] | (config[offset + 1] << 8));
  }
};

struct SimShimLock {
  SHIM_LOCK proto{};
  EFI_HANDLE handle = nullptr;
  EFI_STATUS verdict = EFI_SUCCESS;
  std::vector<std::vector<uint8_t>> verified;  // buffers handed to Verify
};

struct SimMemoryAcceptance {
  struct Iface {
    MEMORY_ACCEPTANCE_PROTOCOL proto;
    SimMemoryAcceptance *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  unsigned calls = 0;
};

struct SimAppleProperties {
  struct Iface {
    APPLE_PROPERTIES_PROTOCOL proto;
    SimAppleProperties *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> blob;
  unsigned get_all_calls = 0;
};

// A LoadFile2 provider on a handle with its own device path (as a loader
// publishes an initrd): size queries answer EFI_BUFFER_TOO_SMALL.
struct SimLoadFile2 {
  struct Iface {
    EFI_LOAD_FILE2_PROTOCOL proto;
    SimLoadFile2 *owner;
  } iface;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> data;
  EFI_STATUS status = EFI_SUCCESS;   // fault: the load (not the size query) returns this
  bool size_query_succeeds = false;  // fault: a size query answers EFI_SUCCESS
  unsigned calls = 0;
};

struct SimAppleSetOs {
  APPLE_SET_OS_PROTOCOL proto{};
  EFI_HANDLE handle = nullptr;
  std::vector<std::string> versions, vendors;
};

// --- Watched memory -----------------------------------------------------------------
// Bytes below 4 GiB in pages of their own whose reads are counted: once
// armed, the block is unreadable; the first access faults, counts one read
// and opens the whole block again. Shows that code never looked at a table
// (reads stays 0), not how often it did.
struct SimWatchedBytes {
  uint8_t *data = nullptr;
  size_t size = 0;
  unsigned reads = 0;
  bool armed = false;
  size_t mapped = 0;
  void arm();
};

// --- Images -------------------------------------------------------------------------
using SimImageEntry = std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)>;
using SimImageMatch =
    std::function<bool(const uint8_t *buffer, size_t size, const EFI_DEVICE_PATH_PROTOCOL *dp)>;

struct SimImage {
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> source;       // the bytes LoadImage was given (or read)
  std::vector<uint8_t> device_path;  // copy of the path LoadImage was given
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  EFI_PHYSICAL_ADDRESS pages = 0;
  UINTN page_count = 0;
  SimImageEntry entry;   // empty: StartImage returns default_start_status
  bool foreign = false;  // PE machine other than x86-64: StartImage gives EFI_UNSUPPORTED
  bool started = false, unloaded = false;
  bool refused = false;  // loaded under EFI_SECURITY_VIOLATION: never starts
  EFI_STATUS exit_status = EFI_SUCCESS;
};

struct SimLoadCall {
  BOOLEAN boot_policy;
  EFI_HANDLE parent;
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> source;
  EFI_STATUS status;
};

// --- The firmware ---------------------------------------------------------------------
struct SimHandleRecord {
  struct Protocol {
    EFI_GUID guid;
    void *interface;
  };
  std::vector<Protocol> protocols;  // in install order
};

struct SimEvent {
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  bool signaled = false;
  bool is_key_event = false;
  EFI_TIMER_DELAY timer = TimerCancel;
  uint64_t period_us = 0;
  uint64_t deadline_us = 0;
};

struct SimVariable {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

class SimFirmware {
 public:
  SimFirmware();
  ~SimFirmware();
  SimFirmware(const SimFirmware &) = delete;
  SimFirmware &operator=(const SimFirmware &) = delete;

  // The one live instance; the ms_abi services reach their state through it.
  static SimFirmware &current();

  EFI_SYSTEM_TABLE *system_table() { return &st_; }
  EFI_BOOT_SERVICES *boot_services() { return &bs_; }
  EFI_RUNTIME_SERVICES *runtime_services() { return &rt_; }

  // The image under test: a handle carrying EFI_LOADED_IMAGE_PROTOCOL.
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image() { return &image_li_; }
  // Image bytes copied into pages; ImageBase and ImageSize are set.
  void set_image_buffer(const std::vector<uint8_t> &bytes);
  // DeviceHandle = the volume's handle, FilePath = a file-path node.
  void set_image_path(const SimVolume &volume, std::u16string_view path);
  void set_load_options(std::u16string_view options);  // without a NUL; empty: none
  void set_load_options_raw(const std::vector<uint8_t> &bytes);

  SimFaults faults;

  // --- memory ---
  uint64_t halt_after_us = 600ull * 1000 * 1000;  // virtual time before SimHalt
  bool poison_allocations = true;                 // fill new pool and pages with 0xAF, not zeros
  size_t pool_in_use() const { return pool_.size(); }
  size_t pool_bytes_in_use() const;
  size_t pages_in_use() const;
  bool is_pool(const void *p) const { return pool_.count(p) != 0; }
  EFI_MEMORY_TYPE pool_type(const void *p) const;
  bool is_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) const;  // inside one live page allocation
  EFI_MEMORY_TYPE pages_type(EFI_PHYSICAL_ADDRESS addr) const;
  unsigned pool_calls() const { return pool_calls_; }
  unsigned pages_calls() const { return pages_calls_; }
  unsigned bad_frees() const { return bad_frees_; }  // FreePool/FreePages of unknown memory
  UINTN map_key() const { return map_key_; }
  // Descriptors the memory map starts with; live page allocations are
  // added after them when memory_map_include_allocations is set.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map_base;
  bool memory_map_include_allocations = true;
  UINTN descriptor_size = 48;  // as OVMF: larger than sizeof(EFI_MEMORY_DESCRIPTOR)
  bool exited_boot_services() const { return exited_; }
  unsigned calls_after_exit() const {
    return calls_after_exit_;
  }  // boot services used after the exit
  size_t pool_size(const void *p) const { return pool_.count(p) ? pool_.at(p).size : 0; }
  // Appends an entry even when one with the GUID exists, as some firmware has.
  void append_config_table(const EFI_GUID &guid, void *table);
  // A copy of bytes in watched memory, open (not armed) and alive as long as
  // the firmware.
  SimWatchedBytes &watched_bytes(const std::vector<uint8_t> &bytes);

  // Names of the boot and runtime services called, in order ("AllocatePool", ...).
  const std::vector<std::string> &call_log() const { return call_log_; }
  // LocateProtocol calls that asked for this protocol.
  size_t locate_calls(const EFI_GUID &protocol) const;
  size_t calls_to(std::string_view name) const;

  // --- time ---
  uint64_t now_us() const { return now_us_; }
  uint64_t stall_total_us() const { return stall_total_us_; }
  const std::vector<UINTN> &stall_calls() const { return stall_calls_; }
  EFI_TIME time{2026, 1, 1, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  UINT64 monotonic_count = 0;
  UINTN watchdog_timeout = 0;
  bool watchdog_set = false;

  // --- handles and protocols ---
  // InstallProtocolInterface semantics; handle nullptr makes a new handle.
  EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  // Installs a copy of the device path on the handle (nullptr: new handle).
  EFI_HANDLE install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &device_path);
  void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const;
  bool handle_exists(EFI_HANDLE handle) const;
  size_t handle_count() const { return handles_.size(); }
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
  unsigned connect_controller_calls = 0;

  // --- configuration tables ---
  void *find_config_table(const EFI_GUID &guid) const;
  size_t config_table_count() const { return config_.size(); }

  // --- variables ---
  // Direct access, bypassing SetVariable's checks.
  void put_variable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                    const std::vector<uint8_t> &data);
  const SimVariable *variable(std::u16string_view name, const EFI_GUID &guid) const;
  size_t variable_count() const { return vars_.size(); }
  void set_variable_read_only(std::u16string_view name,
                              const EFI_GUID &guid);  // SetVariable: EFI_WRITE_PROTECTED
  void drop_volatile_variables();                     // as across a reset
  size_t variable_store_limit = 64 * 1024;            // bytes of data; beyond: EFI_OUT_OF_RESOURCES

  // --- console ---
  SimConsole con_out;
  SimConsole std_err;
  SimConIn con_in;

  // --- devices and protocol fakes ---
  // A volume or block device on a new handle carrying a copy of the device
  // path, or (on given) on an existing handle, which keeps its own path:
  // a partition handle carries block I/O and the file system together.
  SimVolume &add_volume(const std::vector<uint8_t> &device_path, EFI_HANDLE on = nullptr);
  SimBlockDevice &add_block_device(const std::vector<uint8_t> &device_path,
                                   std::vector<uint8_t> data, UINT32 block_size = 512,
                                   EFI_HANDLE on = nullptr);
  // Each install_* of a single fake installs it once; later calls return it.
  SimTcg2 &install_tcg2();
  SimCc &install_cc_measurement();
  SimRng &install_rng();
  SimSecurity &install_security_arch();
  SimConsoleControl &install_console_control();
  // to_text and from_text select which of the two protocols are installed.
  SimDevicePathText &install_device_path_text(bool to_text = true, bool from_text = true);
  // Modes as given; mode 0 is set. The GOP's handle also carries
  // EFI_CONSOLE_OUT_DEVICE_GUID when console_out is true.
  SimGop &install_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                      bool console_out = true);
  SimDtFixup &install_dt_fixup();
  SimMemoryAttribute &install_memory_attribute();
  SimDxe &install_dxe_services();
  SimSmbios &install_smbios();
  // A PCI function at bus/device/function with its class word (offset 0x0A).
  SimPciIo &add_pci_io(UINTN bus, UINTN device, UINTN function, uint16_t class_word);
  SimShimLock &install_shim_lock();
  SimMemoryAcceptance &install_memory_acceptance();
  SimAppleProperties &install_apple_properties();
  SimAppleSetOs &install_apple_set_os();
  SimLoadFile2 &install_load_file2(const std::vector<uint8_t> &device_path,
                                   std::vector<uint8_t> data);
  // EFI_SHELL_PARAMETERS_PROTOCOL on the image handle with these arguments.
  void set_shell_arguments(const std::vector<std::u16string> &argv);
  SimTcg2 *tcg2() { return tcg2_.get(); }
  SimCc *cc() { return cc_.get(); }
  SimRng *rng() { return rng_.get(); }
  SimSecurity *security() { return security_.get(); }
  size_t open_files() const { return open_files_; }  // file handles not yet closed
  size_t open_events() const {
    return events_.size() - 1;
  }  // events the caller created and has not closed

  // --- images ---
  // LoadImage of a buffer (or of the file a device path names) for which
  // match() is true gives an image that StartImage runs with entry.
  // Unregistered PE32+ x86-64 images load too and start with
  // default_start_status; other unregistered bytes give EFI_LOAD_ERROR.
  // A PE32+ image of another machine (0 included) loads as firmware of
  // today does it, but StartImage answers EFI_UNSUPPORTED without running
  // it; with foreign_images_load false, LoadImage refuses it instead.
  void register_image(SimImageMatch match, SimImageEntry entry);
  void register_image_prefix(std::vector<uint8_t> prefix, SimImageEntry entry);
  EFI_STATUS default_start_status = EFI_SUCCESS;
  bool foreign_images_load = true;
  // Non-zero: the ImageSize LoadImage reports for a PE image instead of its
  // SizeOfImage (firmware that accounts for less than the header says).
  UINTN reported_image_size = 0;
  // An image the security checks refuse with EFI_SECURITY_VIOLATION is
  // loaded all the same and its handle returned with that status (the
  // deferred-execution case firmware may choose); StartImage refuses it.
  bool refused_images_load = false;
  const std::vector<SimLoadCall> &load_calls() const { return load_calls_; }
  SimImage *image(EFI_HANDLE handle);  // an image LoadImage made, or nullptr
  unsigned start_calls = 0, unload_calls = 0;

  // --- internals shared by the service implementations ---
  struct PoolBlock {
    size_t size;
    EFI_MEMORY_TYPE type;
  };
  struct PageRange {
    UINTN pages;
    EFI_MEMORY_TYPE type;
  };
  std::map<const void *, PoolBlock> pool_;
  std::map<EFI_PHYSICAL_ADDRESS, PageRange> pages_;
  unsigned pool_calls_ = 0, pages_calls_ = 0, bad_frees_ = 0;
  UINTN map_key_ = 1;
  bool exited_ = false;
  unsigned calls_after_exit_ = 0;
  uint64_t now_us_ = 0, stall_total_us_ = 0;
  std::vector<UINTN> stall_calls_;
  std::vector<std::unique_ptr<SimHandleRecord>> handles_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<std::unique_ptr<SimEvent>> events_;
  struct VarKey {
    EFI_GUID guid;
    std::u16string name;
    bool operator<(const VarKey &o) const;
  };
  std::map<VarKey, SimVariable> vars_;
  std::vector<VarKey> var_order_;  // creation order for GetNextVariableName
  std::vector<VarKey> read_only_vars_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> device_paths_;  // installed copies
  std::vector<std::unique_ptr<SimVolume>> volumes_;
  std::vector<std::unique_ptr<SimBlockDevice>> blocks_;
  std::unique_ptr<SimTcg2> tcg2_;
  std::unique_ptr<SimCc> cc_;
  std::unique_ptr<SimRng> rng_;
  std::unique_ptr<SimSecurity> security_;
  std::unique_ptr<SimConsoleControl> console_control_;
  std::unique_ptr<SimDevicePathText> dp_text_;
  std::unique_ptr<SimGop> gop_;
  std::unique_ptr<SimDtFixup> dt_fixup_;
  std::unique_ptr<SimMemoryAttribute> mem_attr_;
  std::unique_ptr<SimDxe> dxe_;
  std::unique_ptr<SimSmbios> smbios_;
  std::vector<std::unique_ptr<SimPciIo>> pci_;
  std::unique_ptr<SimShimLock> shim_;
  std::unique_ptr<SimMemoryAcceptance> accept_;
  std::unique_ptr<SimAppleProperties> apple_props_;
  std::unique_ptr<SimAppleSetOs> apple_set_os_;
  std::vector<std::unique_ptr<SimLoadFile2>> load_file2_;
  std::vector<std::u16string> shell_argv_;
  std::vector<CHAR16 *> shell_argv_ptrs_;
  EFI_SHELL_PARAMETERS_PROTOCOL shell_params_{};
  size_t open_files_ = 0;
  struct Registration {
    SimImageMatch match;
    SimImageEntry entry;
  };
  std::vector<Registration> registrations_;
  std::vector<std::unique_ptr<SimImage>> images_;
  std::vector<SimLoadCall> load_calls_;
  std::vector<std::unique_ptr<SimWatchedBytes>> watched_;
  SimEvent *key_event_ = nullptr;

  SimHandleRecord *record(EFI_HANDLE handle) const;
  void advance(uint64_t us);  // moves the virtual clock; throws SimHalt past the limit
  void map_changed() { map_key_++; }
  void note_call(const char *name) { call_log_.push_back(name); }
  void note_boot_service(const char *name) {
    note_call(name);
    if (exited_) calls_after_exit_++;
  }
  std::vector<std::string> call_log_;
  std::vector<EFI_GUID> located_;
  void update_crc();
  bool key_ready() const;

 private:
  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_HANDLE image_handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL image_li_{};
  std::vector<uint8_t> image_path_;
  std::vector<uint8_t> load_options_;
  EFI_PHYSICAL_ADDRESS image_pages_ = 0;
  UINTN image_page_count_ = 0;
  static SimFirmware *current_;
};

// CRC-32 as the boot service CalculateCrc32 computes it (IEEE 802.3).
uint32_t sim_crc32(const void *data, size_t size);

// Helpers for tests: UTF-16 and UTF-8 conversions of plain ASCII/BMP text.
std::string sim_utf8(std::u16string_view s);
std::u16string sim_utf16(std::string_view s);

// --- 32-bit firmware ---------------------------------------------------------------------
// The tables of 32-bit firmware as it lays them out, in memory below 4 GiB: a
// system table (every pointer and UINTN 4 bytes: FirmwareVendor at 0x18,
// BootServices at 0x3C), boot services whose members are numbered functions
// (member i after the 24-byte header is SIM32_BOOT_SERVICES + i), and protocol
// instances in the 32-bit layout whose members are numbered from a base the
// test picks. Code under test reaches them through its own 32-bit call path;
// the test routes each call (function number, eight argument words) into
// call(), which records it and answers with the handler registered for the
// number; an unregistered number answers EFI_UNSUPPORTED (the recorded calls
// show it).
// Built in: AllocatePool (from this memory; the blocks in pool_blocks),
// FreePool, and LocateHandleBuffer, HandleProtocol and LocateProtocol over the
// handles and the protocol the test installed. The GUIDs the code passes lie in
// the host program above 4 GiB, out of a 32-bit address's reach, so these
// lookups answer whatever GUID is asked. Only one SimFirmware32 at a time.
constexpr uint32_t SIM32_BOOT_SERVICES = 0x1000;
// The number of a boot service, from its member in the 64-bit table.
#define SIM32_BS(member) \
  (SIM32_BOOT_SERVICES + \
   uint32_t((offsetof(EFI_BOOT_SERVICES, member) - sizeof(EFI_TABLE_HEADER)) / 8))

class SimFirmware32 {
 public:
  explicit SimFirmware32(size_t size = 4 << 20);
  ~SimFirmware32();
  SimFirmware32(const SimFirmware32 &) = delete;
  SimFirmware32 &operator=(const SimFirmware32 &) = delete;

  uint8_t *system_table() const { return system_table_; }
  // Zeroed bytes below 4 GiB, 16-byte aligned; the last MiB is the low stack.
  uint8_t *take(size_t n);
  void set_firmware_vendor(std::u16string_view vendor);

  // A protocol of `members` pointer-sized members numbered first, first + 1, ...
  // followed by the rest of its `size` bytes (zero).
  uint8_t *add_protocol(uint32_t first, unsigned members, size_t size = 0);
  // EFI_PCI_IO_PROTOCOL: 18 members numbered from `first`, RomSize (UINT64)
  // at 0x48 and RomImage at 0x50 naming a low copy of `rom` (none when empty).
  uint8_t *add_pci_io(uint32_t first, const std::vector<uint8_t> &rom);
  // APPLE_PROPERTIES_PROTOCOL: version (UINTN), then get, set, del and get_all
  // numbered from `first`.
  uint8_t *add_apple_properties(uint32_t first, uint32_t version);
  // A handle (any non-zero value) carrying `interface`, in install order.
  void install_handle(uint32_t handle, const void *interface);
  // What LocateProtocol answers (null: EFI_NOT_FOUND).
  const void *located = nullptr;

  using Handler = std::function<uint32_t(const uint32_t *words)>;
  void on(uint32_t function, Handler handler);
  uint32_t call(uint32_t function, const uint32_t *words);
  struct Call {
    uint32_t function;
    std::vector<uint32_t> words;
  };
  std::vector<Call> calls;
  std::vector<uint32_t> functions_called() const;
  std::vector<uint8_t *> pool_blocks;  // AllocatePool's answers, in order

  // Runs fn on a thread whose stack lies in this memory, as 32-bit firmware
  // needs every address the code under test hands it to.
  void run_on_low_stack(const std::function<void()> &fn);

  static uint32_t low32(const void *p) { return uint32_t(uintptr_t(p)); }
  template <typename T>
  static T *at(uint32_t address) {
    return reinterpret_cast<T *>(uintptr_t(address));
  }

 private:
  uint8_t *base_ = nullptr;
  size_t size_ = 0, used_ = 0;
  uint8_t *system_table_ = nullptr;
  uint8_t *boot_services_ = nullptr;
  std::vector<std::pair<uint32_t, const void *>> handles_;
  std::map<uint32_t, Handler> handlers_;
  void builtins();
};
