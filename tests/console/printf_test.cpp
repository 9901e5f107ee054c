// The firmware's printf (Platform/stm32f1/console.cpp), compiled for the PC
// under its symbol name tavrel_printf, against the C library's snprintf as the
// reference: every conversion, flag, width, precision and length it supports,
// in a table and in a few thousand random directives; and its defined
// behaviour outside that set. The characters are caught at the firmware's
// character sink, which this test supplies.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <variant>
#include <vector>

// Declared without a format attribute: the test hands it formats outside the
// supported set on purpose.
extern "C" int tavrel_printf(const char* format, ...);

namespace {

std::string g_sink;         // every character the formatter wrote
bool g_count_only = false;  // count characters instead of keeping them
std::uint64_t g_count = 0;

}  // namespace

extern "C" int tavrel_fputc(int ch, FILE*) {
  if (g_count_only) {
    g_count++;
  } else {
    g_sink.push_back(static_cast<char>(ch));
  }
  return ch;
}

namespace {

using Arg = std::variant<int, unsigned, long, unsigned long, const char*>;

struct Result {
  int returned;
  std::string text;
};

template <typename... A>
Result Firmware(const char* format, A... args) {
  g_sink.clear();
  const int returned = tavrel_printf(format, args...);
  return {returned, g_sink};
}

template <typename... A>
Result Reference(const char* format, A... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::vector<char> text(static_cast<std::size_t>(n > 0 ? n : 0) + 1U);
  std::snprintf(text.data(), text.size(), format, args...);
  return {n, std::string(text.data(), text.size() - 1U)};
}

// Formats with both and compares the text and the returned count.
void ExpectLikeSnprintf(const std::string& format, const std::vector<Arg>& args) {
  const auto compare = [&](auto... a) {
    const Result firmware = Firmware(format.c_str(), a...);
    const Result reference = Reference(format.c_str(), a...);
    EXPECT_EQ(firmware.text, reference.text) << "format \"" << format << "\"";
    EXPECT_EQ(firmware.returned, reference.returned) << "format \"" << format << "\"";
  };
  switch (args.size()) {
    case 0:
      compare();
      break;
    case 1:
      std::visit(compare, args[0]);
      break;
    case 2:
      std::visit(compare, args[0], args[1]);
      break;
    case 3:
      std::visit(compare, args[0], args[1], args[2]);
      break;
    default:
      FAIL() << "a case takes at most three arguments";
  }
}

// ---------------------------------------------------------------- table

struct Case {
  const char* format;
  std::vector<Arg> args;
};

TEST(Printf, MatchesTheCLibraryOnTheTable) {
  const std::vector<Case> cases = {
      // The firmware's own lines.
      {"system start.\r\n", {}},
      {"chip version = 0x%02X\r\ntest_reg = 0x%02X\r\nspi read/write test %s\r\n",
       {0x12U, 0x11U, "passed"}},
      {"RxDone,size=%d,rssi=%d,snr=%d,data=\r\n", {14, -58, 8}},
      {"RxDone,size=%d,rssi=%d,snr=%d,data=\r\n", {255, -137, -20}},
      {"[%02X] ", {0x6EU}},
      {"[%02X] ", {0x0U}},
      {"[%02X] ", {0xFFU}},
      {"%s", {"TxDone\r\n"}},
      // Each conversion at its limits.
      {"%d %i", {INT_MIN, INT_MAX}},
      {"%d", {0}},
      {"%u %u", {0U, UINT_MAX}},
      {"%x %X", {0xDEADBEEFU, 0xDEADBEEFU}},
      {"%ld %li", {LONG_MIN, LONG_MAX}},
      {"%lu %lx %lX", {0UL, ULONG_MAX, ULONG_MAX}},
      {"%c%c%c", {'a', '%', 0}},
      {"%s|%s", {"", "text with spaces"}},
      {"100%%", {}},
      {"%%d", {}},
      // Length modifiers: the argument converted as C does.
      {"%hd %hd %hi", {70000, -70000, 32768}},
      {"%hu %hx %hX", {70000U, 0x12345U, 0xFFFFFFFFU}},
      {"%hhd %hhd %hhi", {300, -129, 128}},
      {"%hhu %hhx %hhX", {300U, 0x1ABU, 0xFFFFFFFFU}},
      // Width, flags and their combinations.
      {"[%5d][%-5d][%05d]", {42, 42, 42}},
      {"[%5d][%-5d][%05d]", {-42, -42, -42}},
      {"[%-05d][%0-5d][%--5d]", {7, 7, 7}},
      {"[%00005d]", {7}},
      {"[%1d][%2d][%08X]", {-123, 123456, 0xABCU}},
      {"[%8x][%-8X][%08lx]", {0xBEEFU, 0xBEEFU, 0xBEEFUL}},
      {"[%5s][%-5s][%05s]", {"ab", "ab", "ab"}},
      {"[%2s]", {"longer than the field"}},
      {"[%5c][%-5c][%05c]", {'x', 'y', 'z'}},
      {"[%020ld]", {LONG_MIN}},
      // Widths from arguments; a negative one left-justifies.
      {"[%*d]", {6, 12}},
      {"[%*d]", {-6, 12}},
      {"[%-*d]", {-6, 12}},
      {"[%0*d]", {6, -12}},
      {"[%*s]", {4, "ab"}},
      // Precision of strings, from the format or an argument.
      {"[%.3s][%.0s][%.s]", {"abcdef", "abc", "abc"}},
      {"[%.10s]", {"abc"}},
      {"[%5.2s][%-5.2s]", {"abc", "abc"}},
      {"[%.*s]", {2, "abc"}},
      {"[%.*s]", {-1, "abc"}},
      {"[%*.*s]", {6, 2, "abc"}},
  };
  for (const Case& c : cases) {
    ExpectLikeSnprintf(c.format, c.args);
  }
}

TEST(Printf, PrecisionReadsNoFurtherThanItsCount) {
  const std::array<char, 3> unterminated = {'a', 'b', 'c'};
  EXPECT_EQ(tavrel_printf("[%.3s]", unterminated.data()), 5);
  EXPECT_EQ(g_sink, "[abc]");
}

// ---------------------------------------------------------------- random

struct RandomCase {
  std::string format;
  std::vector<Arg> args;
};

// One random directive of the supported set between random text, with
// its arguments; a string argument is kept in `storage`.
RandomCase MakeRandomCase(std::mt19937& rng, std::string& storage) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto literal = [&] {
    std::string s;
    for (int i = pick(4); i > 0; i--) {
      s += static_cast<char>(' ' + pick(95));
      if (s.back() == '%') s.back() = '=';
    }
    return s;
  };
  std::vector<Arg> args;
  std::string directive = "%";
  static const char kConversions[] = {'d', 'i', 'u', 'x', 'X', 'c', 's', '%'};
  const char conversion = kConversions[pick(sizeof(kConversions))];
  if (conversion != '%') {
    for (int i = pick(4); i > 0; i--) directive += pick(2) == 0 ? '-' : '0';
    switch (pick(3)) {
      case 0:
        break;
      case 1:
        directive += std::to_string(pick(30));
        break;
      default:
        directive += '*';
        args.emplace_back(pick(61) - 30);
        break;
    }
  }
  if (conversion == 's') {
    switch (pick(4)) {
      case 0:
        break;
      case 1:
        directive += '.';
        break;
      case 2:
        directive += "." + std::to_string(pick(12));
        break;
      default:
        directive += ".*";
        args.emplace_back(pick(17) - 5);
        break;
    }
  }
  const bool integer = conversion != 'c' && conversion != 's' && conversion != '%';
  static const char* const kLengths[] = {"", "h", "hh", "l"};
  const std::string length = integer ? kLengths[pick(4)] : "";
  directive += length;
  directive += conversion;

  const std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  const bool isSigned = conversion == 'd' || conversion == 'i';
  if (integer && length == "l") {
    args.emplace_back(isSigned ? Arg{static_cast<long>(bits)}
                               : Arg{static_cast<unsigned long>(bits)});
  } else if (integer) {
    // Small magnitudes as often as large ones.
    const std::uint32_t value = static_cast<std::uint32_t>(bits) >> pick(32);
    args.emplace_back(isSigned ? Arg{static_cast<int>(pick(2) == 0 ? value : 0U - value)}
                               : Arg{value});
  } else if (conversion == 'c') {
    args.emplace_back(pick(256));
  } else if (conversion == 's') {
    storage.clear();
    for (int i = pick(16); i > 0; i--) storage += static_cast<char>(1 + pick(255));
    args.emplace_back(storage.c_str());
  }
  return {literal() + directive + literal(), args};
}

TEST(Printf, MatchesTheCLibraryOnRandomDirectives) {
  std::mt19937 rng(12);  // fixed: the same cases on every run
  std::string storage;
  for (int i = 0; i < 4000; i++) {
    const RandomCase c = MakeRandomCase(rng, storage);
    ExpectLikeSnprintf(c.format, c.args);
    if (HasFailure()) {
      break;  // the first difference tells enough
    }
  }
}

// ---------------------------------------------------------------- outside the supported set

// Directives outside the set are written as they stand and consume no
// argument: the argument goes to the next conversion.
TEST(Printf, WritesUnsupportedDirectivesAsTheyStand) {
  struct Unsupported {
    const char* format;
    const char* expected;
  };
  const Unsupported cases[] = {
      {"%f|%d", "%f|7"},      // another conversion
      {"%p|%d", "%p|7"},      //
      {"%o|%d", "%o|7"},      //
      {"%n|%d", "%n|7"},      // writes nothing through a pointer either
      {"%+d|%d", "%+d|7"},    // flags outside the set
      {"% d|%d", "% d|7"},    //
      {"%#x|%d", "%#x|7"},    //
      {"%.3d|%d", "%.3d|7"},  // a precision on an integer ...
      {"%.2c|%d", "%.2c|7"},  // ... or a character
      {"%lld|%d", "%lld|7"},  // ll, and lengths on c, s and %
      {"%lc|%d", "%lc|7"},    //
      {"%hs|%d", "%hs|7"},    //
      {"%5%|%d", "%5%|7"},    // '%' with anything between
      {"%-%|%d", "%-%|7"},    //
      {"%*q|%d", "%*q|7"},    // a star is not taken either
      {"%5-d|%d", "%5-d|7"},  // a flag after the width
      {"%d|%", "7|%"},        // a '%' at the end
      {"%d|%-05", "7|%-05"},  // the format ends inside a directive
      {"%d|%.", "7|%."},      //
      {"%d|%l", "7|%l"},      //
  };
  for (const Unsupported& c : cases) {
    EXPECT_EQ(Firmware(c.format, 7).text, c.expected) << "format \"" << c.format << "\"";
    EXPECT_EQ(Firmware(c.format, 7).returned, static_cast<int>(std::string(c.expected).size()));
  }
}

TEST(Printf, PrintsANullStringAsNull) {
  EXPECT_EQ(Firmware("[%s]", static_cast<const char*>(nullptr)).text, "[(null)]");
  EXPECT_EQ(Firmware("[%8s]", static_cast<const char*>(nullptr)).text, "[  (null)]");
  EXPECT_EQ(Firmware("[%.3s]", static_cast<const char*>(nullptr)).text, "[(nu]");
}

// Digits beyond INT_MAX saturate: 4294967298 would wrap to 2 in 32 bits.
TEST(Printf, SaturatesWidthsAndPrecisionsAtIntMax) {
  EXPECT_EQ(Firmware("[%.4294967298s]", "abc").text, "[abc]");
  EXPECT_EQ(Firmware("[%.99999999999999999999s]", "abc").text, "[abc]");
}

// A call that writes more than INT_MAX characters writes them all and
// returns -1, as the C library does.
TEST(Printf, ReturnsMinusOneBeyondIntMaxCharacters) {
  g_count_only = true;
  g_count = 0;
  const int returned = tavrel_printf("%*d!", INT_MAX, 1);
  g_count_only = false;
  EXPECT_EQ(returned, -1);
  EXPECT_EQ(g_count, static_cast<std::uint64_t>(INT_MAX) + 1U);
}

}  // namespace
