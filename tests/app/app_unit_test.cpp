// The test application over stand-ins for the driver, the timers, the DIO
// masking and the console: which radio operation each step and each callback
// makes, and that the operation and the console line run with the DIO
// interrupt lines masked.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Board/sx1276-board.h"
#include "Board/timer.h"
#include "Radio/radio.h"
#include "Test/test.h"

namespace {

// ---------------------------------------------------------------- recording stand-ins

int g_mask_depth = 0;    // nesting of masked sections
std::string g_log;       // radio operations and timer starts, one per line
std::string g_console;   // every character printed
std::string g_unmasked;  // characters printed outside a masked section
std::vector<std::uint8_t> g_sent;
RadioEvents_t* g_events = nullptr;
// Read returns this for each address but 0x42, and Write only logs without storing. The read-back
// in LoRa_Init therefore matches because 0x11 is the same 17 it writes, and a different value here
// would make the two differ.
std::uint8_t g_test_reg = 0x11;

// The depth is sampled at the moment of the call, so the suffix tells whether that one operation
// ran inside a masked section. The tests compare the whole log, so a change in masking shows up
// just as a missing or reordered operation does.
void note(const std::string& what) {
  g_log += what;
  if (g_mask_depth == 0) g_log += " (unmasked)";
  g_log += "\n";
}

void Init(RadioEvents_t* events) {
  g_events = events;
  note("Init");
}
std::uint8_t Read(std::uint32_t addr) {
  note("Read " + std::to_string(addr));
  return addr == 0x42 ? 0x5A : g_test_reg;
}
void Write(std::uint32_t addr, std::uint8_t data) {
  note("Write " + std::to_string(addr) + " " + std::to_string(data));
}
void SetChannel(std::uint32_t freq) { note("SetChannel " + std::to_string(freq)); }
void SetTxConfig(RadioModems_t modem, std::int8_t power, std::uint32_t fdev,
                 std::uint32_t bandwidth, std::uint32_t datarate, std::uint8_t coderate,
                 std::uint16_t preambleLen, bool fixLen, bool crcOn, bool freqHopOn,
                 std::uint8_t hopPeriod, bool iqInverted, std::uint32_t timeout) {
  char buf[160];
  // The numbers follow the parameter order, so "1 20 0 0 9 1 8 0 1 0 0 0 3000" reads as modem 1,
  // power 20, fdev 0, bandwidth 0, datarate 9, coderate 1, preamble 8, variable length, CRC on, no
  // hopping, hop period 0, IQ not inverted, timeout 3000.
  std::snprintf(buf, sizeof buf, "SetTxConfig %d %d %u %u %u %u %u %d %d %d %u %d %u", modem, power,
                fdev, bandwidth, datarate, coderate, preambleLen, fixLen, crcOn, freqHopOn,
                hopPeriod, iqInverted, timeout);
  note(buf);
}
void SetRxConfig(RadioModems_t modem, std::uint32_t bandwidth, std::uint32_t datarate,
                 std::uint8_t coderate, std::uint32_t bandwidthAfc, std::uint16_t preambleLen,
                 std::uint16_t symbTimeout, bool fixLen, std::uint8_t payloadLen, bool crcOn,
                 bool freqHopOn, std::uint8_t hopPeriod, bool iqInverted, bool rxContinuous) {
  char buf[160];
  // Same scheme: in "1 0 9 1 0 8 5 0 0 1 0 0 0 1" the 8 and 5 are the preamble length and symbol
  // timeout, the 1 after the two zeros is crcOn, and the last 1 is rxContinuous.
  std::snprintf(buf, sizeof buf, "SetRxConfig %d %u %u %u %u %u %u %d %u %d %d %u %d %d", modem,
                bandwidth, datarate, coderate, bandwidthAfc, preambleLen, symbTimeout, fixLen,
                payloadLen, crcOn, freqHopOn, hopPeriod, iqInverted, rxContinuous);
  note(buf);
}
void SetMaxPayloadLength(RadioModems_t modem, std::uint8_t max) {
  note("SetMaxPayloadLength " + std::to_string(modem) + " " + std::to_string(max));
}
void Rx(std::uint32_t timeout) { note("Rx " + std::to_string(timeout)); }
void Send(std::uint8_t* buffer, std::uint8_t size) {
  g_sent.assign(buffer, buffer + size);
  note("Send " + std::string(buffer, buffer + size));
}
void Sleep() { note("Sleep"); }
void SetTxContinuousWave(std::uint32_t freq, std::int8_t power, std::uint16_t time) {
  note("SetTxContinuousWave " + std::to_string(freq) + " " + std::to_string(power) + " " +
       std::to_string(time));
}

// Only the slots the application uses; the others stay null.
Radio_s make_radio() {
  Radio_s r{};
  r.Init = Init;
  r.SetChannel = SetChannel;
  r.SetRxConfig = SetRxConfig;
  r.SetTxConfig = SetTxConfig;
  r.Send = Send;
  r.Sleep = Sleep;
  r.Rx = Rx;
  r.SetTxContinuousWave = SetTxContinuousWave;
  r.Write = Write;
  r.Read = Read;
  r.SetMaxPayloadLength = SetMaxPayloadLength;
  return r;
}

}  // namespace

// From here to tavrel_fputc the definitions sit outside the unnamed namespace, because the
// application's own references must link to them.
const struct Radio_s Radio = make_radio();

// The callback is stored but nothing here fires it: TimerStart only logs. The tests drive the
// steps by calling LoRa_Test_Handle themselves.
void TimerInit(TimerEvent_t* obj, void (*callback)(void*)) {
  obj->Callback = callback;
  note("TimerInit");
}
void TimerSetValue(TimerEvent_t* obj, std::uint32_t value) {
  obj->ReloadValue = value;
  note("TimerSetValue " + std::to_string(value));
}
void TimerStart(TimerEvent_t*) { note("TimerStart"); }
void TimerService() {}
void DelayMs(std::uint32_t ms) { note("DelayMs " + std::to_string(ms)); }

// Returns the depth before the increment, so the outermost section gets 0 and one nested in it
// gets 1.
uint8_t SX1276DioIrqMask(void) { return static_cast<uint8_t>(g_mask_depth++); }
void SX1276DioIrqRestore(uint8_t saved) {
  // Sections must close innermost first. With two open the depth is 2, so the value handed back
  // must be 1; handing back the outer 0 first fails here.
  EXPECT_EQ(saved, g_mask_depth - 1) << "sections restored out of order";
  g_mask_depth = saved;
}

extern "C" int tavrel_fputc(int ch, FILE*) {
  g_console += static_cast<char>(ch);
  // The depth is checked for each character, so a line that is masked only in part leaves its
  // exposed characters in g_unmasked.
  if (g_mask_depth == 0) g_unmasked += static_cast<char>(ch);
  return ch;
}

namespace {

class AppUnit : public ::testing::Test {
 protected:
  // A passed SPI check: the set-up as LoRa_Init leaves it, logs cleared.
  void init() {
    LoRa_Init();
    ASSERT_NE(g_events, nullptr);
    clear();
  }
  // Empties the logs only. The mask depth and the registered events carry over, so a section left
  // open still shows in later checks.
  static void clear() {
    g_log.clear();
    g_console.clear();
    g_unmasked.clear();
  }
};

TEST_F(AppUnit, InitChecksTheSpiLinkConfiguresLoRaAndStartsReception) {
  LoRa_Init();
  // One comparison of the whole log fixes the order too: the register check comes before any
  // configuration, and reception starts last. Addresses are decimal here, so 66 is 0x42. Only "Rx
  // 0" lacks the suffix, being the one masked operation.
  EXPECT_EQ(g_log,
            "Init (unmasked)\n"
            "Read 66 (unmasked)\n"
            "Write 34 17 (unmasked)\n"
            "Read 34 (unmasked)\n"
            "SetChannel 470000000 (unmasked)\n"
            "SetTxConfig 1 20 0 0 9 1 8 0 1 0 0 0 3000 (unmasked)\n"
            "SetRxConfig 1 0 9 1 0 8 5 0 0 1 0 0 0 1 (unmasked)\n"
            "SetMaxPayloadLength 1 255 (unmasked)\n"
            "Rx 0\n");
  EXPECT_EQ(g_console,
            "chip version = 0x5A\r\ntest_reg = 0x11\r\nspi read/write test passed\r\n"
            "lora init finish.\r\n");
  // "lora init finish." is absent because it is printed inside a masked section.
  EXPECT_EQ(g_unmasked, "chip version = 0x5A\r\ntest_reg = 0x11\r\nspi read/write test passed\r\n");
  EXPECT_EQ(g_mask_depth, 0);
  // Five callbacks registered, the others left out.
  ASSERT_NE(g_events, nullptr);
  EXPECT_EQ(g_events->TxDone, OnTxDone);
  EXPECT_EQ(g_events->TxTimeout, OnTxTimeout);
  EXPECT_EQ(g_events->RxDone, OnRxDone);
  EXPECT_EQ(g_events->RxTimeout, OnRxTimeout);
  EXPECT_EQ(g_events->RxError, OnRxError);
  EXPECT_EQ(g_events->FhssChangeChannel, nullptr);
  EXPECT_EQ(g_events->CadDone, nullptr);
  EXPECT_EQ(g_events->GnssDone, nullptr);
  EXPECT_EQ(g_events->WifiDone, nullptr);
}

TEST_F(AppUnit, EachStepRunsItsOperationAndLineMaskedThenReArms) {
  init();
  struct Step {
    const char* operation;  // "" for none
    const char* line;
  };
  const Step steps[] = {
      {"Send hello", "lora send :hello\r\n"},
      {"Send world", "lora send :world\r\n"},
      {"", "lora waiting to receive\r\n"},
      {"", "lora waiting to receive\r\n"},
      {"", "lora waiting to receive\r\n"},
      {"", "lora waiting to receive\r\n"},
      {"", "lora waiting to receive\r\n"},
      {"Sleep", "lora sleep\r\n"},
      {"Rx 0", "lora wake up\r\n"},
      {"SetTxContinuousWave 470000000 20 65535", "lora tx continuous wave\r\n"},
  };
  // Each call of the handler moves on by one step, so the table must keep the order of the calls.
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    clear();
    LoRa_Test_Handle(nullptr);
    const std::string operation = steps[k].operation;
    // Steps 0 to 8 start the timer again, after the masked section has closed. The last one, the
    // continuous wave, does not, which ends the sequence.
    const std::string rearm = k < 9 ? "TimerStart (unmasked)\n" : "";
    EXPECT_EQ(g_log, (operation.empty() ? "" : operation + "\n") + rearm) << "step " << k;
    EXPECT_EQ(g_console, steps[k].line) << "step " << k;
    EXPECT_EQ(g_unmasked, "") << "step " << k;
    EXPECT_EQ(g_mask_depth, 0) << "step " << k;
  }
  // No step after the second sends, so its text is still in the buffer when the loop ends.
  EXPECT_EQ(std::string(LoRa_TX_buffer, LoRa_TX_buffer + 5), "world");
  EXPECT_EQ(LoRa_TX_buffer[5], 0);
}

TEST_F(AppUnit, EventCallbacksRequestReceptionThenPrintTheirLine) {
  init();
  const struct {
    void (*callback)(void);
    const char* line;
  } cases[] = {{OnTxDone, "TxDone\r\n"},
               {OnTxTimeout, "TxTimeout\r\n"},
               {OnRxTimeout, "RxTimeout\r\n"},
               {OnRxError, "RxError\r\n"}};
  for (const auto& c : cases) {
    clear();
    c.callback();
    EXPECT_EQ(g_log, "Rx 0\n") << c.line;
    EXPECT_EQ(g_console, c.line);
    EXPECT_EQ(g_unmasked, "") << c.line;
    EXPECT_EQ(g_mask_depth, 0);
  }
}

// Beyond the largest LoRa payload the copy stops at its buffer and the dump
// at the driver's 256-byte packet buffer.
TEST_F(AppUnit, OversizedReportIsClampedToTheBuffers) {
  init();
  std::vector<std::uint8_t> payload(300);
  // The cast wraps at 256, so bytes 0 to 255 hold their own index and byte 256 is 0 again.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  OnRxDone(payload.data(), 300, -120, -20);
  std::string expected = "RxDone,size=300,rssi=-120,snr=-20,data=\r\n";
  char entry[8];
  // The header still gives the full size of 300, while the dump ends at [FF] and the last 44 bytes
  // are not printed.
  for (int i = 0; i < 256; ++i) {
    std::snprintf(entry, sizeof entry, "[%02X] ", i);
    expected += entry;
  }
  EXPECT_EQ(g_console, expected + "\r\n");
  EXPECT_TRUE(std::equal(LoRa_RX_buffer, LoRa_RX_buffer + BUFFER_SIZE, payload.begin()));
  EXPECT_EQ(g_log, "") << "a report requests no reception";
}

}  // namespace
