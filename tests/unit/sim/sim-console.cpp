// Simulated firmware: the text console. ConOut records every character with
// the attribute it was written in and keeps the cursor the way a firmware
// console does; ConIn hands out queued keys.
#include "sim-services.h"

using namespace simsvc;

namespace {

// The cast needs the protocol table to sit at the very start of Iface, so that the pointer a
// caller holds is also the address of the Iface. The owner field is filled in by console_init.
SimConsole &con(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return *((SimConsole::Iface *)This)->owner;
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  SimConsole &c = con(This);
  c.mode.CursorColumn = c.mode.CursorRow = 0;
  c.mode.Attribute = (INT32)EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *str) {
  SimConsole &c = con(This);
  if (!str) return EFI_INVALID_PARAMETER;
  // A forced failure returns before any character is recorded or the cursor moves.
  if (c.output_status != EFI_SUCCESS) return c.output_status;
  for (; *str; str++) {
    CHAR16 ch = *str;
    // Recorded before the switch, so control characters land in cells too and come back from
    // text() and runs().
    c.cells.push_back({ch, (UINTN)c.mode.Attribute});
    switch (ch) {
      case u'\r':
        c.mode.CursorColumn = 0;
        break;
      case u'\n':
        // A line feed keeps the column. On the bottom row the cursor stays where it is, as on a
        // screen that scrolls.
        if ((UINTN)c.mode.CursorRow + 1 < c.rows) c.mode.CursorRow++;
        break;
      case u'\b':
        if (c.mode.CursorColumn > 0) c.mode.CursorColumn--;
        break;
      default:
        // Writing into the last column wraps to the next line.
        if ((UINTN)++c.mode.CursorColumn >= c.columns) {
          // With 80 columns, a character written at column 79 takes the counter to 80, so the
          // cursor moves to column 0 of the next row.
          c.mode.CursorColumn = 0;
          if ((UINTN)c.mode.CursorRow + 1 < c.rows) c.mode.CursorRow++;
        }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *str) {
  return str ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode, UINTN *columns,
                            UINTN *rows) {
  SimConsole &c = con(This);
  if (!columns || !rows) return EFI_INVALID_PARAMETER;
  // MaxMode is a count, so the value 2 set by console_init admits modes 0 and 1.
  if (mode >= (UINTN)c.mode.MaxMode) return EFI_UNSUPPORTED;
  *columns = mode == 0 ? 80 : c.columns;
  *rows = mode == 0 ? 25 : c.rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode) {
  SimConsole &c = con(This);
  if (mode >= (UINTN)c.mode.MaxMode) return EFI_UNSUPPORTED;
  c.mode.Mode = (INT32)mode;
  c.mode.CursorColumn = c.mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN attribute) {
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  con(This).mode.Attribute = (INT32)attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  SimConsole &c = con(This);
  // The recorded cells are kept, so text() still returns what was written before the clear.
  c.clear_count++;
  c.mode.CursorColumn = c.mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN column,
                                    UINTN row) {
  SimConsole &c = con(This);
  if (column >= c.columns || row >= c.rows) return EFI_UNSUPPORTED;
  c.mode.CursorColumn = (INT32)column;
  c.mode.CursorRow = (INT32)row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN visible) {
  con(This).mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

SimConIn &conin(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *((SimConIn::Iface *)This)->owner; }

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// Takes the first key in queue order whose time has come. A key that is not yet due does not hold
// back those behind it: with keys due at 500 and 100, a read at 200 returns the second.
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
  SimConIn &c = conin(This);
  if (!key) return EFI_INVALID_PARAMETER;
  uint64_t now = S().now_us();
  for (auto it = c.queue.begin(); it != c.queue.end(); ++it)
    if (it->ready_at_us <= now) {
      *key = it->key;
      c.queue.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_NOT_READY;
}

}  // namespace

namespace simsvc {

void console_init(SimConsole &c) {
  // The interface keeps pointers to the console and its mode, so the object must stay at this
  // address while callers use the protocol.
  c.iface.owner = &c;
  c.iface.proto = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
                   SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &c.mode};
  c.mode.MaxMode = 2;
  c.mode.Mode = 0;
  c.mode.Attribute = (INT32)EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  c.mode.CursorVisible = TRUE;
}

void conin_init(SimConIn &c) {
  c.iface.owner = &c;
  c.iface.proto.Reset = InReset;
  c.iface.proto.ReadKeyStroke = ReadKeyStroke;
}

}  // namespace simsvc

void SimConIn::queue_key(UINT16 scan_code, CHAR16 unicode_char, uint64_t delay_us) {
  // The delay counts from the moment of queuing, not from the previous key. Two keys queued
  // together with a delay of 100 become ready together.
  queue.push_back({{scan_code, unicode_char}, S().now_us() + delay_us});
}

// Applies the same due test as ReadKeyStroke but leaves the queue alone, so a true result holds
// until the due keys are read.
bool SimFirmware::key_ready() const {
  for (auto &k : con_in.queue)
    if (k.ready_at_us <= now_us_) return true;
  return false;
}

std::u16string SimConsole::text() const {
  std::u16string s;
  for (auto &c : cells) s += c.ch;
  return s;
}

std::string SimConsole::text_utf8() const { return sim_utf8(text()); }

std::vector<SimTextRun> SimConsole::runs() const {
  std::vector<SimTextRun> out;
  for (auto &c : cells) {
    // A run ends where the attribute changes. The empty test must come first, because back() needs
    // an element.
    if (out.empty() || out.back().attribute != c.attribute) out.push_back({{}, c.attribute});
    out.back().text += c.ch;
  }
  return out;
}
