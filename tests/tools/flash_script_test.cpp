// ./tavrel flash (tools/flash.sh) without a probe on the machine: with
// st-flash and with OpenOCD it says that no ST-LINK probe is attached and
// exits 3, before anything is written; a bad option or a missing image is
// refused. With stand-in st-info, st-flash and openocd programs on PATH that
// record what they were asked to write, each image format reaches the flash
// at its address, and a file of no known format is refused. The tools must be installed (./tavrel test installs them); where
// an ST device is on USB the no-probe cases are skipped, since the script
// would then write to a real board.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : test) c = c == '/' ? '_' : c;
  return ::testing::TempDir() + "tavrel_flash_" + test + "_" + name;
}

Outcome flash(const std::string& args, const std::string& environment = "") {
  const std::string out = temp_path("stdout"), err = temp_path("stderr");
  // Bounded: a script that hangs (a tool waiting for a probe) fails the test.
  const std::string command = environment + " timeout -k 5 300 " + std::string(TAVREL_SOURCE_DIR) +
                              "/tools/flash.sh " + args + " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(command.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

bool have(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Any USB device of STMicroelectronics (vendor 0483), the ST-LINK probes among them.
bool st_device_on_usb() {
  std::error_code ec;
  for (const auto& dev : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    if (read_file((dev.path() / "idVendor").string()).rfind("0483", 0) == 0) return true;
  }
  return false;
}

struct Tool {
  const char* name;
  const char* option;
  const char* command;  // what the script runs
  const char* finder;   // how the script looked for the probe
};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

class FlashWithoutProbe : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    if (!have(GetParam().command)) {
      GTEST_SKIP() << GetParam().command << " is not installed (./tavrel test installs it)";
    }
    if (st_device_on_usb()) GTEST_SKIP() << "an ST device is on USB: the script would write to it";
    image_ = temp_path("image.bin");
    std::ofstream(image_) << "not written anywhere";
  }
  void TearDown() override { std::remove(image_.c_str()); }
  std::string image_;
};

TEST_P(FlashWithoutProbe, SaysSoAndExits3) {
  const Outcome o = flash(std::string(GetParam().option) + " " + image_);
  EXPECT_EQ(o.status, 3) << o.out << o.err;
  EXPECT_NE(
      o.err.find("no ST-LINK probe attached (" + std::string(GetParam().finder) + " found none)"),
      std::string::npos)
      << o.err;
}

TEST_P(FlashWithoutProbe, MissingImageIsRefused) {
  const Outcome o = flash(std::string(GetParam().option) + " " + image_ + ".missing");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("no image " + image_ + ".missing"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, FlashWithoutProbe,
                         ::testing::Values(Tool{"StFlash", "", "st-flash", "st-info --probe"},
                                           Tool{"OpenOcd", "--openocd", "openocd", "OpenOCD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Flash, UnknownOptionIsAUsageError) {
  const Outcome o = flash("--jtag");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("unknown option '--jtag'"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("usage: ./tavrel flash [--openocd] [image]"), std::string::npos) << o.err;
}

TEST(Flash, HelpPrintsTheUsageAndSucceeds) {
  const Outcome o = flash("--help");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("usage: tools/flash.sh [--openocd] [image]"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------- formats

// A directory of stand-in programs: st-info finds one probe; st-flash and
// openocd write their arguments, one a line, to `args` and copy the file
// they were given to `written`.
class StandInTools {
 public:
  StandInTools() : dir_(temp_path("tools")) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/bin");
    write_tool("st-info", "echo 'Found 1 stlink programmers'\n");
    const std::string record =
        "printf '%s\\n' \"$@\" >\"" + dir_ + "/args\"\n"
        "for a in \"$@\"; do\n"
        "  f=${a#program \\{}; f=${f%%\\}*}\n"
        "  [ -f \"$f\" ] && cp \"$f\" \"" + dir_ + "/written\"\n"
        "done\n"
        "exit 0\n";
    write_tool("st-flash", record);
    write_tool("openocd", record);
  }
  ~StandInTools() { std::filesystem::remove_all(dir_); }
  std::string environment() const { return "PATH=" + dir_ + "/bin:$PATH"; }
  std::string args() const { return read_file(dir_ + "/args"); }
  std::string written() const { return read_file(dir_ + "/written"); }
  bool called() const { return std::filesystem::exists(dir_ + "/args"); }
  const std::string& dir() const { return dir_; }

 private:
  void write_tool(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string dir_;
};

// A small image: an initial stack pointer, a reset vector, some code bytes.
const std::string kImageBytes("\x00\x50\x00\x20\x09\x00\x00\x08\x70\x47\xfe\xe7\x00\x00\x01\x02", 16);

enum class Format : std::uint8_t { RawBin, Elf, IntelHex, Text, HostElf, EmptyBin, Directory };

struct FormatCase {
  const char* name;
  const char* option;  // "" st-flash, or --openocd
  Format format;
  const char* args;    // what the tool must have been asked (the file as FILE); "" refused
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

int sh(const std::string& command) { return std::system(command.c_str()); }

// Makes the image of `format` in `dir`; returns its path.
std::string make_image(Format format, const std::string& dir) {
  const std::string bin = dir + "/fw.bin";
  std::ofstream(bin, std::ios::binary) << kImageBytes;
  switch (format) {
    case Format::RawBin:
      return bin;
    case Format::Elf:
      EXPECT_EQ(sh("arm-none-eabi-objcopy -I binary -O elf32-littlearm -B arm "
                   "--change-addresses 0x08000000 --set-section-flags .data=alloc,load,contents " +
                   bin + " " + dir + "/fw.elf"),
                0);
      return dir + "/fw.elf";
    case Format::IntelHex:
      EXPECT_EQ(sh("arm-none-eabi-objcopy -I binary -O ihex --change-addresses 0x08000000 " + bin +
                   " " + dir + "/fw.hex"),
                0);
      return dir + "/fw.hex";
    case Format::Text:
      std::ofstream(dir + "/fw.bin.txt") << "firmware notes\n";
      return dir + "/fw.bin.txt";
    case Format::HostElf:
      std::filesystem::copy_file("/bin/true", dir + "/host.bin");
      return dir + "/host.bin";
    case Format::EmptyBin:
      std::ofstream(dir + "/empty.bin");
      return dir + "/empty.bin";
    case Format::Directory:
      std::filesystem::create_directories(dir + "/image.bin");
      return dir + "/image.bin";
  }
  return "";
}

// The bytes an Intel HEX file puts at 0x08000000 onwards, as a raw binary.
std::string hex_to_bytes(const std::string& hex, const std::string& dir) {
  std::ofstream(dir + "/back.hex", std::ios::binary) << hex;
  EXPECT_EQ(sh("arm-none-eabi-objcopy -I ihex -O binary " + dir + "/back.hex " + dir + "/back.bin"),
            0);
  return read_file(dir + "/back.bin");
}

class FlashFormats : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override {
    if (!have("arm-none-eabi-objcopy")) GTEST_SKIP() << "arm-none-eabi-objcopy is not installed";
  }
};

TEST_P(FlashFormats, EachFormatLandsAtItsAddressAndOthersAreRefused) {
  const FormatCase& c = GetParam();
  const StandInTools tools;
  const std::string image = make_image(c.format, tools.dir());
  const Outcome o = flash(std::string(c.option) + " " + image, tools.environment());
  if (std::string(c.args).empty()) {
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_NE(o.err.find(image), std::string::npos) << o.err;
    EXPECT_FALSE(tools.called()) << tools.args();
    return;
  }
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  std::string expected = c.args;
  const bool converted = c.format == Format::Elf && std::string(c.option).empty();
  if (!converted) expected.replace(expected.find("FILE"), 4, image);
  std::string args = tools.args();
  if (converted) {
    // st-flash takes a HEX file made from the ELF: its name is the script's.
    const std::size_t last = args.rfind('\n', args.size() - 2);
    args = args.substr(0, last + 1) + "FILE\n";
  }
  EXPECT_EQ(args, expected);
  switch (c.format) {
    case Format::RawBin:
      EXPECT_EQ(tools.written(), kImageBytes);
      break;
    case Format::IntelHex:
      EXPECT_EQ(tools.written(), read_file(image));
      break;
    case Format::Elf:
      if (converted) {
        EXPECT_NE(tools.written().find(":020000040800F2"), std::string::npos) << tools.written();
        EXPECT_EQ(hex_to_bytes(tools.written(), tools.dir()), kImageBytes);
      } else {
        EXPECT_EQ(tools.written(), read_file(image));
      }
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, FlashFormats,
    ::testing::Values(
        FormatCase{"StFlashRawBinary", "", Format::RawBin, "--reset\nwrite\nFILE\n0x08000000\n"},
        FormatCase{"StFlashIntelHex", "", Format::IntelHex, "--reset\n--format\nihex\nwrite\nFILE\n"},
        FormatCase{"StFlashElfAsHex", "", Format::Elf, "--reset\n--format\nihex\nwrite\nFILE\n"},
        FormatCase{"OpenOcdRawBinary", "--openocd", Format::RawBin,
                   "-f\ninterface/stlink.cfg\n-f\ntarget/stm32f1x.cfg\n-c\n"
                   "program {FILE} 0x08000000 verify reset exit\n"},
        FormatCase{"OpenOcdElf", "--openocd", Format::Elf,
                   "-f\ninterface/stlink.cfg\n-f\ntarget/stm32f1x.cfg\n-c\n"
                   "program {FILE} verify reset exit\n"},
        FormatCase{"StFlashText", "", Format::Text, ""},
        FormatCase{"StFlashHostElf", "", Format::HostElf, ""},
        FormatCase{"OpenOcdHostElf", "--openocd", Format::HostElf, ""},
        FormatCase{"StFlashEmptyBinary", "", Format::EmptyBin, ""},
        FormatCase{"StFlashDirectory", "", Format::Directory, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
