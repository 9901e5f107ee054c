// Radio test application: the SPI self-test, the LoRa configuration and the
// timed script, with a console line for every step and every radio event.
//
// Collisions between the main loop and the DIO interrupt are avoided by
// masking the DIO interrupt lines around each main-loop radio operation
// together with its console line: a DIO edge that arrives meanwhile is latched
// and served as soon as the lines are restored, so no console character is
// lost and no callback works on the driver while the main loop does.
#include "test.h"

#include <stdio.h>
#include <string.h>

#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"
#include "timer.h"

// ---------------------------------------------------------------- local definitions

namespace {

// The radio settings are chosen when the build is configured (a preset for a
// region, or single values; cmake/RadioSettings.cmake checks them).
#if !defined(TAVREL_RF_FREQUENCY) || !defined(TAVREL_TX_OUTPUT_POWER) ||                     \
    !defined(TAVREL_LORA_BANDWIDTH_KHZ) || !defined(TAVREL_LORA_SPREADING_FACTOR) ||         \
    !defined(TAVREL_LORA_CODINGRATE_DENOMINATOR) || !defined(TAVREL_LORA_PREAMBLE_LENGTH) || \
    !defined(TAVREL_LORA_SYMBOL_TIMEOUT) || !defined(TAVREL_LORA_IMPLICIT_HEADER) ||         \
    !defined(TAVREL_STEP_PERIOD_MS)
#error "the radio settings come from the build configuration (cmake/RadioSettings.cmake)"
#endif

constexpr uint32_t RF_FREQUENCY = TAVREL_RF_FREQUENCY;      // Hz
constexpr int8_t TX_OUTPUT_POWER = TAVREL_TX_OUTPUT_POWER;  // dBm
// The driver's bandwidth index: 0 = 125 kHz, 1 = 250 kHz, 2 = 500 kHz.
constexpr uint32_t LORA_BANDWIDTH = TAVREL_LORA_BANDWIDTH_KHZ == 500   ? 2
                                    : TAVREL_LORA_BANDWIDTH_KHZ == 250 ? 1
                                                                       : 0;
constexpr uint32_t LORA_SPREADING_FACTOR = TAVREL_LORA_SPREADING_FACTOR;
constexpr uint8_t LORA_CODINGRATE = TAVREL_LORA_CODINGRATE_DENOMINATOR - 4;  // 1..4 = 4/5..4/8
constexpr uint16_t LORA_PREAMBLE_LENGTH = TAVREL_LORA_PREAMBLE_LENGTH;       // symbols, both ways
constexpr uint16_t LORA_SYMBOL_TIMEOUT = TAVREL_LORA_SYMBOL_TIMEOUT;         // symbols
constexpr bool LORA_FIX_LENGTH_PAYLOAD_ON = TAVREL_LORA_IMPLICIT_HEADER != 0;
constexpr bool LORA_IQ_INVERSION_ON = false;
constexpr uint32_t RX_TIMEOUT_VALUE = 0;  // no receive timer
static_assert(TAVREL_LORA_BANDWIDTH_KHZ == 125 || TAVREL_LORA_BANDWIDTH_KHZ == 250 ||
              TAVREL_LORA_BANDWIDTH_KHZ == 500);
static_assert(LORA_SPREADING_FACTOR >= 6 && LORA_SPREADING_FACTOR <= 12);
static_assert(LORA_SPREADING_FACTOR > 6 || LORA_FIX_LENGTH_PAYLOAD_ON,
              "SF6 needs an implicit header");
static_assert(LORA_CODINGRATE >= 1 && LORA_CODINGRATE <= 4);
static_assert(TX_OUTPUT_POWER >= 2 && TX_OUTPUT_POWER <= 20);

constexpr uint32_t TX_TIMEOUT_MS = 3000;
constexpr uint16_t CONTINUOUS_WAVE_SECONDS = 65535;
constexpr uint32_t STEP_PERIOD_MS = TAVREL_STEP_PERIOD_MS;
constexpr uint32_t SPI_FAILURE_PERIOD_MS = 2000;

constexpr uint32_t REG_VERSION_ADDR = 0x42;
constexpr uint32_t SPI_TEST_REG_ADDR = 0x22;
constexpr uint8_t SPI_TEST_VALUE = 0x11;

constexpr uint8_t HELLO[] = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
constexpr uint8_t WORLD[] = {0x77, 0x6F, 0x72, 0x6C, 0x64};
static_assert(sizeof(HELLO) == 5 && sizeof(WORLD) == 5);
// With an implicit header the receiver expects packets of the words' length.
constexpr uint8_t LORA_PAYLOAD_LENGTH = LORA_FIX_LENGTH_PAYLOAD_ON ? sizeof(HELLO) : 0;

// Script steps: the value of the step counter on entry.
enum ScriptStep : uint8_t {
  STEP_SEND_HELLO = 0,
  STEP_SEND_WORLD = 1,
  STEP_FIRST_WAIT = 2,
  STEP_LAST_WAIT = 6,
  STEP_SLEEP = 7,
  STEP_WAKE_UP = 8,
  STEP_CONTINUOUS_WAVE = 9,
};

// ---------------------------------------------------------------- local variables

RadioEvents_t RadioEvents;

// ---------------------------------------------------------------- local functions

// Loads a five-byte word into the transmit buffer and sends it. Main loop.
void SendWord(const uint8_t (&word)[5]) {
  memcpy(LoRa_TX_buffer, word, sizeof(word));
  Radio.Send(LoRa_TX_buffer, sizeof(word));
}

// Requests reception again, then prints the event's line. Either context.
void RestartRxAndReport(const char* line) {
  const uint8_t saved = SX1276DioIrqMask();
  Radio.Rx(RX_TIMEOUT_VALUE);
  printf("%s", line);
  SX1276DioIrqRestore(saved);
}

}  // namespace

// ---------------------------------------------------------------- exported variables

TimerEvent_t TestTimer;
uint8_t LoRa_TX_buffer[BUFFER_SIZE];
uint8_t LoRa_RX_buffer[BUFFER_SIZE];

// ---------------------------------------------------------------- exported functions

void LoRa_Init(void) {
  RadioEvents.TxDone = OnTxDone;
  RadioEvents.TxTimeout = OnTxTimeout;
  RadioEvents.RxDone = OnRxDone;
  RadioEvents.RxTimeout = OnRxTimeout;
  RadioEvents.RxError = OnRxError;
  Radio.Init(&RadioEvents);

  const uint8_t ID = Radio.Read(REG_VERSION_ADDR);
  Radio.Write(SPI_TEST_REG_ADDR, SPI_TEST_VALUE);
  const uint8_t Test_Reg = Radio.Read(SPI_TEST_REG_ADDR);
  printf("chip version = 0x%02X\r\ntest_reg = 0x%02X\r\nspi read/write test %s\r\n",
         static_cast<unsigned>(ID), static_cast<unsigned>(Test_Reg),
         Test_Reg == SPI_TEST_VALUE ? "passed" : "failed");
  if (Test_Reg != SPI_TEST_VALUE) {
    for (;;) {
      printf("please check spi connect or your software.\r\n");
      DelayMs(SPI_FAILURE_PERIOD_MS);
    }
  }

  Radio.SetChannel(RF_FREQUENCY);
  Radio.SetTxConfig(MODEM_LORA, TX_OUTPUT_POWER, 0, LORA_BANDWIDTH, LORA_SPREADING_FACTOR,
                    LORA_CODINGRATE, LORA_PREAMBLE_LENGTH, LORA_FIX_LENGTH_PAYLOAD_ON, true, false,
                    0, LORA_IQ_INVERSION_ON, TX_TIMEOUT_MS);
  Radio.SetRxConfig(MODEM_LORA, LORA_BANDWIDTH, LORA_SPREADING_FACTOR, LORA_CODINGRATE, 0,
                    LORA_PREAMBLE_LENGTH, LORA_SYMBOL_TIMEOUT, LORA_FIX_LENGTH_PAYLOAD_ON,
                    LORA_PAYLOAD_LENGTH, true, false, 0, LORA_IQ_INVERSION_ON, true);
  Radio.SetMaxPayloadLength(MODEM_LORA, BUFFER_SIZE);

  const uint8_t saved = SX1276DioIrqMask();
  Radio.Rx(RX_TIMEOUT_VALUE);
  printf("lora init finish.\r\n");
  SX1276DioIrqRestore(saved);
}

void LoRa_Test_Main(void) {
  DelayMs(STEP_PERIOD_MS);
  TimerInit(&TestTimer, LoRa_Test_Handle);
  TimerSetValue(&TestTimer, STEP_PERIOD_MS);
  TimerStart(&TestTimer);
  for (;;) {
    TimerService();
  }
}

void LoRa_Test_Handle(void* context) {
  (void)context;
  static uint8_t test_cnt = 0;

  if (test_cnt > STEP_CONTINUOUS_WAVE) {
    return;
  }
  const uint8_t saved = SX1276DioIrqMask();
  switch (test_cnt) {
    case STEP_SEND_HELLO:
      SendWord(HELLO);
      printf("lora send :hello\r\n");
      break;
    case STEP_SEND_WORLD:
      SendWord(WORLD);
      printf("lora send :world\r\n");
      break;
    case STEP_SLEEP:
      Radio.Sleep();
      printf("lora sleep\r\n");
      break;
    case STEP_WAKE_UP:
      Radio.Rx(RX_TIMEOUT_VALUE);
      printf("lora wake up\r\n");
      break;
    case STEP_CONTINUOUS_WAVE:
      Radio.SetTxContinuousWave(RF_FREQUENCY, TX_OUTPUT_POWER, CONTINUOUS_WAVE_SECONDS);
      printf("lora tx continuous wave\r\n");
      break;
    default:  // STEP_FIRST_WAIT .. STEP_LAST_WAIT: listening, the radio is left alone
      printf("lora waiting to receive\r\n");
      break;
  }
  SX1276DioIrqRestore(saved);
  if (test_cnt == STEP_CONTINUOUS_WAVE) {
    return;  // the script has ended: the timer is not re-armed
  }
  test_cnt++;
  TimerStart(&TestTimer);
}

void OnTxDone(void) { RestartRxAndReport("TxDone\r\n"); }

void OnTxTimeout(void) { RestartRxAndReport("TxTimeout\r\n"); }

void OnRxTimeout(void) { RestartRxAndReport("RxTimeout\r\n"); }

void OnRxError(void) { RestartRxAndReport("RxError\r\n"); }

void OnRxDone(uint8_t* payload, uint16_t size, int16_t rssi, int8_t snr) {
  memcpy(LoRa_RX_buffer, payload, size < BUFFER_SIZE ? size : BUFFER_SIZE);
  printf("RxDone,size=%d,rssi=%d,snr=%d,data=\r\n", static_cast<int>(size), static_cast<int>(rssi),
         static_cast<int>(snr));
  // The payload lives in the driver's packet buffer: never dump beyond it.
  const uint16_t dumped = size < RX_TX_BUFFER_SIZE ? size : RX_TX_BUFFER_SIZE;
  for (uint16_t i = 0; i < dumped; i++) {
    printf("[%02X] ", static_cast<unsigned>(payload[i]));
  }
  printf("\r\n");
}
