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
  void* Buffer;
  FormatMode Mode;
  uint64_t Pos;
  uint64_t End;  // capacity - 1: the last position stays for the terminator

  bool Full() const { return Pos >= End; }

  void Put(Char16 c) {
    if (Pos >= End) return;
    if (Mode == FormatMode::kWide) {
      static_cast<Char16*>(Buffer)[Pos] = c;
    } else {
      static_cast<char*>(Buffer)[Pos] = static_cast<char>(static_cast<uint8_t>(c));
    }
    ++Pos;
  }

  void Repeat(Char16 c, uint64_t n) {
    for (uint64_t i = 0; i < n && Pos < End; ++i) Put(c);
  }

  void Terminate() {
    if (Mode == FormatMode::kWide) {
      static_cast<Char16*>(Buffer)[Pos] = 0;
    } else {
      static_cast<char*>(Buffer)[Pos] = 0;
    }
  }
};

// The format, read in either mode as 16-bit characters.
struct FormatReader {
  const void* Format;
  FormatMode Mode;

  Char16 At(uint64_t i) const {
    if (Mode == FormatMode::kWide) return static_cast<const Char16*>(Format)[i];
    return static_cast<uint8_t>(static_cast<const char*>(Format)[i]);
  }
};

// Text of one item: UCS-2 or narrow characters, never read past Length.
struct ItemText {
  const Char16* Wide = nullptr;
  const char* Narrow = nullptr;
  uint64_t Length = 0;  // 0: measure the string, bounded by the precision

  Char16 At(uint64_t i) const {
    if (Wide != nullptr) return Wide[i];
    return static_cast<uint8_t>(Narrow[i]);
  }
};

// Flags, width, precision and conversion of one "%" item; all state is per
// item.
struct Field {
  uint64_t Width = 0;
  uint64_t Precision = 1;
  bool Left = false;
  bool Plus = false;
  bool Space = false;
  bool Comma = false;
  bool Zero = false;
  bool HaveWidth = false;
  bool HaveDot = false;
  bool Wide64 = false;
  Char16 Conversion = 0;  // 0: the format ended inside the item
};

// One item's value: a number, or text that may live in the item itself
// (Single, Sub), so an Item is filled in place and never copied.
struct Item {
  bool IsNumber = false;
  uint64_t Value = 0;  // magnitude; Negative holds the sign
  bool Negative = false;
  unsigned Radix = 10;
  ItemText Text;
  Char16 Single = 0;
  char Sub[kSubTextChars];
};

uint64_t WideLength(const Char16* s, uint64_t limit) { return BoundedStrLength(s, limit); }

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
  Char16 c = fmt.At(i);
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

// A width or precision read from the format or from a "*" argument.
void SetFieldNumber(Field* field, uint64_t v) {
  if (field->HaveDot) {
    field->Precision = v;
  } else {
    field->Width = v;
    field->HaveWidth = true;
  }
}

// Reads the flags, width, precision and length modifier after the "%" at
// position i, up to the conversion character. Returns the position of that
// character (of the terminator when the format ends first).
uint64_t ParseField(const FormatReader& fmt, uint64_t i, va_list* ap, Field* field) {
  for (;;) {
    const Char16 c = fmt.At(++i);
    if (c == u'-') {
      field->Left = true;
    } else if (c == u'+') {
      field->Plus = true;
    } else if (c == u' ') {
      field->Space = true;
    } else if (c == u',') {
      field->Comma = true;
      field->Zero = false;
      field->Precision = 1;
    } else if (c == u'0' && !field->HaveDot) {
      field->Zero = true;
    } else if ((c >= u'1' && c <= u'9') || (c == u'0' && field->HaveDot)) {
      uint64_t v = 0;
      while (fmt.At(i) >= u'0' && fmt.At(i) <= u'9') {
        v = v * 10 + (fmt.At(i) - u'0');
        if (v > kFieldLimit) v = kFieldLimit;
        ++i;
      }
      --i;
      SetFieldNumber(field, v);
    } else if (c == u'*') {
      uint64_t v = va_arg(*ap, uint64_t);
      if (v > kFieldLimit) v = kFieldLimit;
      SetFieldNumber(field, v);
    } else if (c == u'.') {
      field->HaveDot = true;
      field->Precision = 0;
    } else if (c == u'l' || c == u'L') {
      field->Wide64 = true;
    } else {
      field->Conversion = c;
      return i;
    }
  }
}

// One function per conversion: each reads its argument with the width the
// conversion names and fills the item; some imply flags of their own.

// %d: signed, 32-bit or (with l) 64-bit.
void ConvertSigned(Field* field, va_list* ap, Item* item) {
  item->IsNumber = true;
  if (field->Wide64) {
    int64_t v = va_arg(*ap, int64_t);
    item->Negative = v < 0;
    item->Value = static_cast<uint64_t>(v);
  } else {
    int32_t v = va_arg(*ap, int32_t);
    item->Negative = v < 0;
    item->Value = static_cast<uint64_t>(static_cast<int64_t>(v));
  }
  if (item->Negative) item->Value = 0 - item->Value;  // also right for the most negative value
}

// %u: unsigned decimal, never signed.
void ConvertUnsigned(Field* field, va_list* ap, Item* item) {
  item->IsNumber = true;
  field->Plus = false;
  item->Value = field->Wide64 ? va_arg(*ap, uint64_t) : va_arg(*ap, uint32_t);
}

// %x and %X: hexadecimal; %X pads with zeros.
void ConvertHex(Field* field, va_list* ap, Item* item) {
  if (field->Conversion == u'X') field->Zero = true;
  item->IsNumber = true;
  item->Radix = 16;
  item->Value = field->Wide64 ? va_arg(*ap, uint64_t) : va_arg(*ap, uint32_t);
}

// %p: a pointer, as "%lX" without sign.
void ConvertPointer(Field* field, va_list* ap, Item* item) {
  item->IsNumber = true;
  item->Radix = 16;
  field->Zero = true;
  field->Plus = false;
  field->Space = false;
  item->Value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va_arg(*ap, const void*)));
}

// %c: a character passed as an int.
void ConvertChar(va_list* ap, Item* item) {
  item->Single = static_cast<Char16>(va_arg(*ap, int) & 0xFFFF);
  item->Text.Wide = &item->Single;
  item->Text.Length = 1;
}

// %s and %S: a UCS-2 string.
void ConvertWideString(va_list* ap, Item* item) {
  const Char16* s = va_arg(*ap, const Char16*);
  if (s == nullptr) {
    item->Text.Narrow = "<null string>";
  } else {
    item->Text.Wide = s;
  }
}

// %a: a narrow string.
void ConvertNarrowString(va_list* ap, Item* item) {
  const char* s = va_arg(*ap, const char*);
  item->Text.Narrow = s != nullptr ? s : "<null string>";
}

// %g: a GUID in its 8-4-4-4-12 text form.
void ConvertGuid(va_list* ap, Item* item) {
  // Copied out: a GUID inside store bytes may sit at any address.
  const void* raw = va_arg(*ap, const void*);
  if (raw == nullptr) {
    item->Text.Narrow = "<null guid>";
    return;
  }
  const uefi::Guid g = uefi::ReadGuid(raw);
  FormatNarrowString(item->Sub, kSubTextChars, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                     g.Data1, uint32_t{g.Data2}, uint32_t{g.Data3}, uint32_t{g.Data4[0]},
                     uint32_t{g.Data4[1]}, uint32_t{g.Data4[2]}, uint32_t{g.Data4[3]},
                     uint32_t{g.Data4[4]}, uint32_t{g.Data4[5]}, uint32_t{g.Data4[6]},
                     uint32_t{g.Data4[7]});
  item->Text.Narrow = item->Sub;
}

// %t: a time as "MM/DD/YYYY  HH:MM".
void ConvertTime(va_list* ap, Item* item) {
  const void* raw = va_arg(*ap, const void*);
  if (raw == nullptr) {
    item->Text.Narrow = "<null time>";
    return;
  }
  uefi::Time t;
  __builtin_memcpy(&t, raw, sizeof t);
  FormatNarrowString(item->Sub, kSubTextChars, "%02d/%02d/%04d  %02d:%02d", int32_t{t.Month},
                     int32_t{t.Day}, int32_t{t.Year}, int32_t{t.Hour}, int32_t{t.Minute});
  item->Text.Narrow = item->Sub;
}

// %r: a status by its name, or its low 32 bits in hexadecimal.
void ConvertStatus(va_list* ap, Item* item) {
  uefi::Status s = va_arg(*ap, uint64_t);
  const char* known = StatusText(s);
  if (known != nullptr) {
    item->Text.Narrow = known;
    return;
  }
  FormatNarrowString(item->Sub, kSubTextChars, "%08X", static_cast<uint32_t>(s));
  item->Text.Narrow = item->Sub;
}

// Any other character, "%" included, stands for itself.
void ConvertLiteral(const Field& field, Item* item) {
  item->Single = field.Conversion;
  item->Text.Wide = &item->Single;
  item->Text.Length = 1;
}

void Convert(Field* field, va_list* ap, Item* item) {
  switch (field->Conversion) {
    case u'd': ConvertSigned(field, ap, item); break;
    case u'u': ConvertUnsigned(field, ap, item); break;
    case u'x':
    case u'X': ConvertHex(field, ap, item); break;
    case u'p': ConvertPointer(field, ap, item); break;
    case u'c': ConvertChar(ap, item); break;
    case u's':
    case u'S': ConvertWideString(ap, item); break;
    case u'a': ConvertNarrowString(ap, item); break;
    case u'g': ConvertGuid(ap, item); break;
    case u't': ConvertTime(ap, item); break;
    case u'r': ConvertStatus(ap, item); break;
    default: ConvertLiteral(*field, item); break;
  }
}

// The width padding around a field whose body (with its precision padding)
// is `inner` characters long.
void PadBefore(Output& out, const Field& field, uint64_t inner) {
  if (field.HaveWidth && !field.Left) out.Repeat(u' ', Gap(field.Width, inner));
}
void PadAfter(Output& out, const Field& field, uint64_t inner) {
  if (field.HaveWidth && field.Left) out.Repeat(u' ', Gap(field.Width, inner));
}

// Sign, leading zeros up to the precision (or, with "0" and a width, up to
// the width), digits with optional thousands separators.
void EmitNumber(Output& out, Field field, const Item& item) {
  Char16 prefix = 0;
  if (item.Negative) {
    prefix = u'-';
  } else if (field.Plus) {
    prefix = u'+';
  } else if (field.Space) {
    prefix = u' ';
  }
  char digits[32];  // 20 decimal digits, 6 separators
  uint64_t digit_count = 0;
  if (!(item.Value == 0 && field.Precision == 0)) {
    char reversed[24];
    uint64_t v = item.Value;
    do {
      reversed[digit_count++] = "0123456789ABCDEF"[v % item.Radix];
      v /= item.Radix;
    } while (v != 0);
    for (uint64_t k = 0; k < digit_count; ++k) digits[k] = reversed[digit_count - 1 - k];
  }
  const bool grouped = field.Comma && item.Radix == 10 && digit_count > 0;
  uint64_t count = digit_count + (grouped ? (digit_count - 1) / 3 : 0);
  if (prefix != 0) {
    ++count;
    ++field.Precision;
  }
  if (field.Zero && field.HaveWidth && !field.HaveDot && !field.Left) field.Precision = field.Width;
  const uint64_t inner = Larger(field.Precision, count);

  PadBefore(out, field, inner);
  if (prefix != 0) out.Put(prefix);
  out.Repeat(u'0', Gap(inner, count));
  for (uint64_t k = 0; k < digit_count; ++k) {
    if (grouped && k != 0 && (digit_count - k) % 3 == 0) out.Put(u',');
    out.Put(static_cast<Char16>(digits[k]));
  }
  PadAfter(out, field, inner);
}

// Text cut to the precision; a precision longer than the text pads it.
void EmitText(Output& out, const Field& field, ItemText text) {
  if (text.Length == 0) {
    const uint64_t limit = field.HaveDot ? field.Precision : kFieldLimit;
    text.Length = text.Wide != nullptr ? WideLength(text.Wide, limit)
                                       : NarrowLength(text.Narrow, limit);
  } else if (field.HaveDot && text.Length > field.Precision) {
    text.Length = field.Precision;
  }
  const uint64_t inner = Larger(field.HaveDot ? field.Precision : 0, text.Length);

  PadBefore(out, field, inner);
  out.Repeat(u' ', Gap(inner, text.Length));
  for (uint64_t k = 0; k < text.Length && !out.Full(); ++k) out.Put(text.At(k));
  PadAfter(out, field, inner);
}

}  // namespace

uint64_t FormatEngine(void* buffer, uint64_t capacity, FormatMode mode, const void* format,
                      va_list args) {
  if (capacity == 0 || buffer == nullptr || format == nullptr || capacity > MAX_STRING_CHARS) {
    return 0;
  }
  uint64_t format_length =
      mode == FormatMode::kWide
          ? BoundedStrLength(static_cast<const Char16*>(format), MAX_STRING_CHARS + 1)
          : BoundedAsciiStrLength(static_cast<const char*>(format));
  if (format_length > MAX_STRING_CHARS) return 0;

  va_list ap;
  va_copy(ap, args);
  Output out{buffer, mode, 0, capacity - 1};
  FormatReader fmt{format, mode};

  for (uint64_t i = 0; fmt.At(i) != 0 && !out.Full(); ++i) {
    const Char16 c = fmt.At(i);
    if (c == u'\n' || c == u'\r') {
      i += PutLineBreak(out, fmt, i);
      continue;
    }
    if (c != u'%') {
      out.Put(c);
      continue;
    }

    Field field;
    i = ParseField(fmt, i, &ap, &field);
    if (field.Conversion == 0) break;  // "%" at the end of the format
    if (field.Conversion == u'\n' || field.Conversion == u'\r') {
      i += PutLineBreak(out, fmt, i);
      continue;
    }
    Item item;
    Convert(&field, &ap, &item);
    if (item.IsNumber) {
      EmitNumber(out, field, item);
    } else {
      EmitText(out, field, item.Text);
    }
  }

  va_end(ap);
  out.Terminate();
  return out.Pos;
}

uint64_t FormatWideString(Char16* buffer, uint64_t buffer_size, const Char16* format, ...) {
  va_list args;
  va_start(args, format);
  uint64_t n = FormatEngine(buffer, buffer_size / sizeof(Char16), FormatMode::kWide, format, args);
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
