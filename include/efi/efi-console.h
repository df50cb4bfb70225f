// Console protocols: simple text output and input, the old console-control
// protocol (text/graphics switch around a splash) and graphics output.
#pragma once

#include "efi-base.h"

// Describes the firmware's console interfaces as structs of function pointers, each found through
// its GUID. Every call takes the protocol pointer again as This. Current state of text and
// graphics output is read through the Mode pointer, which the firmware owns and updates when a
// call changes the mode. Text colours travel packed in one attribute, keys as a pair of scan code
// and character, and pixels through Blt or the frame buffer. The order of the members is the
// binary interface, so nothing may be moved or inserted.
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    efi_guid("387477c2-69c7-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    efi_guid("387477c1-69c7-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID =
    efi_guid("f42f7782-012e-4c12-9956-49f94304f721");
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    efi_guid("9042a9de-23dc-4a38-96fb-7aded080516a");
// Marks the handles that are part of the console output (not a protocol with members).
inline constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    efi_guid("d3b36f2c-d551-11d4-9a46-0090273fc14d");

// --- Simple text output --------------------------------------------------------
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// Equal to EFI_DARKGRAY because it is the intensity bit: EFI_BLUE | EFI_BRIGHT is 0x09,
// EFI_LIGHTBLUE.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;

// These values are already shifted into bits 4 to 6. OR them with a foreground directly; passing
// one to EFI_TEXT_ATTR would shift it twice, turning 0x10 into 0x100.
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;

// Takes the background as an unshifted colour from 0 to 7: EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE) is
// 0x0F | 0x10 = 0x1F.
constexpr UINTN EFI_TEXT_ATTR(UINTN foreground, UINTN background) {
  return foreground | (background << 4);
}

struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, so mode numbers run from 0 to MaxMode - 1. It is signed here, while QueryMode and
  // SetMode take UINTN.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  // Three bytes of tail padding after this one bring the struct to 24 bytes.
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
typedef SIMPLE_TEXT_OUTPUT_MODE EFI_SIMPLE_TEXT_OUTPUT_MODE;

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  // Numbers below MaxMode may still have gaps: a mode the device lacks returns EFI_UNSUPPORTED, so
  // a search should go on to the next number.
  EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                UINTN *Columns, UINTN *Rows);
  // Success also clears the screen and puts the cursor at 0,0, so anything on display must be
  // drawn again.
  EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                        UINTN Row);
  EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  // Follows nine function pointers, hence offset 72. Change the state through the calls above, not
  // by writing here.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);
typedef EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL SIMPLE_TEXT_OUTPUT_INTERFACE;

// --- Simple text input ---------------------------------------------------------
struct EFI_INPUT_KEY {
  // Keys such as arrows and function keys set this and leave UnicodeChar zero; character keys do
  // the reverse. Look at both fields to identify a key.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

inline constexpr UINT16 SCAN_NULL = 0x00;
inline constexpr UINT16 SCAN_UP = 0x01;
inline constexpr UINT16 SCAN_DOWN = 0x02;
inline constexpr UINT16 SCAN_RIGHT = 0x03;
inline constexpr UINT16 SCAN_LEFT = 0x04;
inline constexpr UINT16 SCAN_HOME = 0x05;
inline constexpr UINT16 SCAN_END = 0x06;
inline constexpr UINT16 SCAN_INSERT = 0x07;
inline constexpr UINT16 SCAN_DELETE = 0x08;
inline constexpr UINT16 SCAN_PAGE_UP = 0x09;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x0A;
// F1 to F10 are consecutive, 0x0B to 0x14, so F2 is SCAN_F1 + 1.
inline constexpr UINT16 SCAN_F1 = 0x0B;
inline constexpr UINT16 SCAN_F10 = 0x14;
inline constexpr UINT16 SCAN_F11 = 0x15;
inline constexpr UINT16 SCAN_F12 = 0x16;
inline constexpr UINT16 SCAN_ESC = 0x17;

inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
// On output this moves the cursor down without returning to column 0, so a new line needs carriage
// return and line feed.
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
// The Enter key arrives as this character, with ScanCode equal to SCAN_NULL.
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on WaitForKey
  // first and then read.
  EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
typedef EFI_SIMPLE_TEXT_INPUT_PROTOCOL SIMPLE_INPUT_INTERFACE;

// --- Console control ---------------------------------------------------------
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText,
  EfiConsoleControlScreenGraphics,
  EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                              EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode, BOOLEAN *GopUgaExists,
                              BOOLEAN *StdInLocked);
  EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                              EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
  EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *Password);
};

// --- Graphics output ---------------------------------------------------------
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // The name gives byte order in memory, red first. Read as a little-endian UINT32 a pixel is
  // 0x00BBGGRR here and 0x00RRGGBB in the next format, ignoring the reserved byte.
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  // No linear frame buffer can be used in this format, so drawing has to go through Blt.
  PixelBltOnly,
  PixelFormatMax,
};

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful only when PixelFormat is PixelBitMask.
  EFI_PIXEL_BITMASK PixelInformation;
  // May exceed HorizontalResolution, since rows can be padded. The pixel at x, y has index y *
  // PixelsPerScanLine + x: with 1366 visible and 1376 per line, row 1 starts at pixel 1376, byte
  // 5504 at four bytes each.
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  // SetMode changes this description and the frame buffer fields below, so read them again after a
  // switch instead of keeping old copies.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  // Blt buffers use this blue-first order whatever PixelFormat says; the firmware converts to the
  // format of the screen.
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  // Uses just the first pixel of BltBuffer, as the colour for the whole rectangle.
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates Info for the caller, who releases it with FreePool.
  EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  // Delta is the length of a BltBuffer row in bytes, not pixels. Zero means rows are exactly Width
  // pixels long; to copy part of a buffer 100 pixels wide, pass 400.
  EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                          EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                          UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                          UINTN Height, UINTN Delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
