// Format engine, text copies and string arrays of the boot stub. Formats
// are 8-bit and the output is CHAR16; 8-bit arguments are widened byte by
// byte with their sign and never decoded, only xstrn8_to_str16 decodes UTF-8.
//
// The directive syntax is close to C's, with deliberate differences: "%ls"
// is CHAR16 text and "%lls" 8-bit text, "%m" prints the status passed in,
// '+' and ' ' act on unsigned numbers and pointers too, "%#" writes "0X"
// except with x, p and the number form of %m, zero fill wins over '-' and
// reaches the full width even with a precision, and a zero with precision 0
// writes nothing at all, not even its fill.
#include "src/boot/efi-string.h"

#include "src/boot/util.h"

namespace {

constexpr size_t STACK_BUF_UNITS = 128;

struct FormatSpecifier {
  uint64_t width;  // minimum units; in a string push the fill count
  uint64_t len;    // precision while parsing (SIZE_MAX: none); units to write in a string push
  bool pad_zero;
  bool align_left;
  bool alternative_form;
  bool long_arg;
  bool longlong_arg;
  bool parsing_precision;
  const char *str;
  const CHAR16 *wstr;
  bool is_signed;
  bool lowercase;
  int8_t base;
  char sign_pad;  // 0, ' ', '+', or '-' for a negative number
};

struct FormatState {
  CHAR16 stack_buf[STACK_BUF_UNITS];
  CHAR16 *dyn_buf;  // pool buffer once the text outgrew stack_buf; owned here
  CHAR16 *buf;      // stack_buf or dyn_buf
  size_t n_buf;     // capacity of buf in units
  size_t n;         // units written; always below n_buf so the NUL fits
  EFI_STATUS status;
  const char *format;
  va_list ap;
};

const char *const status_error_texts[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};
static_assert(ELEMENTSOF(status_error_texts) == 36);

const char *const status_warning_texts[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};
static_assert(ELEMENTSOF(status_warning_texts) == 8);

void clear_spec(FormatSpecifier *sp) {
  *sp = FormatSpecifier{};
  sp->len = SIZE_MAX;
}

// Makes room for need more units plus the terminator.
void grow_buf(FormatState *ctx, size_t need) {
  ASSERT(ctx);
  ASSERT(INC_SAFE(&need, ctx->n));
  if (need < ctx->n_buf) return;
  // Twice the total, so a long text grows only a few times.
  CHAR16 *p = (CHAR16 *)xmalloc_multiply(need, 2 * sizeof(CHAR16));
  efi_memcpy(p, ctx->buf, ctx->n * sizeof(CHAR16));
  pool_free(ctx->dyn_buf);
  ctx->dyn_buf = ctx->buf = p;
  ctx->n_buf = need * 2;
}

void push_padding(FormatState *ctx, CHAR16 c, size_t count) {
  while (count--) ctx->buf[ctx->n++] = c;
}

void push_str(FormatState *ctx, FormatSpecifier *sp) {
  ASSERT(ctx);
  ASSERT(sp);
  sp->width = sp->width > sp->len ? sp->width - sp->len : 0;
  grow_buf(ctx, sp->width + sp->len);

  if (!sp->align_left) push_padding(ctx, u' ', sp->width);
  if (sp->wstr) {
    for (size_t i = 0; i < sp->len; i++) ctx->buf[ctx->n++] = sp->wstr[i];
  } else {
    ASSERT(sp->str || sp->wstr);
    // Widened with the sign: 8-bit text is never decoded.
    for (size_t i = 0; i < sp->len; i++) ctx->buf[ctx->n++] = (CHAR16)(int16_t)(int8_t)sp->str[i];
  }
  if (sp->align_left) push_padding(ctx, u' ', sp->width);

  ASSERT(ctx->n < ctx->n_buf);
}

void push_num(FormatState *ctx, FormatSpecifier *sp, uint64_t u) {
  const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  CHAR16 tmp[32];
  size_t n_digits = 0;

  ASSERT(ctx);
  ASSERT(IN_SET(sp->base, 10, 16));

  if (u == 0 && sp->len == 0) return;

  if (sp->is_signed && (int64_t)u < 0) {
    // Digits of the magnitude without negating, so INT64_MIN works too.
    int64_t s = (int64_t)u;
    sp->sign_pad = '-';
    do {
      tmp[n_digits++] = (CHAR16)digits[-(s % sp->base)];
      s /= sp->base;
    } while (s != 0);
  } else {
    do {
      tmp[n_digits++] = (CHAR16)digits[u % (uint64_t)sp->base];
      u /= (uint64_t)sp->base;
    } while (u != 0);
  }

  size_t prefix = (sp->sign_pad ? 1 : 0) + (sp->alternative_form ? 2 : 0);
  size_t body = max_of<size_t>(n_digits, sp->len) + prefix;
  grow_buf(ctx, max_of<size_t>(sp->width, body));

  size_t blanks = 0;
  if (sp->pad_zero)
    body = max_of<size_t>(body, sp->width);
  else if (sp->width > body)
    blanks = sp->width - body;

  if (!sp->align_left) push_padding(ctx, u' ', blanks);
  if (sp->sign_pad) ctx->buf[ctx->n++] = (CHAR16)sp->sign_pad;
  if (sp->alternative_form) {
    ctx->buf[ctx->n++] = u'0';
    ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
  }
  push_padding(ctx, u'0', body - prefix - n_digits);
  while (n_digits > 0) ctx->buf[ctx->n++] = tmp[--n_digits];
  if (sp->align_left) push_padding(ctx, u' ', blanks);

  ASSERT(ctx->n < ctx->n_buf);
}

// "%p", and "%m" of a status without a name: lower-case hex after "0x".
void push_pointer_hex(FormatState *ctx, FormatSpecifier *sp, uint64_t u) {
  sp->alternative_form = true;
  sp->lowercase = true;
  sp->base = 16;
  sp->len = 0;
  push_num(ctx, sp, u);
}

// A decimal number in the format; the same bound as C's int.
uint64_t parse_number(FormatState *ctx) {
  uint64_t v = 0;
  while (*ctx->format >= '0' && *ctx->format <= '9') {
    v = v * 10 + (uint64_t)(*ctx->format - '0');
    if (v > INT32_MAX) assert_not_reached();
    ctx->format++;
  }
  return v;
}

const char *status_text(EFI_STATUS status) {
  if (status < ELEMENTSOF(status_warning_texts)) return status_warning_texts[status];
  if (EFI_ERROR(status) && (status & ~EFI_ERROR_BIT) < ELEMENTSOF(status_error_texts))
    return status_error_texts[status & ~EFI_ERROR_BIT];
  return nullptr;
}

// Parses one directive (ctx->format is just past the '%') and writes it.
void handle_format_specifier(FormatState *ctx, FormatSpecifier *sp) {
  CHAR16 c;
  uint64_t value;

  for (;;) {
    char ch = *ctx->format;
    switch (ch) {
      case ' ':
      case '+':
        sp->sign_pad = ch;
        break;
      case '#':
        sp->alternative_form = true;
        break;
      case '-':
        sp->align_left = true;
        break;
      case '0':
        if (!sp->parsing_precision) {
          sp->pad_zero = true;
          break;
        }
        [[fallthrough]];
      case '1' ... '9': {
        uint64_t v = parse_number(ctx);
        if (sp->parsing_precision)
          sp->len = v;
        else
          sp->width = v;
        continue;  // parse_number stopped on the next character
      }
      case '*': {
        int i = va_arg(ctx->ap, int);
        if (sp->parsing_precision) {
          if (i >= 0) sp->len = (uint64_t)i;
        } else {
          if (i < 0) sp->align_left = true;
          sp->width = i < 0 ? -(int64_t)i : i;
        }
        break;
      }
      case '.':
        sp->parsing_precision = true;
        break;
      case 'h':
        if (ctx->format[1] == 'h') ctx->format++;
        break;
      case 'l':
        if (ctx->format[1] == 'l') {
          ctx->format++;
          sp->longlong_arg = true;
        } else {
          sp->long_arg = true;
        }
        break;
      case 'j':
      case 't':
      case 'z':
        sp->long_arg = true;
        break;

      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        if (ch == 'd' || ch == 'i') {
          sp->is_signed = true;
          value = sp->long_arg || sp->longlong_arg ? (uint64_t)va_arg(ctx->ap, int64_t)
                                                   : (uint64_t)(int64_t)va_arg(ctx->ap, int);
        } else {
          value = sp->long_arg || sp->longlong_arg ? va_arg(ctx->ap, uint64_t)
                                                   : (uint64_t)va_arg(ctx->ap, unsigned);
        }
        sp->base = ch == 'x' || ch == 'X' ? 16 : 10;
        sp->lowercase = ch == 'x';
        if (sp->len == SIZE_MAX) sp->len = 1;
        push_num(ctx, sp, value);
        ctx->format++;
        return;

      case 'c':
        c = (CHAR16)va_arg(ctx->ap, int);
        sp->wstr = &c;
        sp->len = 1;
        push_str(ctx, sp);
        ctx->format++;
        return;

      case 's':
        if (sp->long_arg) {
          sp->wstr = va_arg(ctx->ap, const CHAR16 *);
          if (!sp->wstr) sp->wstr = u"(null)";
          sp->len = strnlen16(sp->wstr, sp->len);
        } else {
          sp->str = va_arg(ctx->ap, const char *);
          if (!sp->str) sp->str = "(null)";
          sp->len = strnlen8(sp->str, sp->len);
        }
        push_str(ctx, sp);
        ctx->format++;
        return;

      case 'p': {
        const void *p = va_arg(ctx->ap, const void *);
        if (!p) {
          sp->str = "(null)";
          sp->len = strlen8(sp->str);
          push_str(ctx, sp);
        } else {
          push_pointer_hex(ctx, sp, (uint64_t)(uintptr_t)p);
        }
        ctx->format++;
        return;
      }

      case 'm':
        sp->str = status_text(ctx->status);
        if (sp->str) {
          sp->len = strlen8(sp->str);
          push_str(ctx, sp);
        } else {
          push_pointer_hex(ctx, sp, ctx->status);
        }
        ctx->format++;
        return;

      case '%':
        sp->str = "%";
        sp->len = 1;
        push_str(ctx, sp);
        ctx->format++;
        return;

      default:
        // Unknown conversions, control characters and a format that ends
        // inside a directive.
        assert_not_reached();
    }
    ctx->format++;
  }
}

}  // namespace

CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
  ASSERT(format);

  FormatState ctx;
  ctx.dyn_buf = nullptr;
  ctx.buf = ctx.stack_buf;
  ctx.n_buf = ELEMENTSOF(ctx.stack_buf);
  ctx.n = 0;
  ctx.status = status;
  ctx.format = format;
  va_copy(ctx.ap, ap);

  while (*ctx.format != '\0') {
    FormatSpecifier sp;
    clear_spec(&sp);

    switch (*ctx.format) {
      case '\n':
        // Only the format's own newlines become CR LF.
        sp.str = "\r\n";
        sp.len = 2;
        push_str(&ctx, &sp);
        ctx.format++;
        break;
      case '%':
        ctx.format++;
        handle_format_specifier(&ctx, &sp);
        break;
      default: {
        const char *run = ctx.format;
        while (*ctx.format != '\0' && *ctx.format != '\n' && *ctx.format != '%') ctx.format++;
        sp.str = run;
        sp.len = (size_t)(ctx.format - run);
        push_str(&ctx, &sp);
        break;
      }
    }
  }
  va_end(ctx.ap);

  ASSERT(ctx.n < ctx.n_buf);
  ctx.buf[ctx.n++] = 0;

  if (allocate) {
    if (ctx.dyn_buf) return ctx.dyn_buf;
    CHAR16 *ret = (CHAR16 *)xmalloc_multiply(ctx.n, sizeof(CHAR16));
    efi_memcpy(ret, ctx.buf, ctx.n * sizeof(CHAR16));
    return ret;
  }

  ST->ConOut->OutputString(ST->ConOut, ctx.buf);
  pool_free(ctx.dyn_buf);
  return nullptr;
}

CHAR16 *xvasprintf16(const char *format, va_list ap) {
  return printf_internal(EFI_SUCCESS, format, ap, /* allocate= */ true);
}

CHAR16 *xasprintf16(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *ret = xvasprintf16(format, ap);
  va_end(ap);
  return ret;
}

char *xstrndup8(const char *s, size_t n) {
  if (!s) return nullptr;
  size_t len = strnlen8(s, n);
  char *d = (char *)xmalloc(len + 1);
  efi_memcpy(d, s, len);
  d[len] = '\0';
  return d;
}

CHAR16 *xstrndup16(const CHAR16 *s, size_t n) {
  if (!s) return nullptr;
  size_t len = strnlen16(s, n);
  CHAR16 *d = (CHAR16 *)xmalloc_multiply(len + 1, sizeof(CHAR16));
  efi_memcpy(d, s, len * sizeof(CHAR16));
  d[len] = 0;
  return d;
}

// A new block of len + 1 units of unit bytes: the first len copied from s,
// then a NUL unit.
static EFI_STATUS copy_terminated(const void *s, size_t len, size_t unit, void **ret) {
  size_t size = len;
  if (!INC_SAFE(&size, 1) || !MUL_ASSIGN_SAFE(&size, unit)) return EFI_OUT_OF_RESOURCES;
  uint8_t *d;
  EFI_STATUS err = pool_allocate(size, (void **)&d);
  if (err != EFI_SUCCESS) return err;
  efi_memcpy(d, s, len * unit);
  efi_memset(d + len * unit, 0, unit);
  *ret = d;
  return EFI_SUCCESS;
}

EFI_STATUS strndup8(const char *s, size_t n, char **ret) {
  ASSERT(ret);
  *ret = nullptr;
  if (!s) return EFI_SUCCESS;
  return copy_terminated(s, strnlen8(s, n), sizeof(char), (void **)ret);
}

EFI_STATUS strndup16(const CHAR16 *s, size_t n, CHAR16 **ret) {
  ASSERT(ret);
  *ret = nullptr;
  if (!s) return EFI_SUCCESS;
  return copy_terminated(s, strnlen16(s, n), sizeof(CHAR16), (void **)ret);
}

// Decodes at most n bytes of s into out, which holds n + 1 units, and ends
// the text with a NUL; returns nothing since malformed input is dropped.
static void utf8_decode(const char *s, size_t n, CHAR16 *out) {
  const uint8_t *p = (const uint8_t *)s;
  size_t i = 0, o = 0;

  while (i < n) {
    uint8_t b = p[i];
    size_t len;
    uint32_t v;

    if (b == 0) break;
    if (b < 0x80) {
      len = 1;
      v = b;
    } else if (b < 0xC0 || b >= 0xFE) {
      i++;  // stray continuation byte, or a byte that starts nothing
      continue;
    } else if (b < 0xE0) {
      len = 2;
      v = b & 0x1F;
    } else if (b < 0xF0) {
      len = 3;
      v = b & 0x0F;
    } else if (b < 0xF8) {
      len = 4;
      v = b & 0x07;
    } else if (b < 0xFC) {
      len = 5;
      v = b & 0x03;
    } else {
      len = 6;
      v = b & 0x01;
    }

    if (len > n - i) break;  // a sequence cut by the end is dropped

    bool valid = true;
    for (size_t k = 1; k < len; k++) {
      uint8_t c = p[i + k];
      if ((c & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      v = (v << 6) | (c & 0x3F);
    }
    // An invalid sequence still consumes all of its bytes, even a NUL.
    i += len;

    if (valid && (v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFF))) out[o++] = (CHAR16)v;
  }

  out[o] = 0;
}

CHAR16 *xstrn8_to_str16(const char *s, size_t n) {
  if (!s || n == 0) return nullptr;

  // Every byte read yields at most one unit. SIZE_MAX + 1 would wrap to a
  // zero-sized block, so that count fails the size check instead.
  CHAR16 *out = (CHAR16 *)xmalloc_multiply(n == SIZE_MAX ? SIZE_MAX : n + 1, sizeof(CHAR16));
  utf8_decode(s, n, out);
  return out;
}

EFI_STATUS strn8_to_str16(const char *s, size_t n, CHAR16 **ret) {
  ASSERT(ret);
  *ret = nullptr;
  if (!s || n == 0) return EFI_SUCCESS;

  size_t size = n;
  if (!INC_SAFE(&size, 1) || !MUL_ASSIGN_SAFE(&size, sizeof(CHAR16))) return EFI_OUT_OF_RESOURCES;
  CHAR16 *out;
  EFI_STATUS err = pool_allocate(size, (void **)&out);
  if (err != EFI_SUCCESS) return err;
  utf8_decode(s, n, out);
  *ret = out;
  return EFI_SUCCESS;
}

EFI_STATUS str16_join(const CHAR16 *const parts[], size_t n_parts, CHAR16 **ret) {
  ASSERT(parts || n_parts == 0);
  ASSERT(ret);
  *ret = nullptr;

  size_t units = 1;
  for (size_t i = 0; i < n_parts; i++)
    if (!INC_SAFE(&units, strlen16(parts[i]))) return EFI_OUT_OF_RESOURCES;
  size_t size = units;
  if (!MUL_ASSIGN_SAFE(&size, sizeof(CHAR16))) return EFI_OUT_OF_RESOURCES;

  CHAR16 *out;
  EFI_STATUS err = pool_allocate(size, (void **)&out);
  if (err != EFI_SUCCESS) return err;
  CHAR16 *p = out;
  for (size_t i = 0; i < n_parts; i++) {
    size_t len = strlen16(parts[i]);
    efi_memcpy(p, parts[i], len * sizeof(CHAR16));
    p += len;
  }
  *p = 0;
  *ret = out;
  return EFI_SUCCESS;
}

void free_str16_array(CHAR16 **array) {
  if (!array) return;
  for (CHAR16 **s = array; *s; s++) BS->FreePool(*s);
  BS->FreePool(array);
}

EFI_STATUS str16_array_append(CHAR16 ***array, size_t *n, size_t *n_allocated, const CHAR16 *s) {
  ASSERT(array && n && n_allocated && s);
  if (*n + 2 > *n_allocated) {
    size_t m;
    if (__builtin_add_overflow(*n, 16, &m) || m > SIZE_MAX / sizeof(CHAR16 *))
      return EFI_OUT_OF_RESOURCES;
    CHAR16 **grown = xnew<CHAR16 *>(m);
    if (*n > 0) efi_memcpy(grown, *array, *n * sizeof(CHAR16 *));
    pool_free(*array);
    *array = grown;
    *n_allocated = m;
  }
  (*array)[(*n)++] = xstrdup16(s);
  (*array)[*n] = nullptr;
  return EFI_SUCCESS;
}
