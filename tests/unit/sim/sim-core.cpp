// Simulated firmware: the tables themselves, memory (pool, pages, memory map,
// ExitBootServices), the virtual clock with Stall and events, and the small
// services (CRC, CopyMem, time, monotonic count, reset).
#include "sim-services.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace simsvc;

// The one live instance: the constructor sets it and the destructor clears it. Firmware services
// are plain function pointers with no object argument, so their state has to be found through a
// global.
SimFirmware *SimFirmware::current_ = nullptr;

SimFirmware &SimFirmware::current() {
  // The return type is a reference, so there is no null to hand back; the program stops here
  // instead.
  if (!current_) {
    fprintf(stderr, "simfw: firmware service called with no SimFirmware alive\n");
    abort();
  }
  return *current_;
}

// --- memory ---------------------------------------------------------------------
namespace {

// Fill byte for fresh pool and page blocks when poison_allocations is set. New anonymous mappings
// read as zero, which would hide code that forgets to initialise its memory.
constexpr uint8_t POISON = 0xAF;
// Last byte of the 47-bit user address space. A limit at or above this excludes nothing, so
// map_pages can take whatever address the kernel picks.
constexpr uint64_t HOST_USER_TOP = 0x00007fffffffffffull;

// Both triggers count calls from 1, and 0 switches a trigger off. With at = 3 only the third call
// fails; with after = 3 the first three pass and the fourth and later ones fail.
bool allocation_fails(unsigned call, unsigned at, unsigned after) {
  return (at && call == at) || (after && call > after);
}

// Pages at or below max_address (inclusive, last byte), or 0.
EFI_PHYSICAL_ADDRESS map_pages(UINTN pages, uint64_t max_address) {
  size_t len = pages * EFI_PAGE_SIZE;
  // Compares the last byte, not the end address: two pages at 0x7FFFE000 end at 0x7FFFFFFF and so
  // still fit a limit of 0x7FFFFFFF.
  auto fits = [&](void *p) { return p != MAP_FAILED && (uint64_t)p + len - 1 <= max_address; };
  if (max_address >= HOST_USER_TOP) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : (EFI_PHYSICAL_ADDRESS)p;
  }
  // MAP_32BIT gives addresses in the first 2 GiB: good for any limit at or
  // above that, and often for lower ones.
  void *p =
      mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (fits(p)) return (EFI_PHYSICAL_ADDRESS)p;
  // The kernel gave a range above the limit. It has to be released before the search, as nothing
  // would record it.
  if (p != MAP_FAILED) munmap(p, len);
  // Search downwards from the limit for a free range.
  if (max_address + 1 < len) return 0;
  // Highest page-aligned start whose range still ends within the limit: for max_address 0x1FFFFF
  // and one page this is 0x1FF000. The check above keeps the subtraction from wrapping.
  uint64_t hint = ((max_address + 1 - len) & ~(uint64_t)(EFI_PAGE_SIZE - 1));
  // Tries at most 256 places, each lower by the block length or 1 MiB, whichever is larger, and
  // never starts below 1 MiB.
  for (int i = 0; i < 256 && hint >= 0x100000; i++, hint -= std::max<uint64_t>(len, 0x100000)) {
    p = mmap((void *)hint, len, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a mere hint and may
    // map elsewhere, so the result is checked against the limit again.
    if (fits(p)) return (EFI_PHYSICAL_ADDRESS)p;
    if (p != MAP_FAILED) munmap(p, len);
    // The hint is unsigned: one more step would wrap to a huge address that passes the loop's
    // lower bound.
    if (hint < std::max<uint64_t>(len, 0x100000)) break;
  }
  return 0;
}

}  // namespace

namespace simsvc {

// Checks the arguments, applies the injected faults, maps host pages and records them in pages_,
// where FreePages and the destructor find them. For AllocateMaxAddress and AllocateAddress *memory
// is an input too; it is overwritten only on success.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  // Counted before the argument checks, so a rejected call also uses up a number for fail_pages_at
  // and fail_pages_after.
  unsigned call = ++s.pages_calls_;
  if (!memory || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  // UEFI leaves memory types from 0x70000000 upwards to OEMs and OS loaders; the values between
  // the standard types and that point are reserved.
  if (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  // Dividing the limit, rather than multiplying the page count, avoids overflow. The cap of 2^36
  // pages keeps the byte length below at 2^48 or less.
  if (allocation_fails(call, s.faults.fail_pages_at, s.faults.fail_pages_after) ||
      pages > s.faults.max_allocation / EFI_PAGE_SIZE || pages > (1ull << 36))
    return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS addr = 0;
  size_t len = pages * EFI_PAGE_SIZE;
  switch (type) {
    case AllocateAnyPages:
      addr = map_pages(pages, UINT64_MAX);
      break;
    case AllocateMaxAddress:
      addr = map_pages(pages, *memory);
      // An unreachable limit is reported as EFI_NOT_FOUND; a failed AllocateAnyPages falls through
      // to EFI_OUT_OF_RESOURCES below.
      if (!addr) return EFI_NOT_FOUND;
      break;
    case AllocateAddress: {
      if (*memory & (EFI_PAGE_SIZE - 1)) return EFI_NOT_FOUND;
      // Plain MAP_FIXED would silently replace whatever the test process already has at this
      // address. With MAP_FIXED_NOREPLACE an occupied range fails instead.
      void *p = mmap((void *)*memory, len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == MAP_FAILED) return EFI_NOT_FOUND;
      if ((EFI_PHYSICAL_ADDRESS)p != *memory) {
        munmap(p, len);
        return EFI_NOT_FOUND;
      }
      addr = *memory;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!addr) return EFI_OUT_OF_RESOURCES;
  if (s.poison_allocations) memset((void *)addr, POISON, len);
  s.pages_[addr] = {pages, memory_type};
  // Called after each change to the page and pool tables, because ExitBootServices compares the
  // caller's key with the current one.
  s.map_changed();
  *memory = addr;
  return EFI_SUCCESS;
}

// Frees any whole-page range inside one allocation, as firmware allows
// (callers trim over-allocations for alignment this way).
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  // upper_bound finds the first allocation that starts after this address, so the entry before it
  // is the only one that can contain the range. If there is none before it, nothing was allocated
  // at or below the address.
  auto it = s.pages_.upper_bound(memory);
  if (it == s.pages_.begin() || pages == 0) {
    s.bad_frees_++;
    return EFI_NOT_FOUND;
  }
  --it;
  EFI_PHYSICAL_ADDRESS base = it->first;
  // A copy, because the map entry is erased before its size and type are used for the remaining
  // parts.
  SimFirmware::PageRange range = it->second;
  uint64_t end = base + range.pages * EFI_PAGE_SIZE;
  // The range must end inside the same allocation; the second test catches a sum that wraps past
  // the top of the address space.
  if (memory + pages * EFI_PAGE_SIZE > end || memory + pages * EFI_PAGE_SIZE < memory) {
    s.bad_frees_++;
    return EFI_NOT_FOUND;
  }
  // The entry is replaced by what is left before and after the freed part. Freeing 2 pages at
  // 0x13000 from 8 pages at 0x10000 leaves 3 pages at 0x10000 and 3 at 0x15000, both with the old
  // type.
  s.pages_.erase(it);
  if (memory > base) s.pages_[base] = {(UINTN)((memory - base) / EFI_PAGE_SIZE), range.type};
  uint64_t free_end = memory + pages * EFI_PAGE_SIZE;
  if (free_end < end) s.pages_[free_end] = {(UINTN)((end - free_end) / EFI_PAGE_SIZE), range.type};
  munmap((void *)memory, pages * EFI_PAGE_SIZE);
  s.map_changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  unsigned call = ++s.pool_calls_;
  if (!buffer || (pool_type >= EfiMaxMemoryType && pool_type < 0x70000000u))
    return EFI_INVALID_PARAMETER;
  // Besides the call-count triggers, fail_pool_if lets a test refuse allocations by size. The
  // fixed cap turns absurd sizes into a normal status without asking malloc.
  if (allocation_fails(call, s.faults.fail_pool_at, s.faults.fail_pool_after) ||
      size > s.faults.max_allocation || size > (1ull << 40) ||
      (s.faults.fail_pool_if && s.faults.fail_pool_if(size)))
    return EFI_OUT_OF_RESOURCES;
  // malloc keeps the sanitizers watching the block's bounds and lifetime.
  void *p = malloc(size ? size : 1);
  // malloc(0) may return null, which this test would take for exhaustion; hence the one-byte
  // minimum above. The recorded size stays 0.
  if (!p) return EFI_OUT_OF_RESOURCES;
  if (s.poison_allocations) memset(p, POISON, size);
  s.pool_[p] = {size, pool_type};
  s.map_changed();
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  // Only the exact start of a live block is found. An interior pointer or a block already freed is
  // counted and refused here and never reaches free(), where it would be undefined behaviour.
  auto it = s.pool_.find(buffer);
  if (it == s.pool_.end()) {
    s.bad_frees_++;
    return EFI_INVALID_PARAMETER;
  }
  s.pool_.erase(it);
  free(buffer);
  s.map_changed();
  return EFI_SUCCESS;
}

}  // namespace simsvc

namespace {

// Builds the map afresh for each query: the base list as it stands, plus one descriptor per page
// allocation if the test asks for them. Pool blocks get no descriptor, though they do trigger
// map_changed.
std::vector<EFI_MEMORY_DESCRIPTOR> current_map(SimFirmware &s) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = s.memory_map_base;
  if (s.memory_map_include_allocations)
    for (auto &[addr, range] : s.pages_)
      map.push_back({range.type, addr, 0, range.pages, EFI_MEMORY_WB});
  std::sort(map.begin(), map.end(),
            [](auto &a, auto &b) { return a.PhysicalStart < b.PhysicalStart; });
  return map;
}

// Serves the usual two-step use: a call with too small a size learns the size needed, and a second
// call with a large enough buffer gets the descriptors and the key for ExitBootServices.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                               UINTN *descriptor_size, UINT32 *descriptor_version) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!map_size) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> descs = current_map(s);
  // descriptor_size is the stride between entries and may exceed the structure, so callers must
  // step by it and not by sizeof. With a stride of 48, six entries need 288 bytes.
  UINTN need = descs.size() * s.descriptor_size;
  // Written before the size check, so that a size query learns the stride and version too.
  if (descriptor_size) *descriptor_size = s.descriptor_size;
  if (descriptor_version) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < need) {
    *map_size = need;
    // Firmware may allocate between the size query and the real call.
    for (unsigned i = 0; i < s.faults.map_grows_after_size_query; i++)
      s.memory_map_base.push_back(
          {EfiBootServicesData, 0xF0000000ull + i * 0x1000ull, 0, 1, EFI_MEMORY_WB});
    // The growth comes after the needed size was stored, so a buffer of exactly that size is too
    // small next time: with a stride of 48 and one added entry, 288 bytes are reported but 336 are
    // then needed.
    if (s.faults.map_grows_after_size_query) s.map_changed();
    // Cleared so that the map grows once; otherwise each retry with an exact size would find it
    // larger again.
    s.faults.map_grows_after_size_query = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only once the size is sufficient, so a size query may pass a null buffer and a null
  // key.
  if (!map || !map_key || !descriptor_size || !descriptor_version) return EFI_INVALID_PARAMETER;
  // Clears the gap between the end of each descriptor and the next stride, which the copies below
  // do not touch.
  memset(map, 0, need);
  for (size_t i = 0; i < descs.size(); i++)
    memcpy((uint8_t *)map + i * s.descriptor_size, &descs[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *map_size = need;
  *map_key = s.map_key_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  SimFirmware &s = S();
  s.note_call(__func__);
  if (!image) return EFI_INVALID_PARAMETER;
  // A countdown: a value of 2 changes the map under the caller on the next two calls, which
  // exercises its loop of fetching the map and trying again.
  if (s.faults.map_changes_before_exit) {
    s.faults.map_changes_before_exit--;
    s.map_changed();
  }
  if (map_key != s.map_key_) return EFI_INVALID_PARAMETER;
  // A repeated call with the current key succeeds without running the notifications a second time.
  if (s.exited_) return EFI_SUCCESS;
  // Exit-boot-services notifications run before the services go away.
  for (auto &e : s.events_)
    if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && e->notify) e->notify(e.get(), e->context);
  s.exited_ = true;
  return EFI_SUCCESS;
}

// --- time and events ---------------------------------------------------------------
EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  // Logged before the clock moves, since advance may throw SimHalt; the stall that hit the limit
  // is then still on record. No real time passes.
  s.stall_calls_.push_back(microseconds);
  s.stall_total_us_ += microseconds;
  s.advance(microseconds);
  return EFI_SUCCESS;
}

// An event handle is the address of its SimEvent. The handle is only compared, never dereferenced,
// so a closed or made-up one gives nullptr.
SimEvent *find_event(EFI_EVENT e) {
  for (auto &ev : S().events_)
    if (ev.get() == e) return ev.get();
  return nullptr;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                              EFI_EVENT *event) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!event) return EFI_INVALID_PARAMETER;
  // UEFI requires a callback for both notify types.
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) && !notify) return EFI_INVALID_PARAMETER;
  auto e = std::make_unique<SimEvent>();
  e->type = type;
  e->tpl = tpl;
  e->notify = notify;
  e->context = context;
  *event = e.get();
  // events_ owns the event and the caller holds a bare pointer. Moving the unique_ptr does not
  // move the event, so handles stay valid when the vector grows.
  s.events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                const VOID *context, const EFI_GUID *, EFI_EVENT *event) {
  return CreateEvent(type, tpl, notify, (VOID *)context, event);
}

// Trigger time is in units of 100 ns.
EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimEvent *e = find_event(event);
  if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  e->timer = type;
  // 10,000,000 units are one second, or 1,000,000 microseconds. Anything below a microsecond is
  // dropped.
  uint64_t us = trigger_time / 10;
  // A period is at least 1 microsecond. With 0 the deadline would never move on in poll_event and
  // the timer would stay due for ever.
  e->period_us = (type == TimerPeriodic) ? std::max<uint64_t>(us, 1) : 0;
  e->deadline_us = s.now_us_ + us;
  return EFI_SUCCESS;
}

// Whether the event is signalled now (timers and keys checked at this moment).
bool poll_event(SimFirmware &s, SimEvent *e) {
  // A key event follows the input queue and not the signaled flag, so clearing that flag after a
  // wait does not use up the key.
  if (e->is_key_event) return s.key_ready();
  // A periodic timer moves on by one period per poll, so missed ticks are delivered one at a time:
  // with period 100, deadline 100 and time 350, three polls fire and the deadline ends at 400. A
  // one-shot timer disarms itself.
  if (e->timer != TimerCancel && e->deadline_us <= s.now_us_) {
    if (e->timer == TimerPeriodic)
      e->deadline_us += e->period_us;
    else
      e->timer = TimerCancel;
    e->signaled = true;
  }
  return e->signaled;
}

// Polls the events in array order, so the lowest ready index wins. If none is ready, the clock
// jumps straight to the earliest known timer deadline or key time and the events are polled again.
EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  for (;;) {
    uint64_t next = UINT64_MAX;
    for (UINTN i = 0; i < count; i++) {
      SimEvent *e = find_event(events[i]);
      // Events are checked as the loop reaches them, so a ready event earlier in the array returns
      // before a bad handle after it is looked at.
      if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
      if (poll_event(s, e)) {
        // A successful wait consumes the signal.
        e->signaled = false;
        *index = i;
        return EFI_SUCCESS;
      }
      if (e->is_key_event) {
        for (auto &k : s.con_in.queue) next = std::min(next, k.ready_at_us);
      } else if (e->timer != TimerCancel) {
        next = std::min(next, e->deadline_us);
      }
    }
    // No listed event has a running timer or a queued key, and no other code runs during the wait
    // that could call SignalEvent. The endless wait becomes an exception the test can catch.
    if (next == UINT64_MAX)
      throw SimHalt{"WaitForEvent on events that are never signalled", s.now_us_};
    // At time 1000, with a timer due at 5000 and a key at 3000, this advances by 2000. A time
    // already past gives 0 instead of an unsigned wrap.
    s.advance(next > s.now_us_ ? next - s.now_us_ : 0);
  }
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  SimEvent *e = find_event(event);
  if (!e) return EFI_INVALID_PARAMETER;
  e->signaled = true;
  // The callback runs at once, inside this call, before SignalEvent returns.
  if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(e, e->context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  auto &v = s.events_;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->get() == event) {
      // Erasing it would leave WaitForKey in con_in pointing at a destroyed event.
      if (it->get() == s.key_event_)
        return EFI_INVALID_PARAMETER;  // ConIn's own event is not the caller's
      v.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

// A single poll that consumes the signal like WaitForEvent but does not advance the clock itself,
// so a loop around it needs Stall or another wait for its timers to come due.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  SimFirmware &s = S();
  SimEvent *e = find_event(event);
  if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (poll_event(s, e)) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// Priority levels are not modelled: callbacks run directly from SignalEvent and ExitBootServices,
// and the previous level is always given as TPL_APPLICATION.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL) { return TPL_APPLICATION; }
VOID EFIAPI RestoreTPL(EFI_TPL) {}

// --- miscellaneous ---------------------------------------------------------------
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!count) return EFI_INVALID_PARAMETER;
  // An injected failure leaves the counter where it is, so no value is skipped.
  if (s.faults.monotonic_count_status != EFI_SUCCESS) return s.faults.monotonic_count_status;
  *count = s.monotonic_count++;
  return EFI_SUCCESS;
}

// Only records the request for tests to inspect; no watchdog ever fires.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64, UINTN, const CHAR16 *) {
  SimFirmware &s = S();
  s.watchdog_timeout = timeout;
  s.watchdog_set = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID *data, UINTN size, UINT32 *crc) {
  if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
  *crc = sim_crc32(data, size);
  return EFI_SUCCESS;
}

// UEFI allows the buffers of CopyMem to overlap, so memcpy would not do.
VOID EFIAPI CopyMem(VOID *dst, const VOID *src, UINTN len) { memmove(dst, src, len); }
// The size comes before the value here, the reverse of memset.
VOID EFIAPI SetMem(VOID *buf, UINTN size, UINT8 value) { memset(buf, value, size); }

// Returns the stored time as it was last set. It is separate from the virtual clock, so Stall does
// not move it.
EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *caps) {
  SimFirmware &s = S();
  s.note_call(__func__);
  if (!time) return EFI_INVALID_PARAMETER;
  if (s.faults.get_time_status != EFI_SUCCESS) return s.faults.get_time_status;
  *time = s.time;
  // One tick per second, an accuracy of 50 parts per million (the field counts millionths of that
  // unit), and setting the time does not clear the part below the resolution.
  if (caps) *caps = {1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(const EFI_TIME *time) {
  if (!time) return EFI_INVALID_PARAMETER;
  S().time = *time;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, const EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *high) {
  if (!high) return EFI_INVALID_PARAMETER;
  SimFirmware &s = S();
  // Raises the upper half by one and clears the lower half of the counter GetNextMonotonicCount
  // uses: 0x100000005 becomes 0x200000000, and 2 is returned.
  s.monotonic_count = ((s.monotonic_count >> 32) + 1) << 32;
  *high = (UINT32)(s.monotonic_count >> 32);
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, const VOID *) {
  S().note_call(__func__);
  // A reset must not return to its caller, so an exception carries the type and status out of the
  // code under test.
  throw SimReset{type, status};
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                           EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// The CRC-32 that UEFI table headers use, in its bit-reflected form, worked out bit by bit. The
// text "123456789" gives 0xCBF43926.
uint32_t sim_crc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t *p = (const uint8_t *)data;
  for (size_t i = 0; i < size; i++) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// --- the firmware object ---------------------------------------------------------
SimFirmware::SimFirmware() {
  if (current_) {
    fprintf(stderr, "simfw: only one SimFirmware may be alive at a time\n");
    abort();
  }
  current_ = this;

  // The checksum starts as 0; update_crc fills it in once the tables are complete.
  bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(bs_), 0, 0};
  bs_.RaiseTPL = RaiseTPL;
  bs_.RestoreTPL = RestoreTPL;
  bs_.AllocatePages = AllocatePages;
  bs_.FreePages = FreePages;
  bs_.GetMemoryMap = GetMemoryMap;
  bs_.AllocatePool = AllocatePool;
  bs_.FreePool = FreePool;
  bs_.CreateEvent = CreateEvent;
  bs_.SetTimer = SetTimer;
  bs_.WaitForEvent = WaitForEvent;
  bs_.SignalEvent = SignalEvent;
  bs_.CloseEvent = CloseEvent;
  bs_.CheckEvent = CheckEvent;
  bs_.InstallProtocolInterface = InstallProtocolInterface;
  bs_.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs_.UninstallProtocolInterface = UninstallProtocolInterface;
  bs_.HandleProtocol = HandleProtocol;
  bs_.RegisterProtocolNotify = RegisterProtocolNotify;
  bs_.LocateHandle = LocateHandle;
  bs_.LocateDevicePath = LocateDevicePath;
  bs_.InstallConfigurationTable = simsvc::InstallConfigurationTable;
  bs_.LoadImage = simsvc::LoadImage;
  bs_.StartImage = StartImage;
  bs_.Exit = Exit;
  bs_.UnloadImage = UnloadImage;
  bs_.ExitBootServices = ExitBootServices;
  bs_.GetNextMonotonicCount = GetNextMonotonicCount;
  bs_.Stall = Stall;
  bs_.SetWatchdogTimer = SetWatchdogTimer;
  bs_.ConnectController = ConnectController;
  bs_.DisconnectController = DisconnectController;
  bs_.OpenProtocol = OpenProtocol;
  bs_.CloseProtocol = CloseProtocol;
  bs_.OpenProtocolInformation = OpenProtocolInformation;
  bs_.ProtocolsPerHandle = ProtocolsPerHandle;
  bs_.LocateHandleBuffer = LocateHandleBuffer;
  bs_.LocateProtocol = LocateProtocol;
  bs_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs_.CalculateCrc32 = CalculateCrc32;
  bs_.CopyMem = CopyMem;
  bs_.SetMem = SetMem;
  bs_.CreateEventEx = CreateEventEx;

  rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(rt_), 0, 0};
  rt_.GetTime = GetTime;
  rt_.SetTime = SetTime;
  rt_.GetWakeupTime = GetWakeupTime;
  rt_.SetWakeupTime = SetWakeupTime;
  rt_.SetVirtualAddressMap = SetVirtualAddressMap;
  rt_.ConvertPointer = ConvertPointer;
  rt_.GetVariable = GetVariable;
  rt_.GetNextVariableName = GetNextVariableName;
  rt_.SetVariable = SetVariable;
  rt_.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt_.ResetSystem = ResetSystem;
  rt_.UpdateCapsule = UpdateCapsule;
  rt_.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  rt_.QueryVariableInfo = QueryVariableInfo;

  // FirmwareVendor takes a non-const pointer, hence an array and not a literal; it is static so
  // that it outlives the constructor.
  static CHAR16 vendor[] = u"Velmorn simulated firmware";
  st_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(st_), 0, 0};
  st_.FirmwareVendor = vendor;
  st_.FirmwareRevision = 0x00010000;
  st_.RuntimeServices = &rt_;
  st_.BootServices = &bs_;

  console_init(con_out);
  console_init(std_err);
  conin_init(con_in);
  // Built by hand because CreateEvent refuses EVT_NOTIFY_WAIT without a callback. is_key_event
  // makes poll_event ask the input queue instead.
  auto key = std::make_unique<SimEvent>();
  key->type = EVT_NOTIFY_WAIT;
  key->is_key_event = true;
  key_event_ = key.get();
  con_in.iface.proto.WaitForKey = key_event_;
  events_.push_back(std::move(key));

  st_.ConsoleOutHandle =
      install_protocol(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out.iface.proto);
  // Marks the same handle as a console output device; the GUID is a tag with no interface behind
  // it.
  install_protocol(st_.ConsoleOutHandle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  st_.ConOut = &con_out.iface.proto;
  st_.ConsoleInHandle =
      install_protocol(nullptr, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in.iface.proto);
  st_.ConIn = &con_in.iface.proto;
  // Standard error shares the console's handle but has its own protocol instance, so output to the
  // two can be told apart.
  st_.StandardErrorHandle = st_.ConsoleOutHandle;
  st_.StdErr = &std_err.iface.proto;

  // Only the fixed fields are set here; set_image_buffer, set_image_path and set_load_options fill
  // in the rest.
  image_li_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image_li_.SystemTable = &st_;
  image_li_.ImageCodeType = EfiLoaderCode;
  image_li_.ImageDataType = EfiLoaderData;
  image_handle_ = install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image_li_);

  // A small plausible map below 4 GiB; tests of map walkers replace it.
  memory_map_base = {
      {EfiBootServicesCode, 0x0, 0, 1, EFI_MEMORY_WB},
      {EfiConventionalMemory, 0x1000, 0, 0x9F, EFI_MEMORY_WB},
      {EfiConventionalMemory, 0x100000, 0, 0x7F00, EFI_MEMORY_WB},
      {EfiACPIReclaimMemory, 0x8000000, 0, 0x10, EFI_MEMORY_WB},
      {EfiRuntimeServicesData, 0x8010000, 0, 0x20, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiMemoryMappedIO, 0xFEC00000, 0, 0x400, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
  };
  // Has to come after the last table field is set, since the checksums cover the pointers and
  // handles as well.
  update_crc();
  // Construction's own allocations do not count against the test.
  pool_calls_ = pages_calls_ = 0;
}

// --- watched memory ---------------------------------------------------------------
namespace {

// The blocks of the live firmware, for the fault handler, and the handler
// that was there before ours.
std::vector<std::unique_ptr<SimWatchedBytes>> *watched_blocks;
// Meaningful only while segv_installed is true.
struct sigaction saved_segv;
bool segv_installed;

// A fault inside an armed block is the read being counted: open the block
// and let the access run again. Any other fault goes to the handler before
// ours (the sanitizer's report) by faulting again without us.
void watched_fault(int, siginfo_t *info, void *) {
  uintptr_t a = (uintptr_t)info->si_addr;
  if (watched_blocks)
    for (auto &b : *watched_blocks)
      if (b->armed && a >= (uintptr_t)b->data && a < (uintptr_t)b->data + b->mapped) {
        // The faulting instruction runs again on return, so the pages must be open by then. The
        // block stays open, and further accesses go uncounted, until the next arm().
        b->armed = false;
        b->reads++;
        mprotect(b->data, b->mapped, PROT_READ | PROT_WRITE);
        return;
      }
  sigaction(SIGSEGV, &saved_segv, nullptr);
  segv_installed = false;
}

}  // namespace

// Closes the block so that the next access faults into watched_fault, which counts it and opens
// the block again. One arm() therefore counts at most one access, however much is read afterwards.
void SimWatchedBytes::arm() {
  armed = true;
  mprotect(data, mapped, PROT_NONE);
}

SimWatchedBytes &SimFirmware::watched_bytes(const std::vector<uint8_t> &bytes) {
  auto b = std::make_unique<SimWatchedBytes>();
  b->size = bytes.size();
  // mmap refuses a length of 0, so empty input still gets a page. 5000 bytes take two pages, 8192
  // bytes.
  b->mapped = EFI_SIZE_TO_PAGES(bytes.empty() ? 1 : bytes.size()) * EFI_PAGE_SIZE;
  void *p = mmap(nullptr, b->mapped, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) abort();
  b->data = (uint8_t *)p;
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  // Installed once only: a second installation would save watched_fault as its own predecessor,
  // and foreign faults would never reach the earlier handler.
  if (!segv_installed) {
    struct sigaction sa = {};
    sa.sa_sigaction = watched_fault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &saved_segv);
    segv_installed = true;
  }
  watched_blocks = &watched_;
  watched_.push_back(std::move(b));
  // The vector holds pointers, so this reference survives later additions and lasts until the
  // firmware is destroyed.
  return *watched_.back();
}

SimFirmware::~SimFirmware() {
  // The handler goes first, while the blocks it looks through still exist.
  if (segv_installed) sigaction(SIGSEGV, &saved_segv, nullptr);
  segv_installed = false;
  watched_blocks = nullptr;
  for (auto &b : watched_) munmap(b->data, b->mapped);
  // Releases whatever the test left allocated, so leak checks must read pool_bytes_in_use and
  // pages_in_use before this point.
  for (auto &[p, blk] : pool_) free(const_cast<void *>(p));
  for (auto &[addr, range] : pages_) munmap((void *)addr, range.pages * EFI_PAGE_SIZE);
  if (image_pages_) munmap((void *)image_pages_, image_page_count_ * EFI_PAGE_SIZE);
  for (auto &img : images_)
    if (img->pages) munmap((void *)img->pages, img->page_count * EFI_PAGE_SIZE);
  // Lets the next SimFirmware be constructed.
  current_ = nullptr;
}

size_t SimFirmware::calls_to(std::string_view name) const {
  size_t n = 0;
  for (auto &c : call_log_) n += c == name;
  return n;
}

// Sums the sizes as requested, so a zero-size block adds nothing.
size_t SimFirmware::pool_bytes_in_use() const {
  size_t n = 0;
  for (auto &[p, blk] : pool_) n += blk.size;
  return n;
}

size_t SimFirmware::pages_in_use() const {
  size_t n = 0;
  for (auto &[addr, range] : pages_) n += range.pages;
  return n;
}

// Takes the exact start of a block; EfiMaxMemoryType stands for "not a live block".
EFI_MEMORY_TYPE SimFirmware::pool_type(const void *p) const {
  auto it = pool_.find(p);
  return it == pool_.end() ? EfiMaxMemoryType : it->second.type;
}

// True only if the whole range lies within one recorded allocation; a range across two adjacent
// ones gives false.
bool SimFirmware::is_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) const {
  auto it = pages_.upper_bound(addr);
  if (it == pages_.begin()) return false;
  --it;
  return addr + pages * EFI_PAGE_SIZE <= it->first + it->second.pages * EFI_PAGE_SIZE;
}

EFI_MEMORY_TYPE SimFirmware::pages_type(EFI_PHYSICAL_ADDRESS addr) const {
  auto it = pages_.upper_bound(addr);
  if (it == pages_.begin()) return EfiMaxMemoryType;
  --it;
  // The entry found merely starts at or below the address, which may lie past its end: with two
  // pages at 0x10000, 0x11000 has a type and 0x12000 does not.
  return is_pages(addr, 1) ? it->second.type : EfiMaxMemoryType;
}

// Reaching the limit exactly is still allowed. The clock is updated first, so SimHalt reports the
// time that was reached.
void SimFirmware::advance(uint64_t us) {
  now_us_ += us;
  if (now_us_ > halt_after_us)
    throw SimHalt{"virtual time passed the halt limit (the code waits for ever)", now_us_};
}

// Must run after each change to config_ or to a table: a growing vector can move its data, and the
// system table holds a bare pointer to it.
void SimFirmware::update_crc() {
  st_.NumberOfTableEntries = config_.size();
  st_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
  // UEFI defines the checksum over the whole table with the CRC field itself taken as 0.
  for (EFI_TABLE_HEADER *h : {&st_.Hdr, &bs_.Hdr, &rt_.Hdr}) h->CRC32 = 0;
  st_.Hdr.CRC32 = sim_crc32(&st_, sizeof(st_));
  bs_.Hdr.CRC32 = sim_crc32(&bs_, sizeof(bs_));
  rt_.Hdr.CRC32 = sim_crc32(&rt_, sizeof(rt_));
}

// The image's own pages are mapped directly: they are neither the test's
// allocation nor part of its leak accounting.
void SimFirmware::set_image_buffer(const std::vector<uint8_t> &bytes) {
  // Replaces any earlier image, so pointers into the old one are dead after this.
  if (image_pages_) munmap((void *)image_pages_, image_page_count_ * EFI_PAGE_SIZE);
  image_page_count_ = EFI_SIZE_TO_PAGES(bytes.size() ? bytes.size() : 1);
  void *p = mmap(nullptr, image_page_count_ * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  memcpy(p, bytes.data(), bytes.size());
  image_pages_ = (EFI_PHYSICAL_ADDRESS)p;
  image_li_.ImageBase = p;
  // The exact byte count, not rounded up to pages: an image of 5000 bytes occupies 8192 but
  // reports 5000.
  image_li_.ImageSize = bytes.size();
}

void SimFirmware::set_image_path(const SimVolume &volume, std::u16string_view path) {
  // image_path_ owns the bytes FilePath points to, so it is assigned before data() is taken. The
  // path names just the file; the volume comes from DeviceHandle.
  image_path_ = SimDevicePath().file(path).bytes();
  image_li_.DeviceHandle = volume.handle;
  image_li_.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)image_path_.data();
}

void SimFirmware::set_load_options(std::u16string_view options) {
  // Two bytes per character and no terminator added: "abc" gives 6 bytes. A test that wants a
  // trailing null must include it.
  std::vector<uint8_t> raw(options.size() * 2);
  memcpy(raw.data(), options.data(), raw.size());
  set_load_options_raw(raw);
}

void SimFirmware::set_load_options_raw(const std::vector<uint8_t> &bytes) {
  // Copied first, because LoadOptions has to point into memory that outlives the caller's vector.
  load_options_ = bytes;
  image_li_.LoadOptionsSize = (UINT32)bytes.size();
  image_li_.LoadOptions = bytes.empty() ? nullptr : load_options_.data();
}

std::string sim_utf8(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string sim_utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      out += (char16_t)c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // The length check in the condition keeps s[i + 1] in range; a sequence cut off at the end
      // goes to the last branch.
      out += (char16_t)(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
      // Skips the continuation byte; the loop's own increment skips the lead byte.
      i += 1;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      out += (char16_t)(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 2;
    } else {
      // One replacement character for each byte that fits no branch, so a four-byte sequence gives
      // four of them.
      out += u'\uFFFD';
    }
  }
  return out;
}
