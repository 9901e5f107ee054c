// The platform layer on the MCU model's peripherals: the clock tree, GPIO,
// SPI framing and timing, USART timing and its busy rule, and what the HAL's
// initialisation leaves in the registers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_test_util.h"
#include "tests/support/probes.h"

namespace {

using sim::kMs;
using sim::kNs;
using sim::kSec;
using sim::kUs;
using sim::NativeCore;
using sim::Port;
using sim::Rcc;
using sim::Spi;
using sim::Time;
using sim::Usart;
using simtest::contains;
using simtest::mcu;
using simtest::now;

// The simulated time one register access takes. Exact timing checks count in it, such as the two
// BSRR writes in the Gpio tests that must lie exactly one access apart.
constexpr Time kAccess = NativeCore::kBusAccessCost;

// Run by HAL_GPIO_EXTI_Callback inside the simulated interrupt. The lambdas stored here capture
// locals of the running test by reference, so a stored callback may be called only while that
// test's body is active.
std::function<void(std::uint16_t)> g_in_callback;
// Both counters are compared with exactly 1 after a single bring-up, so a test that checks them
// has to start with them at zero.
int g_spi_msp_inits = 0;
int g_uart_msp_inits = 0;

std::uint32_t peek(std::uint32_t address) { return mcu().peek32(address); }

// 8 SPI clocks at 48 MHz / 8: 1333 ns; at 48 MHz / 256: 42667 ns.
constexpr Time kByteAt8 = 1333 * kNs;
constexpr Time kByteAt256 = 42667 * kNs;
// 10 bits at 48 MHz / USARTDIV 26.0625 (BRR 417): 86.875 us.
constexpr Time kCharacter = 86875 * kNs;
// Between two bytes the HAL reads the received byte, checks TXE and writes
// the next one: a few bus accesses, never a wait beyond the byte.
constexpr Time kBetweenBytes = 8 * kAccess;

}  // namespace

// The HAL declares this hook weak, so this definition replaces it, and C linkage is what makes the
// names match. Calling an empty std::function would throw, hence the check: tests that install no
// callback can still take the interrupt.
extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (g_in_callback) g_in_callback(GPIO_Pin);
}

// This replaces the HAL's weak hook and only counts. It does not enable the SPI1 clock, so a test
// that skips bring_up gets a peripheral whose register writes are lost.
extern "C" void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  if (hspi->Instance == SPI1) ++g_spi_msp_inits;
}

// As with the SPI hook, no clock is enabled here, which Uart.WithoutItsClockTheCharacterTimesOut
// depends on.
extern "C" void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  if (huart->Instance == USART1) ++g_uart_msp_inits;
}

// ---------------------------------------------------------------- clocks

TEST(Clocks, CrystalAndPllGiveTheBoardsClockTree) {
  simtest::init_core();
  // The oscillator step has to come first, because switching the system clock to the PLL is
  // refused with HAL_ERROR while the PLL is not locked.
  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  ASSERT_EQ(simtest::configure_clocks(), HAL_OK);
  EXPECT_EQ(mcu().rcc().system_source(), Rcc::Source::Pll);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 48000000u);
  EXPECT_EQ(mcu().rcc().hclk_hz(), 48000000u);
  EXPECT_EQ(mcu().rcc().pclk1_hz(), 24000000u);
  EXPECT_EQ(mcu().rcc().pclk2_hz(), 48000000u);
  EXPECT_EQ(mcu().flash().latency(), FLASH_LATENCY_1);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_TRUE(mcu().warnings().empty());
}

TEST(Clocks, MissingCrystalTimesOutAfterTheStartupTimeout) {
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::native_board().configure(options);
  simtest::init_core();
  // Starting right on a tick edge keeps the measured time from being short by up to a whole tick.
  const std::uint32_t tick = simtest::wait_for_next_tick();
  const Time start = now();
  EXPECT_EQ(simtest::configure_oscillator(), HAL_TIMEOUT);
  // HSE_STARTUP_TIMEOUT ticks of 2 ms each (the clock is not configured yet).
  EXPECT_EQ(HAL_GetTick() - tick, HSE_STARTUP_TIMEOUT);
  // Both bounds leave a few microseconds, since the tick count and the simulated time are not read
  // at the same instant and the HAL needs some accesses to notice the timeout and return.
  EXPECT_GE(now() - start, HSE_STARTUP_TIMEOUT * 2 * kMs - 1 * kUs);
  EXPECT_LT(now() - start, HSE_STARTUP_TIMEOUT * 2 * kMs + 5 * kUs);
  EXPECT_EQ(peek(Rcc::kBase + Rcc::CR) & (1u << 17), 0u);  // HSERDY
  EXPECT_EQ(simtest::configure_clocks(), HAL_ERROR);       // the PLL never locked
  // The variable and the real clock differ here: it still holds its start value of 16 MHz while
  // HSI runs at 8 MHz. A tick is programmed as 16,000,000 / 1000 = 16,000 cycles, which at 8 MHz
  // last 2 ms. That is where the 2 ms tick in these tests comes from.
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(mcu().rcc().system_source(), Rcc::Source::Hsi);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 8000000u);
}

TEST(Clocks, PllThatNeverLocksTimesOut) {
  sim::BoardOptions options;
  // The crystal keeps its default and starts, as the first clock test shows, so the timeout below
  // comes from the wait for the PLL lock.
  options.pll_locks = false;
  sim::native_board().configure(options);
  simtest::init_core();
  EXPECT_EQ(simtest::configure_oscillator(), HAL_TIMEOUT);
  EXPECT_EQ(peek(Rcc::kBase + Rcc::CR) & (1u << 25), 0u);  // PLLRDY
  EXPECT_EQ(simtest::configure_clocks(), HAL_ERROR);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 8000000u);
}

// One way to spoil a clock request that would otherwise succeed. The change function receives the
// valid record and the flash latency and alters what its case is about. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct ClockCase {
  const char* name;
  std::function<void(RCC_ClkInitTypeDef&, std::uint32_t&)> change;
};

// GoogleTest finds this overload through the argument's type and prints the name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ClockArguments : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockArguments, AreRefusedAndTheSystemClockStays) {
  simtest::init_core();
  // The PLL is locked before the change is applied, so an error can only come from the altered
  // argument and not from a missing clock source.
  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  RCC_ClkInitTypeDef clk{0xF, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2,
                         RCC_HCLK_DIV1};
  std::uint32_t latency = FLASH_LATENCY_1;
  GetParam().change(clk, latency);
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, latency), HAL_ERROR);
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(mcu().rcc().system_source(), Rcc::Source::Hsi);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 8000000u);
  // An unchanged period shows that the HAL returned before it set up the tick for a new clock:
  // still 16,000 cycles at 8 MHz, so 2 ms.
  EXPECT_EQ(mcu().systick().period(), 2 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockArguments,
    ::testing::Values(ClockCase{"LatencyOutOfRange",
                                [](RCC_ClkInitTypeDef&, std::uint32_t& l) { l = 3; }},
                      ClockCase{"UnknownSource",
                                [](RCC_ClkInitTypeDef& c, std::uint32_t&) { c.SYSCLKSource = 3; }},
                      ClockCase{"UnknownClockType",
                                [](RCC_ClkInitTypeDef& c, std::uint32_t&) { c.ClockType = 0x10; }},
                      ClockCase{"HseStopped",
                                [](RCC_ClkInitTypeDef& c, std::uint32_t&) {
                                  c.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
                                  RCC_OscInitTypeDef off{};
                                  // Only the HSE is named, and the zeroed PLL state means "leave
                                  // it alone". The HAL agrees to stop the crystal because the
                                  // system still runs from HSI at this point; it would refuse if
                                  // the system clock depended on it.
                                  off.OscillatorType = RCC_OSCILLATORTYPE_HSE;
                                  off.HSEState = RCC_HSE_OFF;
                                  // A fatal assertion in a lambda leaves only the lambda. The test
                                  // body would go on and call HAL_RCC_ClockConfig, but the failure
                                  // is still recorded.
                                  ASSERT_EQ(HAL_RCC_OscConfig(&off), HAL_OK);
                                }}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(Clocks, TooFewFlashWaitStatesStopTheCoreInTheHardFaultHandler) {
  // 48 MHz needs one wait state: with none the core fetches garbage. The
  // HAL does not check it; the flash interface reports it and faults.
  static bool returned = false;
  // The body runs as firmware on the simulated core, so the fault can stop the core while
  // run_until hands control back to the test. The flag is static so that the lambda can use it
  // without a capture. The endless loop keeps the firmware from ending if the clock call does
  // return, which would then show up as a state other than Stopped.
  sim::native_board().start([] {
    simtest::init_core();
    simtest::configure_oscillator();
    RCC_ClkInitTypeDef clk{0xF, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2,
                           RCC_HCLK_DIV1};
    (void)HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0);
    returned = true;
    while (true) HAL_GetTick();
  });
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), sim::CoreState::Stopped);
  EXPECT_EQ(sim::native_board().core().halt_exception(), sim::Nvic::kHardFault);
  EXPECT_FALSE(returned);
  EXPECT_EQ(mcu().flash().latency(), 0u);
  // The switch to the PLL did happen: the core stops because it already runs at 48 MHz with zero
  // wait states, not because the request was refused.
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 48000000u);
  EXPECT_TRUE(contains(mcu().warnings(), "wait states"));
}

TEST(Clocks, NullRecordsAreErrors) {
  simtest::init_core();
  EXPECT_EQ(HAL_RCC_OscConfig(nullptr), HAL_ERROR);
  EXPECT_EQ(HAL_RCC_ClockConfig(nullptr, FLASH_LATENCY_1), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
}

TEST(Clocks, EnablesAndDebugPortConfigurationReachTheirRegisters) {
  simtest::init_core();
  // The same setting is written twice, first without and then with the AFIO clock, so the
  // difference in swj_config() is due to the clock alone.
  HAL_AFIO_SetSwjConfig(AFIO_MAPR_SWJ_CFG_JTAGDISABLE);  // AFIO clock off: lost
  EXPECT_EQ(mcu().afio().swj_config(), 0u);
  EXPECT_TRUE(contains(mcu().warnings(), "AFIO"));
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_AFIO_REMAP_SWJ_NOJTAG();
  EXPECT_EQ(mcu().afio().swj_config(), AFIO_MAPR_SWJ_CFG_JTAGDISABLE >> AFIO_MAPR_SWJ_CFG_Pos);
  // mapr() is zero although the debug port field was just set, so it covers the remap bits outside
  // that field.
  EXPECT_EQ(mcu().afio().mapr(), 0u);  // no remap besides
  // The comparison is exact, so it also fails if another APB2 peripheral clock is switched on
  // during this sequence.
  EXPECT_EQ(mcu().rcc().apb2enr(), RCC_APB2ENR_AFIOEN);
  EXPECT_EQ(mcu().rcc().apb1enr(), RCC_APB1ENR_PWREN);
}

// ---------------------------------------------------------------- GPIO

TEST(Gpio, WritePinChangesOnlyTheGivenPins) {
  // The probe is created before bring-up so that its history also covers the edges made there. PF7
  // must show just the two edges of this test, which means bring-up leaves it low without a pulse.
  const probes::Pins pins(mcu());
  simtest::bring_up();
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_SET);
  EXPECT_TRUE(mcu().level(Port::F, 7));
  EXPECT_TRUE(mcu().level(Port::F, 8));
  EXPECT_TRUE(mcu().level(Port::F, 6));  // reset line untouched
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7, GPIO_PIN_RESET);
  EXPECT_FALSE(mcu().level(Port::F, 7));
  EXPECT_TRUE(mcu().level(Port::F, 8));
  // The mask 0x1C0 selects bits 6, 7 and 8. The expected 0x140 is bits 6 and 8: the reset line and
  // PF8 high, PF7 low again.
  EXPECT_EQ(mcu().gpio(Port::F).odr() & 0x1C0u, 0x140u);
  const auto history = pins.of(Port::F, 7);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(history[0].level);
  EXPECT_FALSE(history[1].level);
  EXPECT_EQ(history[1].time - history[0].time, kAccess);  // one BSRR write each
}

TEST(Gpio, OutputsTakeTheirLevelWhenTheyBecomeOutputs) {
  const probes::Pins pins(mcu());
  simtest::init_core();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  // Writing the output register before the mode is the order that avoids a glitch. The level waits
  // in the register, and the pin goes straight to high when it becomes an output. The other way
  // round it would first be driven low.
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_7, GPIO_PIN_SET);
  EXPECT_FALSE(mcu().level(Port::F, 7));  // still a floating input
  GPIO_InitTypeDef out{GPIO_PIN_7, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOF, &out);
  EXPECT_TRUE(mcu().level(Port::F, 7));
  EXPECT_EQ(pins.of(Port::F, 7).size(), 1u);  // straight to high
  // CRL field of PF7: MODE 10 (output, 2 MHz), CNF 00 (general push-pull).
  EXPECT_EQ(mcu().gpio(Port::F).config(7), 0x2u);
  EXPECT_EQ(mcu().gpio(Port::F).config(6), 0x4u);  // its neighbour still a floating input
}

TEST(Gpio, InputsReadPullsDriversAndOverrides) {
  sim::BoardOptions options;
  options.chip_present = false;  // nothing drives PF0..PF5
  sim::native_board().configure(options);
  simtest::bring_up();
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);  // pull-down
  GPIO_InitTypeDef up{GPIO_PIN_1, GPIO_MODE_INPUT, GPIO_PULLUP, 0};
  HAL_GPIO_Init(GPIOF, &up);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  // A driver outside the chip wins over the internal pull-up, so the pin reads low although the
  // pull-up is still configured.
  mcu().drive_pin(Port::F, 1, true, false);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);
  mcu().force_pin(Port::F, 1, true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  // Releasing the override gives the pin back to the driver set above, which still holds it low.
  // The result is therefore low and not the pull-up's high.
  mcu().release_pin(Port::F, 1);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_RESET);
}

TEST(Gpio, PortWithoutClockIgnoresWritesAndReadsZero) {
  simtest::init_core();
  GPIO_InitTypeDef out{GPIO_PIN_0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOA, &out);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_SET);
  EXPECT_EQ(mcu().gpio(Port::A).config(0), 0x4u);  // reset value: floating input
  EXPECT_FALSE(mcu().level(Port::A, 0));
  EXPECT_TRUE(contains(mcu().warnings(), "GPIOA"));
  // The pin itself is high now, but a read goes through the port's input register, and that
  // returns zero while the port has no clock.
  mcu().force_pin(Port::A, 3, true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_3), GPIO_PIN_RESET);
}

TEST(Gpio, ExtiLineSetUpRoutesTheLineWithTheAfioClock) {
  simtest::init_core();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  // Without the AFIO clock a routing written to EXTICR1 is lost: line 2
  // stays on port A and an edge on PF2 latches nothing.
  simtest::write_register(sim::Afio::kBase + sim::Afio::EXTICR1, 5u << 8);
  EXPECT_EQ(mcu().afio().exti_port(2), Port::A);
  simtest::write_register(sim::Exti::kBase + sim::Exti::IMR, 1u << 2);
  simtest::write_register(sim::Exti::kBase + sim::Exti::RTSR, 1u << 2);
  mcu().force_pin(Port::F, 2, true);
  EXPECT_FALSE(mcu().exti().pending(2));
  // The pin has to go low again, or forcing it high at the end of the test would be no rising
  // edge.
  mcu().force_pin(Port::F, 2, false);

  // The HAL's set-up of an interrupt pin turns the AFIO clock on itself.
  GPIO_InitTypeDef dio{GPIO_PIN_2, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0};
  HAL_GPIO_Init(GPIOF, &dio);
  EXPECT_NE(mcu().rcc().apb2enr() & RCC_APB2ENR_AFIOEN, 0u);
  EXPECT_EQ(mcu().afio().exti_port(2), Port::F);
  EXPECT_NE(mcu().exti().imr() & (1u << 2), 0u);
  EXPECT_NE(mcu().exti().rtsr() & (1u << 2), 0u);
  EXPECT_EQ(mcu().exti().ftsr() & (1u << 2), 0u);
  mcu().force_pin(Port::F, 2, true);
  // HAL_GPIO_Init does not enable the interrupt in the NVIC, so the latched edge stays visible
  // here and is not cleared by a handler.
  EXPECT_TRUE(mcu().exti().pending(2));
}

// ---------------------------------------------------------------- SPI

class SpiBus : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so the frame recorder already watches
  // during bring-up. The device is attached with PA4 as its chip select and lives as long as the
  // fixture.
  void SetUp() override {
    simtest::bring_up();
    mcu().attach_spi_device(&device, Port::A, 4);
  }
  // Chip select is active low, so selecting means driving PA4 to zero.
  void select(bool on) { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, on ? GPIO_PIN_RESET : GPIO_PIN_SET); }
  simtest::FakeDevice device;
  probes::BusFrames frames{mcu()};
};

TEST_F(SpiBus, FrameReachesTheDeviceBetweenChipSelectEdges) {
  std::uint8_t tx[3] = {0x42, 0x00, 0x5A};
  std::uint8_t rx[3] = {};
  select(true);
  const Time start = now();
  // SPI sends and receives at the same time: rx[i] is what the device shifted out while tx[i] went
  // in.
  ASSERT_EQ(HAL_SPI_TransmitReceive(&simtest::spi1, tx, rx, 3, 500), HAL_OK);
  const Time end = now();
  select(false);
  const std::vector<std::string> expected_log{"select", "byte", "byte", "byte", "deselect"};
  EXPECT_EQ(device.log, expected_log);
  // The fake device answers with the complement of the byte it receives: 0x42 gives 0xBD, 0x00
  // gives 0xFF and 0x5A gives 0xA5.
  EXPECT_EQ(rx[0], 0xBD);
  EXPECT_EQ(rx[1], 0xFF);
  EXPECT_EQ(rx[2], 0xA5);
  EXPECT_EQ(simtest::spi1.State, HAL_SPI_STATE_READY);
  // 6 MHz: eight clocks take 1333 ns per byte; the HAL's accesses between
  // bytes add a little, the bus never waits longer.
  ASSERT_EQ(device.times.size(), 3u);
  for (std::size_t i = 1; i < device.times.size(); ++i) {
    EXPECT_GE(device.times[i] - device.times[i - 1], kByteAt8) << i;
    EXPECT_LE(device.times[i] - device.times[i - 1], kByteAt8 + kBetweenBytes) << i;
  }
  // This holds because the device stamps a byte when it starts, so a full byte time must still
  // pass before the call returns.
  EXPECT_GE(end - device.times.back(), kByteAt8);  // the last byte is complete on return
  EXPECT_GE(end - start, 3 * kByteAt8);
  EXPECT_LE(end - start, 3 * (kByteAt8 + kBetweenBytes));

  ASSERT_EQ(frames.all().size(), 1u);
  const sim::BusFrame& frame = frames.all()[0];
  EXPECT_EQ(frame.mosi, std::vector<std::uint8_t>(tx, tx + 3));
  EXPECT_EQ(frame.miso, std::vector<std::uint8_t>(rx, rx + 3));
  EXPECT_EQ(frame.byte_times, device.times);
  // A frame is bounded by the chip select edges and not by the bytes, so it begins before the
  // transfer call and ends after it.
  EXPECT_LE(frame.start, start);
  EXPECT_GE(frame.end, end);
  EXPECT_EQ(mcu().spi1().stray_bytes(), 0u);
}

TEST_F(SpiBus, BytesWithoutChipSelectDoNotReachTheDevice) {
  std::uint8_t tx[2] = {0x81, 0x80};
  // The master cannot tell whether a device listens, so the HAL reports success. The two bytes are
  // counted as stray and form no frame.
  ASSERT_EQ(HAL_SPI_Transmit(&simtest::spi1, tx, 2, 500), HAL_OK);
  EXPECT_TRUE(device.bytes.empty());
  EXPECT_EQ(mcu().spi1().stray_bytes(), 2u);
  EXPECT_TRUE(frames.all().empty());
}

TEST_F(SpiBus, BusyHandleReturnsAtOnceWithoutTraffic) {
  std::uint8_t tx[1] = {0x01};
  // Setting the state by hand imitates a transfer in progress. The HAL must refuse on the state
  // alone, in less than a byte time and without using up the 500-tick timeout.
  simtest::spi1.State = HAL_SPI_STATE_BUSY_TX;
  select(true);
  const Time start = now();
  EXPECT_EQ(HAL_SPI_Transmit(&simtest::spi1, tx, 1, 500), HAL_BUSY);
  EXPECT_LT(now() - start, kByteAt8);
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
  // The chip raises DIO0 while the third byte is on the wire.
  device.on_byte = [&] {
    if (device.bytes.size() == 3) {
      // 400 ns lies well inside the 1333 ns of the third byte. The edge on PF0 therefore arrives
      // while the outer transfer is waiting, and the handler runs before the fourth byte starts.
      sim::native_board().hardware().stimuli().at(now() + 400 * kNs, [] { mcu().force_pin(Port::F, 0, true); });
    }
  };
  std::uint8_t tx[4] = {0x00, 0x00, 0x00, 0x00};
  std::uint8_t rx[4] = {};
  select(true);
  ASSERT_EQ(HAL_SPI_TransmitReceive(&simtest::spi1, tx, rx, 4, 500), HAL_OK);
  select(false);
  EXPECT_EQ(bytes_seen_in_handler, 3u);
  EXPECT_EQ(nested, HAL_BUSY);  // the handle belongs to the frame in progress
  // Four zero bytes and no 0x11: the nested call sent nothing, and the interrupted frame went on
  // undamaged.
  EXPECT_EQ(device.bytes, std::vector<std::uint8_t>(4, 0x00));
  EXPECT_EQ(rx[3], 0xFF);
  // The NVIC model counts by exception number, in which the 16 core exceptions come before the
  // interrupts: EXTI0_IRQn is 6, so its number is 22.
  EXPECT_EQ(mcu().nvic().taken(EXTI0_IRQn + 16), 1u);
}

TEST_F(SpiBus, PrescalerAndBusClockSetTheByteTime) {
  simtest::spi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_256;
  // A new prescaler in the handle has no effect until HAL_SPI_Init writes it to CR1.
  ASSERT_EQ(HAL_SPI_Init(&simtest::spi1), HAL_OK);
  std::uint8_t tx[2] = {1, 2};
  select(true);
  HAL_SPI_Transmit(&simtest::spi1, tx, 2, 500);
  select(false);
  ASSERT_EQ(device.times.size(), 2u);
  EXPECT_GE(device.times[1] - device.times[0], kByteAt256);  // 8 x 256 / 48 MHz
  EXPECT_LE(device.times[1] - device.times[0], kByteAt256 + kBetweenBytes);
}

TEST(Spi, WithoutItsClockTheTransferTimesOut) {
  // These steps replace bring_up, which would also enable the SPI1 clock. HAL_SPI_Init still
  // returns HAL_OK because it writes the registers without reading them back, so the problem first
  // shows as a transfer that never gets its ready flag.
  simtest::init_core();
  simtest::configure_oscillator();
  simtest::configure_clocks();
  SPI_HandleTypeDef spi{};
  spi.Instance = SPI1;
  spi.Init.Mode = SPI_MODE_MASTER;
  spi.Init.NSS = SPI_NSS_SOFT;
  spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);  // its writes are lost
  EXPECT_TRUE(contains(mcu().warnings(), "SPI1"));
  std::uint8_t tx[1] = {0x42};
  const std::uint32_t tick = HAL_GetTick();
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 1, 500), HAL_TIMEOUT);
  EXPECT_EQ(HAL_GetTick() - tick, 500u);
  // The timeout path hands the handle back, so a later call is not turned away with HAL_BUSY.
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(mcu().spi1().stray_bytes(), 0u);
}

TEST(Spi, InitCallsTheHookOnceAndLeavesTheSettingsInTheRegisters) {
  simtest::bring_up();
  EXPECT_EQ(g_spi_msp_inits, 1);
  // MSTR, BR = 010 (PCLK2 / 8), SPE, SSI, SSM; mode 0, MSB first, 8 bits.
  EXPECT_EQ(peek(Spi::kBase + Spi::CR1),
            Spi::CR1_MSTR | (2u << Spi::CR1_BR_Pos) | Spi::CR1_SPE | Spi::CR1_SSI | Spi::CR1_SSM);
  EXPECT_EQ(peek(Spi::kBase + Spi::CR2), 0u);
  EXPECT_EQ(simtest::spi1.State, HAL_SPI_STATE_READY);
  // In master mode with software chip select, SSI must be set. Were it low, the peripheral would
  // see itself deselected, raise MODF and drop out of master mode.
  EXPECT_EQ(peek(Spi::kBase + Spi::SR) & Spi::SR_MODF, 0u);
  // A second initialisation of a ready handle does not call the hook again.
  ASSERT_EQ(HAL_SPI_Init(&simtest::spi1), HAL_OK);
  EXPECT_EQ(g_spi_msp_inits, 1);
}

// A single setting the platform layer does not support, applied to the otherwise valid settings
// left by bring-up.
struct SpiRefusal {
  const char* name;
  std::function<void(SPI_InitTypeDef&)> change;
};

void PrintTo(const SpiRefusal& c, std::ostream* os) { *os << c.name; }

class SpiInitRefusals : public ::testing::TestWithParam<SpiRefusal> {};

TEST_P(SpiInitRefusals, LeaveTheRegistersAndTheHookAlone) {
  simtest::bring_up();
  const std::uint32_t cr1 = peek(Spi::kBase + Spi::CR1);
  SPI_HandleTypeDef spi = simtest::spi1;
  // A handle in the reset state is the one for which HAL_SPI_Init calls the hook. With a ready
  // handle the count would stay at 1 anyway and prove nothing about the check coming before the
  // hook. Working on a copy leaves the shared handle untouched.
  spi.State = HAL_SPI_STATE_RESET;
  GetParam().change(spi.Init);
  EXPECT_EQ(HAL_SPI_Init(&spi), HAL_ERROR);
  EXPECT_EQ(peek(Spi::kBase + Spi::CR1), cr1);
  EXPECT_EQ(g_spi_msp_inits, 1);  // bring-up's only
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiInitRefusals,
    ::testing::Values(
        SpiRefusal{"SixteenBitFrames", [](SPI_InitTypeDef& i) { i.DataSize = SPI_DATASIZE_16BIT; }},
        SpiRefusal{"OneLine", [](SPI_InitTypeDef& i) { i.Direction = SPI_DIRECTION_1LINE; }},
        SpiRefusal{"ReceiveOnly",
                   [](SPI_InitTypeDef& i) { i.Direction = SPI_DIRECTION_2LINES_RXONLY; }},
        SpiRefusal{"Crc", [](SPI_InitTypeDef& i) { i.CRCCalculation = Spi::CR1_CRCEN; }}),
    [](const ::testing::TestParamInfo<SpiRefusal>& info) { return info.param.name; });

// ---------------------------------------------------------------- USART

TEST(Uart, EachCharacterTakesTenBitTimes) {
  const probes::Console console(sim::native_board().hardware());
  simtest::bring_up();
  // Bring-up ends with HAL_UART_Init's write that sets UE: the transmitter
  // starts with an idle frame.
  const Time enabled = now();
  const std::uint8_t text[] = {'o', 'k', '\r', '\n'};
  ASSERT_EQ(HAL_UART_Transmit(&simtest::uart1, text, 4, 100), HAL_OK);
  EXPECT_EQ(console.text(), "ok\r\n");
  // BRR = 48 MHz / 115200 rounded = 417: 86.875 us per 10-bit frame. The
  // data register is written while the previous character shifts out, so
  // the characters follow each other without a gap.
  const std::vector<Time>& times = console.times();
  ASSERT_EQ(times.size(), 4u);
  // Console times mark the start of a character. The first one waits for the idle frame, which
  // takes as long as a character, so it starts 86.875 us after the transmitter was enabled.
  EXPECT_EQ(times[0], enabled + kCharacter);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], kCharacter);
  // The call returns once the last one is out (TC).
  EXPECT_GE(now() - times[0], 4 * kCharacter);
  EXPECT_LE(now() - times[0], 4 * kCharacter + 1 * kUs);
  EXPECT_EQ(simtest::uart1.gState, HAL_UART_STATE_READY);
}

TEST(Uart, NestedTransmitFromAnInterruptIsBusyAndItsCharacterLost) {
  const probes::Console console(sim::native_board().hardware());
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  HAL_StatusTypeDef nested = HAL_OK;
  g_in_callback = [&](std::uint16_t) {
    const std::uint8_t c = 'X';
    nested = HAL_UART_Transmit(&simtest::uart1, &c, 1, 100);
  };
  // 40 us is less than one 86.875 us character, so the edge comes while the outer call is still
  // waiting and holds the handle.
  sim::native_board().hardware().stimuli().at(now() + 40 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
  const std::uint8_t c = 'a';
  EXPECT_EQ(HAL_UART_Transmit(&simtest::uart1, &c, 1, 100), HAL_OK);
  EXPECT_EQ(nested, HAL_BUSY);
  EXPECT_EQ(console.text(), "a");
}

TEST(Uart, InterruptBetweenTransmissionsInsertsItsText) {
  const probes::Console console(sim::native_board().hardware());
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [&](std::uint16_t) {
    const std::uint8_t c = 'X';
    EXPECT_EQ(HAL_UART_Transmit(&simtest::uart1, &c, 1, 100), HAL_OK);
  };
  const std::uint8_t a = 'a';
  const std::uint8_t b = 'b';
  // This call returns only when 'a' is completely out and the handle is ready again, which is why
  // the transmission in the handler succeeds here.
  HAL_UART_Transmit(&simtest::uart1, &a, 1, 100);
  mcu().force_pin(Port::F, 0, true);
  // Without this call the pending interrupt could be taken inside the next transmission, where the
  // busy handle would turn the 'X' away.
  HAL_GetTick();  // the main loop between the two: the interrupt is taken here
  HAL_UART_Transmit(&simtest::uart1, &b, 1, 100);
  EXPECT_EQ(console.text(), "aXb");
}

TEST(Uart, WithoutItsClockTheCharacterTimesOut) {
  const probes::Console console(sim::native_board().hardware());
  simtest::init_core();
  UART_HandleTypeDef uart{};
  uart.Instance = USART1;
  uart.Init.BaudRate = 115200;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);  // its writes are lost
  EXPECT_TRUE(contains(mcu().warnings(), "USART1"));
  const std::uint8_t c = 'a';
  const std::uint32_t tick = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&uart, &c, 1, 100), HAL_TIMEOUT);
  // The timeout counts ticks, not milliseconds. The clocks are not configured in this test, so a
  // tick lasts 2 ms and the 100 ticks take about 200 ms of simulated time.
  EXPECT_EQ(HAL_GetTick() - tick, 100u);
  EXPECT_TRUE(console.text().empty());
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST(Uart, InitCallsTheHookOnceAndLeavesTheSettingsInTheRegisters) {
  simtest::bring_up();
  EXPECT_EQ(g_uart_msp_inits, 1);
  // 48,000,000 / 115,200 is 416.67, rounded to the nearest whole number and not cut off to 416.
  EXPECT_EQ(peek(Usart::kBase + Usart::BRR), 417u);  // 48 MHz / 115200
  EXPECT_EQ(peek(Usart::kBase + Usart::CR1), Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
  EXPECT_EQ(peek(Usart::kBase + Usart::CR2), 0u);  // one stop bit
  EXPECT_EQ(peek(Usart::kBase + Usart::CR3), 0u);  // no flow control
  EXPECT_EQ(simtest::uart1.gState, HAL_UART_STATE_READY);
}

// A single unsupported or impossible UART setting, applied to the valid settings from bring-up.
struct UartRefusal {
  const char* name;
  std::function<void(UART_InitTypeDef&)> change;
};

void PrintTo(const UartRefusal& c, std::ostream* os) { *os << c.name; }

class UartInitRefusals : public ::testing::TestWithParam<UartRefusal> {};

TEST_P(UartInitRefusals, LeaveTheRegistersAndTheHookAlone) {
  simtest::bring_up();
  UART_HandleTypeDef uart = simtest::uart1;
  // As in the SPI refusals, the reset state makes the hook count meaningful: an accepted handle
  // would raise it to 2.
  uart.gState = HAL_UART_STATE_RESET;
  GetParam().change(uart.Init);
  EXPECT_EQ(HAL_UART_Init(&uart), HAL_ERROR);
  EXPECT_EQ(peek(Usart::kBase + Usart::BRR), 417u);
  EXPECT_EQ(peek(Usart::kBase + Usart::CR1), Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
  EXPECT_EQ(g_uart_msp_inits, 1);  // bring-up's only
}

// The largest divider is 65535, so at 48 MHz the slowest rate that fits is about 733 baud. A rate
// of zero has no divider at all and must be caught before the division.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartInitRefusals,
    ::testing::Values(
        UartRefusal{"NineBitWords", [](UART_InitTypeDef& i) { i.WordLength = UART_WORDLENGTH_9B; }},
        UartRefusal{"BaudZero", [](UART_InitTypeDef& i) { i.BaudRate = 0; }},
        // BRR would need more than its 16 bits: 48 MHz / 600 = 80000.
        UartRefusal{"BaudTooLowForTheDivider", [](UART_InitTypeDef& i) { i.BaudRate = 600; }}),
    [](const ::testing::TestParamInfo<UartRefusal>& info) { return info.param.name; });
