// The firmware's formatted console output: printf, a small formatter that
// hands every character, in order, to the firmware's character sink fputc.
// It takes the place of the C library's stdio, which the image does not link:
// no stream records, no buffers, no heap.
//
// A conversion directive is
//
//   %[flags][width][.precision][length]conversion
//
//   conversion  d i    signed decimal
//               u      unsigned decimal
//               x X    unsigned hexadecimal, lower / upper case digits
//               c      one character
//               s      a string; a null pointer prints as "(null)"
//               %      a percent sign; only as "%%", with nothing in between
//   flags       -      left-justify in the field (pad on the right)
//               0      pad numbers with zeros after the sign (d i u x X only;
//                      ignored with '-'); strings and characters pad with spaces
//   width       decimal digits, or '*' for an int argument (a negative one
//               means '-' and its magnitude)
//   precision   for s only: at most this many characters are read and
//               written; decimal digits (none means 0), or '*' for an int
//               argument (a negative one means no precision)
//   length      h, hh (d i u x X: the argument converted to short / char, as
//               C does), l (d i u x X: long)
//
// Anything else is not converted, and that is defined too: a directive
// that leaves this set (another conversion such as %f or %p, the flags '+',
// ' ' or '#', a precision on anything but s, a length on c, s or %, ll, ...)
// is written out as it stands, from its '%' up to and including the first
// character that does not fit, and consumes no argument; a '%' at the very
// end of the format is written as it is. Widths and precisions larger than
// INT_MAX count as INT_MAX. printf returns the number of characters written,
// or -1 once more than INT_MAX have been written in one call.
//
// Either context: the formatter keeps no state of its own, so a printf from
// an interrupt handler may run inside a printf of the main loop; what the
// sink does with their characters is the sink's business.
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

// ---------------------------------------------------------------- local definitions

namespace {

// The console is the firmware's only stream: the character sink ignores its
// stream argument, and the image has no stream records to point at.
FILE* const CONSOLE = nullptr;

constexpr uint32_t COUNT_MAX = static_cast<uint32_t>(INT_MAX);
constexpr uint32_t DECIMAL = 10U;
constexpr uint32_t HEXADECIMAL = 16U;
// Digits of the widest argument, unsigned long, in base 10: at most 2.41 per byte.
constexpr uint32_t DIGITS_MAX = sizeof(unsigned long) * 5U / 2U;
constexpr char NULL_STRING[] = "(null)";

// Flags of a conversion directive.
constexpr uint32_t LEFT = 1U << 0;                // '-'
constexpr uint32_t ZERO = 1U << 1;                // '0'
constexpr uint32_t WIDTH_ARGUMENT = 1U << 2;      // the width is '*'
constexpr uint32_t PRECISION = 1U << 3;           // a precision is given ...
constexpr uint32_t PRECISION_ARGUMENT = 1U << 4;  // ... as '*'

enum Length : uint8_t { LENGTH_INT, LENGTH_SHORT, LENGTH_CHAR, LENGTH_LONG };

// One conversion directive as read from the format.
struct Directive {
  uint32_t flags;
  uint32_t width;
  uint32_t precision;
  Length length;
  char conversion;
};

// Characters written so far by one printf call; stops counting just past
// COUNT_MAX, so it never wraps.
struct Output {
  uint32_t count;
};

// ---------------------------------------------------------------- local functions

void Put(Output& out, char c) {
  (void)fputc(static_cast<unsigned char>(c), CONSOLE);
  if (out.count <= COUNT_MAX) {
    out.count++;
  }
}

void PutRepeated(Output& out, char c, uint32_t n) {
  for (; n > 0U; n--) {
    Put(out, c);
  }
}

void PutRun(Output& out, const char* from, const char* to) {
  for (; from < to; from++) {
    Put(out, *from);
  }
}

// Reads decimal digits at `p`, saturating at COUNT_MAX.
uint32_t ReadNumber(const char*& p) {
  uint32_t value = 0U;
  for (; *p >= '0' && *p <= '9'; p++) {
    const uint32_t digit = static_cast<uint32_t>(*p - '0');
    value = value > (COUNT_MAX - digit) / DECIMAL ? COUNT_MAX : value * DECIMAL + digit;
  }
  return value;
}

bool IsInteger(char conversion) {
  return conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'x' ||
         conversion == 'X';
}

// Reads one directive, from just after its '%' at `start`, and leaves
// `p` just past the last character that belongs to it: the conversion, or
// the first character that does not fit. Returns whether the formatter
// converts it. Takes no argument.
bool ParseDirective(const char* start, const char*& p, Directive& directive) {
  uint32_t flags = 0U;
  for (;; p++) {
    if (*p == '-') {
      flags |= LEFT;
    } else if (*p == '0') {
      flags |= ZERO;
    } else {
      break;
    }
  }
  uint32_t width = 0U;
  if (*p == '*') {
    flags |= WIDTH_ARGUMENT;
    p++;
  } else {
    width = ReadNumber(p);
  }
  uint32_t precision = 0U;
  if (*p == '.') {
    flags |= PRECISION;
    p++;
    if (*p == '*') {
      flags |= PRECISION_ARGUMENT;
      p++;
    } else {
      precision = ReadNumber(p);
    }
  }
  Length length = LENGTH_INT;
  if (*p == 'l') {
    length = LENGTH_LONG;
    p++;
  } else if (*p == 'h') {
    p++;
    length = LENGTH_SHORT;
    if (*p == 'h') {
      length = LENGTH_CHAR;
      p++;
    }
  }
  const char conversion = *p;
  if (conversion != '\0') {
    p++;
  }
  directive = Directive{flags, width, precision, length, conversion};
  if (conversion == 's') {
    return length == LENGTH_INT;
  }
  if (conversion == '%') {
    return p == start + 2;  // "%%" is its one form
  }
  if ((flags & PRECISION) != 0U) {
    return false;
  }
  return IsInteger(conversion) || (conversion == 'c' && length == LENGTH_INT);
}

// The width and precision arguments of a '*' directive, in that order.
Directive TakeStars(Directive directive, va_list& args) {
  if ((directive.flags & WIDTH_ARGUMENT) != 0U) {
    const int width = va_arg(args, int);
    if (width < 0) {
      directive.flags |= LEFT;
      directive.width = 0U - static_cast<uint32_t>(width);
      if (directive.width > COUNT_MAX) {
        directive.width = COUNT_MAX;
      }
    } else {
      directive.width = static_cast<uint32_t>(width);
    }
  }
  if ((directive.flags & PRECISION_ARGUMENT) != 0U) {
    const int precision = va_arg(args, int);
    if (precision < 0) {
      directive.flags &= ~PRECISION;
    } else {
      directive.precision = static_cast<uint32_t>(precision);
    }
  }
  return directive;
}

// Writes `sign` (none when 0) and `length` characters of `text` in the
// field: spaces before them, or after them with '-'; with `zeros` (a number
// with '0' and no '-') zeros between the sign and the text.
void PutField(Output& out, Directive directive, bool zeros, char sign, const char* text,
              uint32_t length) {
  const uint32_t used = length + (sign != '\0' ? 1U : 0U);
  const uint32_t padding = directive.width > used ? directive.width - used : 0U;
  const bool left = (directive.flags & LEFT) != 0U;
  if (!left && !zeros) {
    PutRepeated(out, ' ', padding);
  }
  if (sign != '\0') {
    Put(out, sign);
  }
  if (zeros) {
    PutRepeated(out, '0', padding);
  }
  PutRun(out, text, text + length);
  if (left) {
    PutRepeated(out, ' ', padding);
  }
}

void PutString(Output& out, Directive directive, const char* text) {
  if (text == nullptr) {
    text = NULL_STRING;
  }
  uint32_t length = 0U;
  // Never reads past the precision: the text need not be terminated there.
  while (((directive.flags & PRECISION) == 0U || length < directive.precision) &&
         text[length] != '\0') {
    length++;
  }
  PutField(out, directive, false, '\0', text, length);
}

// The argument of an integer conversion, converted to its length as C does:
// the magnitude, and whether it is negative.
unsigned long TakeInteger(Directive directive, va_list& args, bool& negative) {
  negative = false;
  if (directive.conversion == 'd' || directive.conversion == 'i') {
    long value = directive.length == LENGTH_LONG ? va_arg(args, long) : va_arg(args, int);
    if (directive.length == LENGTH_SHORT) {
      value = static_cast<short>(value);
    } else if (directive.length == LENGTH_CHAR) {
      value = static_cast<int8_t>(value);
    }
    negative = value < 0;
    return negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  }
  unsigned long value =
      directive.length == LENGTH_LONG ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
  if (directive.length == LENGTH_SHORT) {
    value = static_cast<unsigned short>(value);
  } else if (directive.length == LENGTH_CHAR) {
    value = static_cast<unsigned char>(value);
  }
  return value;
}

void PutInteger(Output& out, Directive directive, va_list& args) {
  bool negative = false;
  unsigned long magnitude = TakeInteger(directive, args, negative);
  const unsigned long base =
      (directive.conversion == 'x' || directive.conversion == 'X') ? HEXADECIMAL : DECIMAL;
  const char letters = directive.conversion == 'X' ? 'A' : 'a';
  char digits[DIGITS_MAX];  // built from the end
  char* const end = digits + sizeof(digits);
  char* first = end;
  do {
    const char digit = static_cast<char>(magnitude % base);
    *--first = digit < static_cast<char>(DECIMAL) ? static_cast<char>('0' + digit)
                                                  : static_cast<char>(letters + digit - DECIMAL);
    magnitude /= base;
  } while (magnitude != 0U);
  PutField(out, directive, (directive.flags & (ZERO | LEFT)) == ZERO, negative ? '-' : '\0', first,
           static_cast<uint32_t>(end - first));
}

}  // namespace

// ---------------------------------------------------------------- exported functions

// Either context (see the top of this file).
extern "C" int printf(const char* format, ...) {
  Output out{};
  va_list args;
  va_start(args, format);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      Put(out, *p);
      p++;
      continue;
    }
    const char* const start = p;
    p++;
    Directive directive;
    if (!ParseDirective(start, p, directive)) {
      PutRun(out, start, p);
      continue;
    }
    directive = TakeStars(directive, args);
    switch (directive.conversion) {
      case '%':
        Put(out, '%');
        break;
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        PutField(out, directive, false, '\0', &c, 1U);
        break;
      }
      case 's':
        PutString(out, directive, va_arg(args, const char*));
        break;
      default:
        PutInteger(out, directive, args);
        break;
    }
  }
  va_end(args);
  return out.count > COUNT_MAX ? -1 : static_cast<int>(out.count);
}
