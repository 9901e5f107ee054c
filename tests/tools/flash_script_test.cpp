// ./tavrel flash (tools/flash.sh) without a probe on the machine: with
// st-flash and with OpenOCD it says that no ST-LINK probe is attached and
// exits 3, before anything is written; a bad option or a missing image is
// refused. The tools must be installed (./tavrel test installs them); where
// an ST device is on USB the no-probe cases are skipped, since the script
// would then write to a real board.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

Outcome flash(const std::string& args) {
  const std::string out = temp_path("stdout"), err = temp_path("stderr");
  const std::string command = std::string(TAVREL_SOURCE_DIR) + "/tools/flash.sh " + args + " >" +
                              out + " 2>" + err + " </dev/null";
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
    image_ = temp_path("image");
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
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no image " + image_ + ".missing"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, FlashWithoutProbe,
                         ::testing::Values(Tool{"StFlash", "", "st-flash", "st-info --probe"},
                                           Tool{"OpenOcd", "--openocd", "openocd", "OpenOCD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Flash, UnknownOptionIsAUsageError) {
  const Outcome o = flash("--jtag");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("usage: ./tavrel flash [--openocd] [image]"), std::string::npos) << o.err;
}

}  // namespace
