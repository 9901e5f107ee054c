// The virtual MCU's peripherals through the platform layer: clock tree,
// GPIO, SPI framing and timing, USART timing and its busy rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace {

using sim::kMs;
using sim::kNs;
using sim::kUs;
using sim::Port;
using sim::Time;
using simtest::mcu;

Time now() { return sim::board().now(); }

std::function<void(std::uint16_t)> g_in_callback;

// A device on the bus that answers each byte with its complement and logs
// what it sees.
class FakeDevice : public sim::SpiDevice {
 public:
  void select() override { log.push_back("select"); }
  std::uint8_t transfer(std::uint8_t mosi) override {
    bytes.push_back(mosi);
    times.push_back(now());
    log.push_back("byte");
    return static_cast<std::uint8_t>(~mosi);
  }
  void deselect() override { log.push_back("deselect"); }

  std::vector<std::string> log;
  std::vector<std::uint8_t> bytes;
  std::vector<Time> times;
};

bool contains(const std::vector<std::string>& warnings, const std::string& part) {
  for (const std::string& w : warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (g_in_callback) g_in_callback(GPIO_Pin);
}

// ---------------------------------------------------------------- clocks

TEST(Clocks, CrystalAndPllGiveTheBoardsClockTree) {
  simtest::init_core();
  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  ASSERT_EQ(simtest::configure_clocks(), HAL_OK);
  EXPECT_EQ(mcu().sysclk_hz(), 48000000u);
  EXPECT_EQ(mcu().hclk_hz(), 48000000u);
  EXPECT_EQ(mcu().pclk1_hz(), 24000000u);
  EXPECT_EQ(mcu().pclk2_hz(), 48000000u);
  EXPECT_EQ(mcu().flash_latency(), FLASH_LATENCY_1);
  EXPECT_EQ(SystemCoreClock, 48000000u);
}

TEST(Clocks, MissingCrystalTimesOutAfterTheStartupTimeout) {
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::board().configure(options);
  simtest::init_core();
  const std::uint32_t tick = HAL_GetTick();
  const Time start = now();
  EXPECT_EQ(simtest::configure_oscillator(), HAL_TIMEOUT);
  // More than HSE_STARTUP_TIMEOUT ticks of about 2 ms each (the clock is not
  // configured yet).
  EXPECT_EQ(HAL_GetTick() - tick, HSE_STARTUP_TIMEOUT + 1);
  EXPECT_GE(now() - start, 200 * kMs);
  EXPECT_LT(now() - start, 205 * kMs);
  EXPECT_FALSE(mcu().clocks().hse_ready);
  EXPECT_EQ(simtest::configure_clocks(), HAL_ERROR);  // the PLL never locked
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(mcu().sysclk_hz(), 8000000u);
}

struct ClockCase {
  const char* name;
  std::function<void(RCC_ClkInitTypeDef&, std::uint32_t&)> change;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ClockArguments : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockArguments, AreRefusedBeforeAnythingChanges) {
  simtest::init_core();
  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  RCC_ClkInitTypeDef clk{0xF, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2,
                         RCC_HCLK_DIV1};
  std::uint32_t latency = FLASH_LATENCY_1;
  GetParam().change(clk, latency);
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, latency), HAL_ERROR);
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(mcu().sysclk_hz(), 8000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockArguments,
    ::testing::Values(
        ClockCase{"TooFewWaitStates", [](RCC_ClkInitTypeDef&, std::uint32_t& l) { l = 0; }},
        ClockCase{"LatencyOutOfRange", [](RCC_ClkInitTypeDef&, std::uint32_t& l) { l = 3; }},
        ClockCase{"Apb1OverClocked",
                  [](RCC_ClkInitTypeDef& c, std::uint32_t&) { c.APB1CLKDivider = 0; }},
        ClockCase{"UnknownSource",
                  [](RCC_ClkInitTypeDef& c, std::uint32_t&) { c.SYSCLKSource = 3; }},
        ClockCase{"HseNotStarted",
                  [](RCC_ClkInitTypeDef& c, std::uint32_t&) {
                    c.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
                    mcu().set_hse(false, false);
                  }}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(Clocks, NullRecordsAreErrors) {
  simtest::init_core();
  EXPECT_EQ(HAL_RCC_OscConfig(nullptr), HAL_ERROR);
  EXPECT_EQ(HAL_RCC_ClockConfig(nullptr, FLASH_LATENCY_1), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
}

TEST(Clocks, EnablesAndDebugPortConfigurationAreRecorded) {
  simtest::init_core();
  HAL_AFIO_SetSwjConfig(AFIO_MAPR_SWJ_CFG_JTAGDISABLE);  // AFIO clock off: lost
  EXPECT_EQ(mcu().afio_mapr() & AFIO_MAPR_SWJ_CFG_Msk, 0u);
  EXPECT_TRUE(contains(mcu().warnings(), "AFIO_MAPR"));
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_AFIO_REMAP_SWJ_NOJTAG();
  EXPECT_EQ(mcu().afio_mapr() & AFIO_MAPR_SWJ_CFG_Msk, AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
  EXPECT_EQ(mcu().apb2enr(), RCC_APB2ENR_AFIOEN);
  EXPECT_EQ(mcu().apb1enr(), RCC_APB1ENR_PWREN);
}

// ---------------------------------------------------------------- GPIO

TEST(Gpio, WritePinChangesOnlyTheGivenPins) {
  simtest::bring_up();
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_SET);
  EXPECT_TRUE(mcu().level(Port::F, 7));
  EXPECT_TRUE(mcu().level(Port::F, 8));
  EXPECT_TRUE(mcu().level(Port::F, 6));  // reset line untouched
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7, GPIO_PIN_RESET);
  EXPECT_FALSE(mcu().level(Port::F, 7));
  EXPECT_TRUE(mcu().level(Port::F, 8));
  EXPECT_EQ(mcu().gpio_odr(Port::F) & 0x1C0u, 0x140u);
  const auto history = mcu().pin_history(Port::F, 7);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(history[0].level);
  EXPECT_FALSE(history[1].level);
  EXPECT_LT(history[0].time, history[1].time);
}

TEST(Gpio, OutputsTakeTheirLevelWhenTheyBecomeOutputs) {
  simtest::init_core();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7, GPIO_PIN_SET);
  EXPECT_FALSE(mcu().level(Port::F, 7));  // still a floating input
  GPIO_InitTypeDef out{GPIO_PIN_7, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOF, &out);
  EXPECT_TRUE(mcu().level(Port::F, 7));
  EXPECT_EQ(mcu().pin_history(Port::F, 7).size(), 1u);  // straight to high
  EXPECT_EQ(mcu().pin_config(Port::F, 7).speed, GPIO_SPEED_FREQ_LOW);
}

TEST(Gpio, InputsReadPullsDriversAndOverrides) {
  sim::BoardOptions options;
  options.chip_present = false;  // nothing drives PF0..PF5
  sim::board().configure(options);
  simtest::bring_up();
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);  // pull-down
  GPIO_InitTypeDef up{GPIO_PIN_1, GPIO_MODE_INPUT, GPIO_PULLUP, 0};
  HAL_GPIO_Init(GPIOF, &up);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  mcu().drive_pin(Port::F, 1, true, false);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);
  mcu().force_pin(Port::F, 1, true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  mcu().release_pin(Port::F, 1);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);
}

TEST(Gpio, PortWithoutClockIgnoresWritesAndReadsZero) {
  simtest::init_core();
  GPIO_InitTypeDef out{GPIO_PIN_0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOA, &out);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_SET);
  EXPECT_FALSE(mcu().pin_config(Port::A, 0).configured);
  EXPECT_FALSE(mcu().level(Port::A, 0));
  EXPECT_TRUE(contains(mcu().warnings(), "GPIOA"));
  mcu().force_pin(Port::A, 3, true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_3), GPIO_PIN_RESET);
}

TEST(Gpio, ExtiRoutingNeedsTheAfioClock) {
  simtest::init_core();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  GPIO_InitTypeDef dio{GPIO_PIN_2, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0};
  HAL_GPIO_Init(GPIOF, &dio);
  EXPECT_EQ(mcu().exti_port(2), Port::A);  // EXTICR keeps its reset value
  EXPECT_TRUE(mcu().exti_imr() & (1u << 2));
  EXPECT_TRUE(mcu().exti_rtsr() & (1u << 2));
  mcu().force_pin(Port::F, 2, true);
  EXPECT_FALSE(mcu().exti_pending(2));
  __HAL_RCC_AFIO_CLK_ENABLE();
  HAL_GPIO_Init(GPIOF, &dio);
  EXPECT_EQ(mcu().exti_port(2), Port::F);
}

// ---------------------------------------------------------------- SPI

class SpiBus : public ::testing::Test {
 protected:
  void SetUp() override {
    simtest::bring_up();
    mcu().attach_spi_device(1, &device, Port::A, 4);
  }
  void select(bool on) { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, on ? GPIO_PIN_RESET : GPIO_PIN_SET); }
  FakeDevice device;
};

TEST_F(SpiBus, FrameReachesTheDeviceBetweenChipSelectEdges) {
  std::uint8_t tx[3] = {0x42, 0x00, 0x5A};
  std::uint8_t rx[3] = {};
  select(true);
  const Time start = now();
  ASSERT_EQ(HAL_SPI_TransmitReceive(&simtest::spi1, tx, rx, 3, 500), HAL_OK);
  const Time end = now();
  select(false);
  const std::vector<std::string> expected_log{"select", "byte", "byte", "byte", "deselect"};
  EXPECT_EQ(device.log, expected_log);
  EXPECT_EQ(rx[0], 0xBD);
  EXPECT_EQ(rx[1], 0xFF);
  EXPECT_EQ(rx[2], 0xA5);
  EXPECT_EQ(simtest::spi1.State, HAL_SPI_STATE_READY);
  // 6 MHz: eight clocks take 1333 ns per byte.
  ASSERT_EQ(device.times.size(), 3u);
  EXPECT_EQ(device.times[1] - device.times[0], 1333 * kNs);
  EXPECT_EQ(device.times[2] - device.times[1], 1333 * kNs);
  EXPECT_GE(end - start, 3 * 1333 * kNs);
  EXPECT_LE(end - start, 3 * 1333 * kNs + 1 * kUs);

  ASSERT_EQ(mcu().spi_frames().size(), 1u);
  const sim::BusFrame& frame = mcu().spi_frames()[0];
  EXPECT_EQ(frame.mosi, std::vector<std::uint8_t>(tx, tx + 3));
  EXPECT_EQ(frame.miso, std::vector<std::uint8_t>(rx, rx + 3));
  EXPECT_LE(frame.start, start);
  EXPECT_GE(frame.end, end);
}

TEST_F(SpiBus, BytesWithoutChipSelectDoNotReachTheDevice) {
  std::uint8_t tx[2] = {0x81, 0x80};
  ASSERT_EQ(HAL_SPI_Transmit(&simtest::spi1, tx, 2, 500), HAL_OK);
  EXPECT_TRUE(device.bytes.empty());
  EXPECT_EQ(mcu().spi_stray_bytes(), 2u);
  EXPECT_TRUE(mcu().spi_frames().empty());
}

TEST_F(SpiBus, BusyHandleReturnsAtOnceWithoutTraffic) {
  std::uint8_t tx[1] = {0x01};
  simtest::spi1.State = HAL_SPI_STATE_BUSY_TX;
  select(true);
  const Time start = now();
  EXPECT_EQ(HAL_SPI_Transmit(&simtest::spi1, tx, 1, 500), HAL_BUSY);
  EXPECT_LT(now() - start, 1 * kUs);
  EXPECT_TRUE(device.bytes.empty());
}

TEST_F(SpiBus, InterruptInTheMiddleOfAFrameRunsBetweenBytes) {
  simtest::enable_dio_interrupts();
  std::size_t bytes_seen_in_handler = 0;
  HAL_StatusTypeDef nested = HAL_OK;
  g_in_callback = [&](std::uint16_t) {
    bytes_seen_in_handler = device.bytes.size();
    std::uint8_t tx[1] = {0x11};
    nested = HAL_SPI_Transmit(&simtest::spi1, tx, 1, 500);
  };
  std::uint8_t tx[4] = {0x00, 0x00, 0x00, 0x00};
  std::uint8_t rx[4] = {};
  select(true);
  const Time start = now();
  // The chip raises DIO0 while the third byte is on the wire.
  sim::board().scheduler().at(start + kUs / 2 + 2 * 1333 * kNs + 400 * kNs,
                              [] { mcu().force_pin(Port::F, 0, true); });
  ASSERT_EQ(HAL_SPI_TransmitReceive(&simtest::spi1, tx, rx, 4, 500), HAL_OK);
  select(false);
  EXPECT_EQ(bytes_seen_in_handler, 3u);
  EXPECT_EQ(nested, HAL_BUSY);  // the handle belongs to the frame in progress
  EXPECT_EQ(device.bytes.size(), 4u);
}

TEST_F(SpiBus, PrescalerAndBusClockSetTheByteTime) {
  simtest::spi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_256;
  std::uint8_t tx[2] = {1, 2};
  select(true);
  HAL_SPI_Transmit(&simtest::spi1, tx, 2, 500);
  select(false);
  ASSERT_EQ(device.times.size(), 2u);
  EXPECT_EQ(device.times[1] - device.times[0], 42666 * kNs);  // 8 x 256 / 48 MHz
}

TEST(Spi, WithoutItsClockTheTransferTimesOut) {
  simtest::init_core();
  simtest::configure_oscillator();
  simtest::configure_clocks();
  SPI_HandleTypeDef spi{};
  spi.Instance = SPI1;
  spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
  EXPECT_EQ(mcu().spi_inits().size(), 1u);
  std::uint8_t tx[1] = {0x42};
  const std::uint32_t tick = HAL_GetTick();
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 1, 500), HAL_TIMEOUT);
  EXPECT_EQ(HAL_GetTick() - tick, 500u);
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
}

TEST(Spi, InitCallsTheHookOnceAndRecordsTheSettings) {
  simtest::bring_up();
  ASSERT_EQ(mcu().spi_inits().size(), 1u);
  const sim::SpiInitRecord& r = mcu().spi_inits()[0];
  EXPECT_EQ(r.spi, 1);
  EXPECT_EQ(r.init.Mode, SPI_MODE_MASTER);
  EXPECT_EQ(r.init.NSS, SPI_NSS_SOFT);
  EXPECT_EQ(r.init.BaudRatePrescaler, SPI_BAUDRATEPRESCALER_8);
  EXPECT_EQ(simtest::spi1.State, HAL_SPI_STATE_READY);
  SPI_HandleTypeDef other{};
  other.Instance = reinterpret_cast<SPI_TypeDef*>(0x40000000u);
  EXPECT_EQ(HAL_SPI_Init(&other), HAL_ERROR);
}

// ---------------------------------------------------------------- USART

TEST(Uart, EachCharacterTakesTenBitTimes) {
  simtest::bring_up();
  const std::uint8_t text[] = {'o', 'k', '\r', '\n'};
  const Time start = now();
  ASSERT_EQ(HAL_UART_Transmit(&simtest::uart1, text, 4, 100), HAL_OK);
  const Time elapsed = now() - start;
  EXPECT_EQ(sim::board().console(), "ok\r\n");
  // BRR = 48 MHz / 115200 rounded = 417: 86.875 us per 10-bit frame.
  const std::vector<Time>& times = mcu().console_times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[1] - times[0], 86875 * kNs);
  EXPECT_EQ(times[3] - times[2], 86875 * kNs);
  EXPECT_GE(elapsed, 4 * 86875 * kNs);
  EXPECT_LE(elapsed, 4 * 86875 * kNs + 1 * kUs);
  EXPECT_EQ(simtest::uart1.gState, HAL_UART_STATE_READY);
}

TEST(Uart, NestedTransmitFromAnInterruptIsBusyAndItsCharacterLost) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  HAL_StatusTypeDef nested = HAL_OK;
  g_in_callback = [&](std::uint16_t) {
    const std::uint8_t c = 'X';
    nested = HAL_UART_Transmit(&simtest::uart1, &c, 1, 100);
  };
  sim::board().scheduler().at(now() + 40 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
  const std::uint8_t c = 'a';
  EXPECT_EQ(HAL_UART_Transmit(&simtest::uart1, &c, 1, 100), HAL_OK);
  EXPECT_EQ(nested, HAL_BUSY);
  EXPECT_EQ(sim::board().console(), "a");
}

TEST(Uart, InterruptBetweenCharactersInsertsItsText) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [&](std::uint16_t) {
    const std::uint8_t c = 'X';
    HAL_UART_Transmit(&simtest::uart1, &c, 1, 100);
  };
  const std::uint8_t a = 'a';
  const std::uint8_t b = 'b';
  HAL_UART_Transmit(&simtest::uart1, &a, 1, 100);
  mcu().force_pin(Port::F, 0, true);  // taken at the next call
  HAL_UART_Transmit(&simtest::uart1, &b, 1, 100);
  EXPECT_EQ(sim::board().console(), "aXb");
}

TEST(Uart, WithoutItsClockTheCharacterTimesOut) {
  simtest::init_core();
  UART_HandleTypeDef uart{};
  uart.Instance = USART1;
  uart.Init.BaudRate = 115200;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  const std::uint8_t c = 'a';
  const std::uint32_t tick = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&uart, &c, 1, 100), HAL_TIMEOUT);
  EXPECT_EQ(HAL_GetTick() - tick, 100u);
  EXPECT_TRUE(sim::board().console().empty());
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST(Uart, InitRecordsTheSettingsAndRefusesUnknownInstances) {
  simtest::bring_up();
  ASSERT_EQ(mcu().uart_inits().size(), 1u);
  EXPECT_EQ(mcu().uart_inits()[0].usart, 1);
  EXPECT_EQ(mcu().uart_inits()[0].init.BaudRate, 115200u);
  EXPECT_EQ(mcu().usart_brr(1), 417u);
  UART_HandleTypeDef other{};
  other.Instance = reinterpret_cast<USART_TypeDef*>(0x40000000u);
  other.Init.BaudRate = 9600;
  EXPECT_EQ(HAL_UART_Init(&other), HAL_ERROR);
}
