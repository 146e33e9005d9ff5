#include "text/format.h"

#include "text/bounded_string.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace nvram {
namespace {

// Width and precision beyond this cannot show in a buffer of at most
// MAX_STRING_CHARS characters; clamping keeps the arithmetic small.
constexpr uint64_t kFieldLimit = MAX_STRING_CHARS + 1;

// Text buffer for a rendered GUID, time or status (36 characters + NUL fit).
constexpr uint64_t kSubTextChars = 38;

const char* const kWarningText[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

const char* const kErrorText[] = {
    "Load Error",        "Invalid Parameter",    "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small",  "Not Ready",            "Device Error",       "Write Protected",
    "Out of Resources",  "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",     "Not Found",            "Access Denied",      "No Response",
    "No mapping",        "Time out",             "Not started",        "Already started",
    "Aborted",           "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",         "End of Media",
    "Reserved (29)",     "Reserved (30)",        "End of File",        "Invalid Language",
    "Compromised Data",
};
static_assert(sizeof(kWarningText) / sizeof(kWarningText[0]) == 6);
static_assert(sizeof(kErrorText) / sizeof(kErrorText[0]) == 33);

const char* StatusText(uefi::Status value) {
  if (value < 6) return kWarningText[value];
  if (uefi::IsError(value)) {
    uint64_t code = value & ~uefi::kErrorBit;
    if (code >= 1 && code <= 33) return kErrorText[code - 1];
  }
  return nullptr;
}

// Output cursor over the caller's buffer; every put checks the writable end.
struct Output {
  void* buffer;
  FormatMode mode;
  uint64_t pos;
  uint64_t end;  // capacity - 1: the last position stays for the terminator

  bool Full() const { return pos >= end; }

  void Put(char16_t c) {
    if (pos >= end) return;
    if (mode == FormatMode::kWide) {
      static_cast<char16_t*>(buffer)[pos] = c;
    } else {
      static_cast<char*>(buffer)[pos] = static_cast<char>(static_cast<uint8_t>(c));
    }
    ++pos;
  }

  void Repeat(char16_t c, uint64_t n) {
    for (uint64_t i = 0; i < n && pos < end; ++i) Put(c);
  }

  void Terminate() {
    if (mode == FormatMode::kWide) {
      static_cast<char16_t*>(buffer)[pos] = 0;
    } else {
      static_cast<char*>(buffer)[pos] = 0;
    }
  }
};

// The format, read in either mode as 16-bit characters.
struct FormatReader {
  const void* format;
  FormatMode mode;

  char16_t At(uint64_t i) const {
    if (mode == FormatMode::kWide) return static_cast<const char16_t*>(format)[i];
    return static_cast<uint8_t>(static_cast<const char*>(format)[i]);
  }
};

// Text of one item: UCS-2 or narrow characters, never read past length.
struct ItemText {
  const char16_t* wide = nullptr;
  const char* narrow = nullptr;
  uint64_t length = 0;

  char16_t At(uint64_t i) const {
    if (wide != nullptr) return wide[i];
    return static_cast<uint8_t>(narrow[i]);
  }
};

uint64_t WideLength(const char16_t* s, uint64_t limit) { return BoundedStrLength(s, limit); }

uint64_t NarrowLength(const char* s, uint64_t limit) {
  uint64_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

uint64_t Larger(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t Gap(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Line feed and carriage return both become CR LF when paired either way;
// returns how many format characters were consumed after position i.
uint64_t PutLineBreak(Output& out, const FormatReader& fmt, uint64_t i) {
  char16_t c = fmt.At(i);
  if (c == u'\n') {
    out.Put(u'\r');
    out.Put(u'\n');
    return fmt.At(i + 1) == u'\r' ? 1 : 0;
  }
  // Carriage return.
  if (fmt.At(i + 1) == u'\n') {
    out.Put(u'\r');
    out.Put(u'\n');
    return 1;
  }
  out.Put(u'\r');
  return 0;
}

}  // namespace

uint64_t FormatEngine(void* buffer, uint64_t capacity, FormatMode mode, const void* format,
                      va_list args) {
  if (capacity == 0 || buffer == nullptr || format == nullptr || capacity > MAX_STRING_CHARS) {
    return 0;
  }
  uint64_t format_length =
      mode == FormatMode::kWide
          ? BoundedStrLength(static_cast<const char16_t*>(format), MAX_STRING_CHARS + 1)
          : BoundedAsciiStrLength(static_cast<const char*>(format));
  if (format_length > MAX_STRING_CHARS) return 0;

  va_list ap;
  va_copy(ap, args);
  Output out{buffer, mode, 0, capacity - 1};
  FormatReader fmt{format, mode};

  for (uint64_t i = 0; fmt.At(i) != 0 && !out.Full(); ++i) {
    char16_t c = fmt.At(i);
    if (c == u'\n' || c == u'\r') {
      i += PutLineBreak(out, fmt, i);
      continue;
    }
    if (c != u'%') {
      out.Put(c);
      continue;
    }

    // One conversion at a time; all state is per item.
    uint64_t width = 0;
    uint64_t precision = 1;
    bool left = false, plus = false, space = false, comma = false, zero = false;
    bool have_width = false, have_dot = false, wide64 = false;
    char16_t conversion = 0;
    for (;;) {
      c = fmt.At(++i);
      if (c == u'-') {
        left = true;
      } else if (c == u'+') {
        plus = true;
      } else if (c == u' ') {
        space = true;
      } else if (c == u',') {
        comma = true;
        zero = false;
        precision = 1;
      } else if (c == u'0' && !have_dot) {
        zero = true;
      } else if ((c >= u'1' && c <= u'9') || (c == u'0' && have_dot)) {
        uint64_t v = 0;
        while (fmt.At(i) >= u'0' && fmt.At(i) <= u'9') {
          v = v * 10 + (fmt.At(i) - u'0');
          if (v > kFieldLimit) v = kFieldLimit;
          ++i;
        }
        --i;
        if (have_dot) {
          precision = v;
        } else {
          width = v;
          have_width = true;
        }
      } else if (c == u'*') {
        uint64_t v = va_arg(ap, uint64_t);
        if (v > kFieldLimit) v = kFieldLimit;
        if (have_dot) {
          precision = v;
        } else {
          width = v;
          have_width = true;
        }
      } else if (c == u'.') {
        have_dot = true;
        precision = 0;
      } else if (c == u'l' || c == u'L') {
        wide64 = true;
      } else {
        conversion = c;
        break;
      }
    }

    if (conversion == 0) break;  // "%" at the end of the format
    if (conversion == u'\n' || conversion == u'\r') {
      i += PutLineBreak(out, fmt, i);
      continue;
    }

    bool is_number = false;
    uint64_t value = 0;
    bool negative = false;
    unsigned radix = 10;
    ItemText text;
    char16_t single = 0;
    char sub[kSubTextChars];

    switch (conversion) {
      case u'd':
        is_number = true;
        if (wide64) {
          int64_t v = va_arg(ap, int64_t);
          negative = v < 0;
          value = static_cast<uint64_t>(v);
        } else {
          int32_t v = va_arg(ap, int32_t);
          negative = v < 0;
          value = static_cast<uint64_t>(static_cast<int64_t>(v));
        }
        if (negative) value = 0 - value;  // also right for the most negative value
        break;
      case u'u':
        is_number = true;
        plus = false;
        value = wide64 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
        break;
      case u'X':
        zero = true;
        [[fallthrough]];
      case u'x':
        is_number = true;
        radix = 16;
        value = wide64 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
        break;
      case u'p':
        is_number = true;
        radix = 16;
        zero = true;
        plus = false;
        space = false;
        value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va_arg(ap, const void*)));
        break;
      case u'c':
        single = static_cast<char16_t>(va_arg(ap, int) & 0xFFFF);
        text.wide = &single;
        text.length = 1;
        break;
      case u's':
      case u'S': {
        const char16_t* s = va_arg(ap, const char16_t*);
        if (s == nullptr) {
          text.narrow = "<null string>";
        } else {
          text.wide = s;
        }
        break;
      }
      case u'a': {
        const char* s = va_arg(ap, const char*);
        text.narrow = s != nullptr ? s : "<null string>";
        break;
      }
      case u'g': {
        // Copied out: a GUID inside store bytes may sit at any address.
        const void* raw = va_arg(ap, const void*);
        if (raw == nullptr) {
          text.narrow = "<null guid>";
        } else {
          const uefi::Guid copy = uefi::ReadGuid(raw);
          const uefi::Guid* g = &copy;
          FormatNarrowString(sub, kSubTextChars, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                             g->Data1, uint32_t{g->Data2}, uint32_t{g->Data3},
                             uint32_t{g->Data4[0]}, uint32_t{g->Data4[1]}, uint32_t{g->Data4[2]},
                             uint32_t{g->Data4[3]}, uint32_t{g->Data4[4]}, uint32_t{g->Data4[5]},
                             uint32_t{g->Data4[6]}, uint32_t{g->Data4[7]});
          text.narrow = sub;
        }
        break;
      }
      case u't': {
        const void* raw = va_arg(ap, const void*);
        if (raw == nullptr) {
          text.narrow = "<null time>";
        } else {
          uefi::Time copy;
          __builtin_memcpy(&copy, raw, sizeof copy);
          const uefi::Time* t = &copy;
          FormatNarrowString(sub, kSubTextChars, "%02d/%02d/%04d  %02d:%02d", int32_t{t->Month},
                             int32_t{t->Day}, int32_t{t->Year}, int32_t{t->Hour},
                             int32_t{t->Minute});
          text.narrow = sub;
        }
        break;
      }
      case u'r': {
        uefi::Status s = va_arg(ap, uint64_t);
        const char* known = StatusText(s);
        if (known != nullptr) {
          text.narrow = known;
        } else {
          FormatNarrowString(sub, kSubTextChars, "%08X", static_cast<uint32_t>(s));
          text.narrow = sub;
        }
        break;
      }
      default:
        // Any other character, "%" included, stands for itself.
        single = conversion;
        text.wide = &single;
        text.length = 1;
        break;
    }

    uint64_t count;
    char16_t prefix = 0;
    char digits[32];  // 20 decimal digits, 6 separators
    uint64_t digit_count = 0;
    if (is_number) {
      if (negative) {
        prefix = u'-';
      } else if (plus) {
        prefix = u'+';
      } else if (space) {
        prefix = u' ';
      }
      if (!(value == 0 && precision == 0)) {
        char reversed[24];
        uint64_t v = value;
        do {
          reversed[digit_count++] = "0123456789ABCDEF"[v % radix];
          v /= radix;
        } while (v != 0);
        for (uint64_t k = 0; k < digit_count; ++k) digits[k] = reversed[digit_count - 1 - k];
      }
      bool grouped = comma && radix == 10 && digit_count > 0;
      count = digit_count + (grouped ? (digit_count - 1) / 3 : 0);
      if (prefix != 0) {
        ++count;
        ++precision;
      }
      if (zero && have_width && !have_dot && !left) precision = width;
      comma = grouped;
    } else {
      if (text.length == 0) {
        uint64_t limit = have_dot ? precision : kFieldLimit;
        text.length = text.wide != nullptr ? WideLength(text.wide, limit)
                                           : NarrowLength(text.narrow, limit);
      } else if (have_dot && text.length > precision) {
        text.length = precision;
      }
      if (!have_dot) precision = 0;
      count = text.length;
    }
    precision = Larger(precision, count);

    if (have_width && !left) out.Repeat(u' ', Gap(width, precision));
    if (is_number) {
      if (prefix != 0) out.Put(prefix);
      out.Repeat(u'0', Gap(precision, count));
      for (uint64_t k = 0; k < digit_count; ++k) {
        if (comma && k != 0 && (digit_count - k) % 3 == 0) out.Put(u',');
        out.Put(static_cast<char16_t>(digits[k]));
      }
    } else {
      out.Repeat(u' ', Gap(precision, count));
      for (uint64_t k = 0; k < text.length && !out.Full(); ++k) out.Put(text.At(k));
    }
    if (have_width && left) out.Repeat(u' ', Gap(width, precision));
  }

  va_end(ap);
  out.Terminate();
  return out.pos;
}

uint64_t FormatWideString(char16_t* buffer, uint64_t buffer_size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  uint64_t n = FormatEngine(buffer, buffer_size / sizeof(char16_t), FormatMode::kWide, format, args);
  va_end(args);
  return n;
}

uint64_t FormatNarrowString(char* buffer, uint64_t buffer_size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint64_t n = FormatEngine(buffer, buffer_size, FormatMode::kNarrow, format, args);
  va_end(args);
  return n;
}

}  // namespace nvram
