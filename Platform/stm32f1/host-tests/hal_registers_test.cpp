// The register-level platform layer against the bus model: the board's
// start-up configuration lands in the registers with the reference manual's
// bit patterns, the transfers move the right bytes, and every wait on a
// hardware flag ends by its time-out when the flag never comes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bus_model.h"
#include "hal.h"
#include "stm32f103_regs.h"

using namespace stm32f1;
using busmodel::Model;

// ---------------------------------------------------------------- hooks

namespace {

// Records the calls that the platform makes to the firmware's hooks. Handles are kept as pointers,
// so the tests compare which object was passed, not its contents.
struct HookLog {
  int mspInit = 0;
  std::vector<SPI_HandleTypeDef*> spiMsp;
  std::vector<UART_HandleTypeDef*> uartMsp;
  std::vector<uint16_t> extiCallbacks;
};
HookLog hooks;

}  // namespace

extern "C" {
// C linkage and matching signatures are needed here: the linker then takes these definitions over
// weak defaults such as that of HAL_UART_MspInit.
void HAL_MspInit(void) { hooks.mspInit++; }
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { hooks.spiMsp.push_back(hspi); }
void HAL_UART_MspInit(UART_HandleTypeDef* huart) { hooks.uartMsp.push_back(huart); }
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { hooks.extiCallbacks.push_back(GPIO_Pin); }
}

namespace {

// ---------------------------------------------------------------- board set-up records

RCC_OscInitTypeDef BoardOscillators() {
  // The crystal feeds the PLL undivided, and x6 has to give the 48 MHz that the clock tests
  // expect, so the crystal counts as 8 MHz.
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  osc.HSIState = RCC_HSI_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLMUL = RCC_PLL_MUL6;
  return osc;
}

RCC_ClkInitTypeDef BoardClocks() {
  RCC_ClkInitTypeDef clk = {};
  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  // Halving gives PCLK1 24 MHz from a 48 MHz core, under the 36 MHz limit of APB1, while APB2 runs
  // at the full 48 MHz.
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  return clk;
}

SPI_HandleTypeDef BoardSpi() {
  SPI_HandleTypeDef spi = {};
  spi.Instance = SPI1;
  spi.Init.Mode = SPI_MODE_MASTER;
  spi.Init.Direction = SPI_DIRECTION_2LINES;
  spi.Init.DataSize = SPI_DATASIZE_8BIT;
  spi.Init.CLKPolarity = SPI_POLARITY_LOW;
  spi.Init.CLKPhase = SPI_PHASE_1EDGE;
  // Software chip select: the NSS pin is not used by the peripheral, and the firmware drives an
  // ordinary output instead.
  spi.Init.NSS = SPI_NSS_SOFT;
  spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  spi.Init.FirstBit = SPI_FIRSTBIT_MSB;
  spi.Init.TIMode = SPI_TIMODE_DISABLE;
  spi.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  spi.Init.CRCPolynomial = 10;
  return spi;
}

UART_HandleTypeDef BoardUart(USART_TypeDef* instance = USART1) {
  // Zeroing leaves gState in its reset state, which is what makes HAL_UART_Init call
  // HAL_UART_MspInit.
  UART_HandleTypeDef uart = {};
  uart.Instance = instance;
  uart.Init.BaudRate = 115200;
  uart.Init.WordLength = UART_WORDLENGTH_8B;
  uart.Init.StopBits = UART_STOPBITS_1;
  uart.Init.Parity = UART_PARITY_NONE;
  uart.Init.Mode = UART_MODE_TX_RX;
  uart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  uart.Init.OverSampling = UART_OVERSAMPLING_16;
  return uart;
}

// Callers pass 0 as the speed of inputs, since the speed field concerns outputs.
void InitPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = pull;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

uintptr_t Port(GPIO_TypeDef* port) { return reinterpret_cast<uintptr_t>(port); }

uint8_t IrqPriorityByte(IRQn_Type irq) {
  // Four priorities share a word. EXTI1 is interrupt 7, so its byte sits in the word at offset 4,
  // shifted by 24.
  return static_cast<uint8_t>(busmodel::model().Peek(NVIC_IPR + (irq & ~3U)) >> ((irq & 3U) * 8U));
}

uint8_t SysTickPriorityByte() {
  return static_cast<uint8_t>(busmodel::model().Peek(SCB_SHPR + 8U) >> 24);  // SHPR3[31:24]
}

// Gives each test a board as after power-on. The bus model, the HAL's globals and the hook log are
// shared by the whole process, so SetUp puts all of them back; tests that loop over cases call it
// again to keep one case from leaking into the next.
class Stm32f1Hal : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Reset();
    uwTick = 0;
    // This is 16, one past the highest valid priority, so a test can tell that HAL_Init has stored
    // a real one.
    uwTickPrio = 1U << NVIC_PRIO_BITS;
    uwTickFreq = HAL_TICK_FREQ_1KHZ;
    // The rate assumed before any clock set-up; tests that work out ticks or baud dividers start
    // from it.
    SystemCoreClock = 16000000U;
    hooks = HookLog{};
  }

  // The board's clock tree: crystal, PLL x6, 48 MHz, after the tick has
  // been started (the clock set-up restarts it at its priority).
  void StartClocks() {
    // Has to come first, because the clock set-up restarts the tick at the priority that HAL_Init
    // leaves in uwTickPrio.
    HAL_Init();
    RCC_OscInitTypeDef osc = BoardOscillators();
    RCC_ClkInitTypeDef clk = BoardClocks();
    // A failed ASSERT leaves just this helper; the calling test carries on and reports its own
    // failures too.
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  }

  Model& bus = busmodel::model();
};

// ---------------------------------------------------------------- tick and core

TEST_F(Stm32f1Hal, InitTurnsOnPrefetchSetsGroupingFourAndStartsTheTickAtPriority15) {
  bus.Poke(FLASH_ACR, 0);  // prefetch off, so HAL_Init has to turn it on
  EXPECT_EQ(HAL_Init(), HAL_OK);

  EXPECT_NE(bus.Peek(FLASH_ACR) & FLASH_ACR_PRFTBE, 0U);
  // The field value 3 gives all four implemented bits to the pre-emption priority and none to the
  // sub-priority.
  EXPECT_EQ((bus.Peek(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos, 3U);
  // Power-on core clock assumed 16 MHz: 16000 cycles a tick, from the core clock.
  EXPECT_EQ(bus.Peek(SYSTICK_LOAD), 16000U - 1U);
  EXPECT_EQ(bus.Peek(SYSTICK_VAL), 0U);
  EXPECT_EQ(bus.Peek(SYSTICK_CTRL),
            SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
  // The four priority bits occupy the upper nibble, so 15 reads back as 0xF0.
  EXPECT_EQ(SysTickPriorityByte(), 0xF0);
  EXPECT_EQ(uwTickPrio, 15U);
  EXPECT_EQ(hooks.mspInit, 1);
}

TEST_F(Stm32f1Hal, TickCountsMillisecondsAndWraps) {
  // Starts at the largest value, so one increment must give 0. Elapsed time as an unsigned
  // difference survives this: 1 - 0xFFFFFFFF is 2.
  uwTick = 0xFFFFFFFFU;
  HAL_IncTick();
  EXPECT_EQ(HAL_GetTick(), 0U);
  HAL_IncTick();
  EXPECT_EQ(HAL_GetTick(), 1U);
}

TEST_F(Stm32f1Hal, InitTickRefusesAPriorityOutsideTheFourBits) {
  // Four bits hold 0 to 15, so 16 is the first value to refuse. The control register still at 0
  // shows that the timer was not started.
  EXPECT_EQ(HAL_InitTick(16U), HAL_ERROR);
  EXPECT_EQ(bus.Peek(SYSTICK_CTRL), 0U);
}

// ---------------------------------------------------------------- NVIC

TEST_F(Stm32f1Hal, PriorityGroupingIsWrittenWithTheKey) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // The log is searched because the register cannot tell: the model reads back 0xFA05 in the upper
  // half whatever was written.
  const long write = bus.FirstWrite(SCB_AIRCR, SCB_AIRCR_VECTKEY_Msk, SCB_AIRCR_VECTKEY);
  ASSERT_GE(write, 0) << "AIRCR written without VECTKEY is ignored by the core";
  EXPECT_EQ(bus.writes[write].value & SCB_AIRCR_PRIGROUP_Msk, 3U << SCB_AIRCR_PRIGROUP_Pos);
}

TEST_F(Stm32f1Hal, PrioritiesGoToTheUpperNibbleAsTheGroupingSplitsThem) {
  struct Case {
    uint32_t group;
    IRQn_Type irq;
    uint32_t preempt, sub;
    uint8_t expected;
  };
  // With group 2, pre-emption 2 and sub-priority 1 join as binary 1001, which is 9, and land in
  // the upper nibble as 0x90. Group 0 drops the pre-emption value, so sub-priority 2 gives 0x20.
  const Case cases[] = {
      {NVIC_PRIORITYGROUP_4, EXTI0_IRQn, 0, 0, 0x00},
      {NVIC_PRIORITYGROUP_4, EXTI1_IRQn, 5, 0, 0x50},
      {NVIC_PRIORITYGROUP_4, USART1_IRQn, 15, 3, 0xF0},  // no sub-priority bits
      {NVIC_PRIORITYGROUP_2, EXTI2_IRQn, 2, 1, 0x90},    // 2 + 2 bits
      {NVIC_PRIORITYGROUP_0, EXTI3_IRQn, 3, 2, 0x20},    // sub-priority only
  };
  for (const Case& c : cases) {
    // Starts over for each row, so grouping and priorities left by the previous one cannot make
    // this one pass.
    SetUp();
    HAL_NVIC_SetPriorityGrouping(c.group);
    HAL_NVIC_SetPriority(c.irq, c.preempt, c.sub);
    EXPECT_EQ(IrqPriorityByte(c.irq), c.expected) << "irq " << c.irq << " group " << c.group;
  }
}

TEST_F(Stm32f1Hal, PriorityOfOneInterruptLeavesItsNeighboursAlone) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // Interrupt 7 holds the last byte of its word. Interrupt 6 shares that word and 8 starts the
  // next one, so a wrong shift or offset in either later call would overwrite the 0x70.
  HAL_NVIC_SetPriority(EXTI1_IRQn, 7, 0);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_SetPriority(EXTI2_IRQn, 0, 0);
  EXPECT_EQ(IrqPriorityByte(EXTI1_IRQn), 0x70);
}

TEST_F(Stm32f1Hal, EnableAndDisableUseTheSetAndClearRegisters) {
  struct Case {
    IRQn_Type irq;
    uintptr_t word;
    uint32_t bit;
  };
  // Each word covers 32 interrupts: USART1 is number 37, thus word offset 4 and bit 5, and number
  // 59 gives the same word and bit 27.
  const Case cases[] = {{EXTI0_IRQn, 0, 1U << 6},
                        {EXTI1_IRQn, 0, 1U << 7},
                        {USART1_IRQn, 4, 1U << 5},
                        {DMA2_Channel4_5_IRQn, 4, 1U << 27}};
  for (const Case& c : cases) {
    SetUp();
    HAL_NVIC_EnableIRQ(c.irq);
    EXPECT_EQ(bus.Peek(NVIC_ISER + c.word), c.bit);
    EXPECT_EQ(NVIC_GetEnableIRQ(c.irq), 1U);
    HAL_NVIC_DisableIRQ(c.irq);
    // Checked in the log, since reading the clear register returns what is still enabled and not
    // what was written.
    EXPECT_GE(bus.FirstWrite(NVIC_ICER + c.word, 0xFFFFFFFFU, c.bit), 0);
    EXPECT_EQ(NVIC_GetEnableIRQ(c.irq), 0U);
  }
}

TEST_F(Stm32f1Hal, PendingStateComesFromTheSetPendingRegister) {
  // Bit 6 belongs to EXTI0; its neighbour EXTI1 at bit 7 must still read as not pending.
  bus.Poke(NVIC_ISPR, 1U << 6);
  EXPECT_EQ(HAL_NVIC_GetPendingIRQ(EXTI0_IRQn), 1U);
  EXPECT_EQ(HAL_NVIC_GetPendingIRQ(EXTI1_IRQn), 0U);
}

// ---------------------------------------------------------------- clocks

TEST_F(Stm32f1Hal, BoardClockTreeRunsThePllFromTheCrystalAt48MHz) {
  StartClocks();

  const uint32_t cr = bus.Peek(RCC_CR);
  EXPECT_NE(cr & RCC_CR_HSEON, 0U);
  EXPECT_EQ(cr & RCC_CR_HSEBYP, 0U);
  EXPECT_NE(cr & RCC_CR_PLLON, 0U);
  const uint32_t cfgr = bus.Peek(RCC_CFGR);
  EXPECT_NE(cfgr & RCC_CFGR_PLLSRC, 0U);
  EXPECT_EQ(cfgr & RCC_CFGR_PLLXTPRE, 0U);
  // The field holds the factor minus 2 here, so x6 reads as 4.
  EXPECT_EQ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos, 0x4U);  // x6
  EXPECT_EQ(cfgr & RCC_CFGR_SW_Msk, RCC_CFGR_SW_PLL);
  EXPECT_EQ((cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos, 0U);    // AHB /1
  // APB divider codes start at 4 for /2; codes below that mean no division.
  EXPECT_EQ((cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos, 4U);  // APB1 /2
  EXPECT_EQ((cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos, 0U);  // APB2 /1
  EXPECT_EQ(bus.Peek(FLASH_ACR) & FLASH_ACR_LATENCY_Msk, 1U);
  EXPECT_NE(bus.Peek(FLASH_ACR) & FLASH_ACR_PRFTBE, 0U);

  EXPECT_EQ(SystemCoreClock, 48000000U);
  // The reload value is one less than the cycles in a tick, as the counter also spends a cycle at
  // 0: 48000 cycles make 1 ms at 48 MHz.
  EXPECT_EQ(bus.Peek(SYSTICK_LOAD), 48000U - 1U);
  EXPECT_EQ(SysTickPriorityByte(), 0xF0);
  EXPECT_EQ(uwTickPrio, 15U);
}

TEST_F(Stm32f1Hal, FlashWaitStateIsInPlaceBeforeThePllClocksTheCore) {
  StartClocks();
  // Positions in the write log stand for time. Above 24 MHz the flash needs a wait state, so
  // switching first would let the core fetch faster than the flash can deliver.
  const long latency = bus.FirstWrite(FLASH_ACR, FLASH_ACR_LATENCY_Msk, 1U);
  const long pllSwitch = bus.FirstWrite(RCC_CFGR, RCC_CFGR_SW_Msk, RCC_CFGR_SW_PLL);
  ASSERT_GE(latency, 0);
  ASSERT_GE(pllSwitch, 0);
  EXPECT_LT(latency, pllSwitch);
}

TEST_F(Stm32f1Hal, PllIsProgrammedWhileItIsOff) {
  StartClocks();
  // The hardware takes the multiplier only while the PLL is off. The model stores it at any time,
  // so the order has to be proved from the log.
  const long mul = bus.FirstWrite(RCC_CFGR, RCC_CFGR_PLLMUL_Msk, RCC_PLL_MUL6);
  const long on = bus.FirstWrite(RCC_CR, RCC_CR_PLLON, RCC_CR_PLLON);
  ASSERT_GE(mul, 0);
  ASSERT_GE(on, 0);
  EXPECT_LT(mul, on);
}

TEST_F(Stm32f1Hal, ClockSetUpFailuresEndInTheirTimeOuts) {
  struct Case {
    const char* name;
    bool crystal, pll, clockSwitch;
    HAL_StatusTypeDef osc, clk;
    uint32_t minTicks;  // the time-out that has to pass first
  };
  // In the first two rows the oscillator step times out and the clock step then refuses a PLL that
  // is not ready. In the third the PLL runs, but the switch status stays on the old source until
  // the 5000 ticks are used up.
  const Case cases[] = {
      {"no crystal", false, true, true, HAL_TIMEOUT, HAL_ERROR, HSE_STARTUP_TIMEOUT},
      {"PLL never locks", true, false, true, HAL_TIMEOUT, HAL_ERROR, 2},
      {"clock switch never follows", true, true, false, HAL_OK, HAL_TIMEOUT, 5000},
  };
  for (const Case& c : cases) {
    SetUp();
    // Set after SetUp, whose Reset turns the switches back on.
    bus.crystalStarts = c.crystal;
    bus.pllLocks = c.pll;
    bus.clockSwitchFollows = c.clockSwitch;
    HAL_Init();
    RCC_OscInitTypeDef osc = BoardOscillators();
    RCC_ClkInitTypeDef clk = BoardClocks();
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), c.osc) << c.name;
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), c.clk) << c.name;
    // SetUp put the tick at 0, so its value is the time spent in both calls together. The upper
    // bound leaves a few ticks for the polling itself.
    EXPECT_GE(HAL_GetTick(), c.minTicks) << c.name;
    EXPECT_LT(HAL_GetTick(), c.minTicks + 10U) << c.name;
    EXPECT_EQ(SystemCoreClock, 16000000U) << c.name << ": no clock change took effect";
  }
}

TEST_F(Stm32f1Hal, SwitchToAPllThatIsNotRunningIsRefusedUntouched) {
  RCC_ClkInitTypeDef clk = BoardClocks();
  // No oscillator set-up has run, so PLLRDY is still clear, and the selection must stay on the
  // internal oscillator.
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_ERROR);
  EXPECT_EQ(bus.Peek(RCC_CFGR) & RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSI);
}

TEST_F(Stm32f1Hal, OscillatorsClockingTheCoreAreNotSwitchedOff) {
  StartClocks();
  RCC_OscInitTypeDef off = {};
  off.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  // The crystal clocks the core indirectly, through the PLL, and that must be enough for a
  // refusal.
  off.HSEState = RCC_HSE_OFF;
  EXPECT_EQ(HAL_RCC_OscConfig(&off), HAL_ERROR);
  RCC_OscInitTypeDef pllOff = {};
  // A separate record that asks just for the PLL to stop, so this refusal does not depend on the
  // crystal's.
  pllOff.PLL.PLLState = RCC_PLL_OFF;
  EXPECT_EQ(HAL_RCC_OscConfig(&pllOff), HAL_ERROR);
  EXPECT_NE(bus.Peek(RCC_CR) & RCC_CR_HSEON, 0U);
  EXPECT_NE(bus.Peek(RCC_CR) & RCC_CR_PLLON, 0U);
}

TEST_F(Stm32f1Hal, PeripheralClockEnablesAddToTheOnesAlreadyOn) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN);
  // The second call must keep the bit set by the first; a plain write would stop port F's clock
  // again.
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPAEN);
  HAL_RCC_APB1ClockEnable(RCC_APB1ENR_PWREN);
  EXPECT_EQ(bus.Peek(RCC_APB2ENR), RCC_APB2ENR_IOPFEN | RCC_APB2ENR_IOPAEN);
  EXPECT_EQ(bus.Peek(RCC_APB1ENR), RCC_APB1ENR_PWREN);
}

TEST_F(Stm32f1Hal, SerialWireOnlyIgnoresTheUndefinedReadBackAndKeepsOtherRemaps) {
  bus.Poke(AFIO_MAPR, 1U << 2);   // USART1 remap bit, must survive
  bus.swjReadNoise = 0x7U << 24;  // the SWJ_CFG bits read back as garbage
  // Merging into the value as read would give 0x7 | 0x2 = 0x7 in the field, so the driver has to
  // clear the field before it sets the new code.
  HAL_AFIO_SetSwjConfig(AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
  EXPECT_EQ(bus.Peek(AFIO_MAPR), (0x2U << 24) | (1U << 2));
}

// ---------------------------------------------------------------- GPIO

TEST_F(Stm32f1Hal, BoardPinMapLandsInTheControlRegisters) {
  // Port F: DIO0..DIO5 rising-edge inputs with pull-down; reset and the
  // antenna switch as slow push-pull outputs.
  InitPins(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  // Pins 6, 7 and 8 straddle the two control registers: 6 and 7 become the leading 22 of CRL, and
  // 8 the last digit of CRH.
  InitPins(GPIOF, 0x1C0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  // Port A: debug lines (slow), chip select (fast), SPI1 and USART1 pins.
  InitPins(GPIOA, 0x3, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  // The mask 0x10 is pin 4, whose digit in CRL becomes 3.
  InitPins(GPIOA, 0x10, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_5 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_6, GPIO_MODE_INPUT, GPIO_NOPULL, 0);
  InitPins(GPIOA, GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_10, GPIO_MODE_INPUT, GPIO_NOPULL, 0);

  // Fields per pin, pin 7 leftmost: 8 = input pull, 2 = output PP 2 MHz,
  // 3 = output PP 50 MHz, B = AF PP 50 MHz, 4 = floating input (reset value).
  EXPECT_EQ(bus.Peek(Port(GPIOF) + GPIO_CRL), 0x22888888U);
  EXPECT_EQ(bus.Peek(Port(GPIOF) + GPIO_CRH), 0x44444442U);
  EXPECT_EQ(bus.Peek(Port(GPIOA) + GPIO_CRL), 0xB4B34422U);
  // Pin 8 is the rightmost digit, so the B belongs to pin 9; pin 10 beside it stays a floating
  // input.
  EXPECT_EQ(bus.Peek(Port(GPIOA) + GPIO_CRH), 0x444444B4U);
  // Pull-up and pull-down share the configuration digit 8; the output register bit tells them
  // apart, and 0 means down.
  EXPECT_EQ(bus.Peek(Port(GPIOF) + GPIO_ODR) & 0x3FU, 0U);  // pull-downs
}

TEST_F(Stm32f1Hal, PullUpAndPullDownAreChosenThroughTheOutputRegister) {
  bus.Poke(Port(GPIOB) + GPIO_ODR, 0xFF00U);
  InitPins(GPIOB, GPIO_PIN_1 | GPIO_PIN_9, GPIO_MODE_INPUT, GPIO_PULLUP, 0);
  InitPins(GPIOB, GPIO_PIN_8, GPIO_MODE_INPUT, GPIO_PULLDOWN, 0);
  // From 0xFF00, the pull-up sets bit 1 and finds bit 9 already set, and the pull-down clears bit
  // 8, which leaves 0xFE02.
  EXPECT_EQ(bus.Peek(Port(GPIOB) + GPIO_ODR), 0xFE02U);
  EXPECT_EQ(bus.Peek(Port(GPIOB) + GPIO_CRL), 0x44444484U);
  EXPECT_EQ(bus.Peek(Port(GPIOB) + GPIO_CRH), 0x44444488U);
}

TEST_F(Stm32f1Hal, PullLevelIsSetBeforeThePinBecomesAPulledInput) {
  bus.Poke(Port(GPIOF) + GPIO_ODR, 0x3FU);  // would pull up if configured first
  InitPins(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  // Bits 16 to 21 of the set/reset register clear outputs 0 to 5. In the other order, the pins
  // would be pulled up for a moment and could raise a false edge.
  const long level = bus.FirstWrite(Port(GPIOF) + GPIO_BSRR, 0xFFFFFFFFU, 0x3FU << 16);
  const long config = bus.FirstWrite(Port(GPIOF) + GPIO_CRL);
  ASSERT_GE(level, 0);
  ASSERT_GE(config, 0);
  EXPECT_LT(level, config);
}

TEST_F(Stm32f1Hal, RisingEdgeInterruptRoutesAndUnmasksOnlyItsLines) {
  bus.Poke(AFIO_EXTICR1 + 4U, 0x1U << 8);  // line 6 routed to port B: must stay
  bus.Poke(EXTI_IMR, 1U << 6);
  // A rising-edge set-up has to clear these as well, or the lines would fire on both edges.
  bus.Poke(EXTI_FTSR, 0x3FU);  // stale falling triggers on the DIO lines
  InitPins(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);

  EXPECT_NE(bus.Peek(RCC_APB2ENR) & RCC_APB2ENR_AFIOEN, 0U);
  EXPECT_EQ(bus.Peek(AFIO_EXTICR1), 0x5555U);      // lines 0..3 -> port F (5)
  EXPECT_EQ(bus.Peek(AFIO_EXTICR1 + 4U), 0x155U);  // lines 4, 5 -> F; line 6 -> B
  EXPECT_EQ(bus.Peek(EXTI_IMR), 0x7FU);
  EXPECT_EQ(bus.Peek(EXTI_RTSR), 0x3FU);
  EXPECT_EQ(bus.Peek(EXTI_FTSR), 0U);
  EXPECT_EQ(bus.Peek(EXTI_EMR), 0U);
}

TEST_F(Stm32f1Hal, PinWritesAreOneSetResetWriteLeavingOtherPinsAlone) {
  struct Case {
    uint16_t pins;
    GPIO_PinState level;
    uint32_t bsrr;
    uint32_t odr;
  };
  // Starting from 0x0301, setting pin 6 gives 0x0341, resetting pins 7 and 8 gives 0x0201, and
  // resetting pin 0 gives 0x0300.
  const Case cases[] = {
      {GPIO_PIN_6, GPIO_PIN_SET, 0x0040U, 0x0341U},
      {GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_RESET, 0x01800000U, 0x0201U},
      {GPIO_PIN_0, GPIO_PIN_RESET, 0x00010000U, 0x0300U},
  };
  for (const Case& c : cases) {
    SetUp();
    bus.Poke(Port(GPIOF) + GPIO_ODR, 0x0301U);
    HAL_GPIO_WritePin(GPIOF, c.pins, c.level);
    // Reset and Poke do not log, so the pin write must be the sole entry. A single set/reset write
    // also leaves no gap in which an interrupt could change other pins.
    ASSERT_EQ(bus.writes.size(), 1U);
    EXPECT_EQ(bus.writes[0].address, Port(GPIOF) + GPIO_BSRR);
    EXPECT_EQ(bus.writes[0].value, c.bsrr);
    EXPECT_EQ(bus.Peek(Port(GPIOF) + GPIO_ODR), c.odr);
  }
}

TEST_F(Stm32f1Hal, ReadPinReportsTheInputLevel) {
  // Pokes the input register, as the model does not derive input levels from anything else.
  bus.Poke(Port(GPIOF) + GPIO_IDR, 0x0002U);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_0), GPIO_PIN_RESET);
}

TEST_F(Stm32f1Hal, ExtiHandlerClearsOnlyItsPendingLineThenCallsTheHook) {
  bus.Poke(EXTI_PR, 0x3U);  // lines 0 and 1 pending
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
  EXPECT_EQ(bus.Peek(EXTI_PR), 0x2U);
  EXPECT_EQ(hooks.extiCallbacks, std::vector<uint16_t>{GPIO_PIN_0});

  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2);  // not pending: nothing
  EXPECT_EQ(hooks.extiCallbacks.size(), 1U);
  EXPECT_EQ(bus.Peek(EXTI_PR), 0x2U);
}

// ---------------------------------------------------------------- SPI

class Stm32f1Spi : public Stm32f1Hal {
 protected:
  // Leaves an initialised SPI1 handle and an empty write log, so the log then holds just what the
  // test itself causes.
  void SetUp() override {
    Stm32f1Hal::SetUp();
    spi = BoardSpi();
    ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
    bus.writes.clear();
  }
  SPI_HandleTypeDef spi;
};

TEST_F(Stm32f1Spi, InitMakesAMode0MasterAtPclkOver8WithSoftwareChipSelect) {
  // SSM with SSI set holds the internal select high; otherwise a low level there would throw the
  // peripheral out of master mode. The code 2 in BR divides by 8.
  EXPECT_EQ(bus.Peek(SPI1_BASE + SPI_CR1),
            SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (0x2U << SPI_CR1_BR_Pos) | SPI_CR1_SPE);
  EXPECT_EQ(bus.Peek(SPI1_BASE + SPI_CR2), 0U);
  EXPECT_EQ(hooks.spiMsp, std::vector<SPI_HandleTypeDef*>{&spi});
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
}

TEST_F(Stm32f1Spi, TransmitReceiveExchangesByteForByte) {
  // SPI swaps bytes in both directions at once, so the first answer arrives while the command 0x42
  // goes out and carries no data; the test checks the two after it.
  bus.spiMiso = {0x00, 0x12, 0x34};
  uint8_t tx[3] = {0x42, 0x00, 0x00};
  uint8_t rx[3] = {};
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 3, 500), HAL_OK);
  EXPECT_EQ(bus.spiMosi, (std::vector<uint8_t>{0x42, 0x00, 0x00}));
  EXPECT_EQ(rx[1], 0x12);
  EXPECT_EQ(rx[2], 0x34);
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
}

TEST_F(Stm32f1Spi, TransmitSendsEveryByteAndLeavesNoAnswerBehind) {
  uint8_t tx[4] = {0x81, 1, 2, 3};
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 4, 500), HAL_OK);
  EXPECT_EQ(bus.spiMosi, (std::vector<uint8_t>{0x81, 1, 2, 3}));
  // The device answers even a pure transmission, so the driver has to discard those bytes. A set
  // RXNE here would hand an old byte to the next transfer.
  EXPECT_EQ(bus.Peek(SPI1_BASE + SPI_SR) & SPI_SR_RXNE, 0U);
}

TEST_F(Stm32f1Spi, AStaleReceivedByteDoesNotShiftTheAnswers) {
  // Plants an unread byte without a bus access. Unless the driver drains it first, the model
  // reports an overrun, loses the first answer and returns 0xEE as rx[0].
  bus.Poke(SPI1_BASE + SPI_DR, 0xEE);
  bus.Poke(SPI1_BASE + SPI_SR, SPI_SR_TXE | SPI_SR_RXNE);
  bus.spiMiso = {0x00, 0x6C};
  uint8_t tx[2] = {0x06, 0x00};
  uint8_t rx[2] = {};
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_OK);
  EXPECT_EQ(rx[0], 0x00);
  EXPECT_EQ(rx[1], 0x6C);
}

TEST_F(Stm32f1Spi, BusyHandleIsRefusedWithoutTouchingTheBus) {
  spi.State = HAL_SPI_STATE_BUSY_TX_RX;  // a frame in progress, interrupted
  uint8_t tx[2] = {0x01, 0x02};
  uint8_t rx[2] = {};
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 2, 500), HAL_BUSY);
  EXPECT_TRUE(bus.spiMosi.empty());
  // The refused calls must leave the state as it is, because it belongs to the transfer they
  // interrupted.
  EXPECT_EQ(spi.State, HAL_SPI_STATE_BUSY_TX_RX);
}

TEST_F(Stm32f1Spi, SilentPeripheralTimesOutAfterTheWholeBudgetAndFreesTheHandle) {
  // Bytes are still clocked out but RXNE stays clear, so the wait for the first answer has to end
  // by time-out.
  bus.spiAnswers = false;
  uint8_t tx[2] = {0x01, 0x02};
  uint8_t rx[2] = {};
  const uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_TIMEOUT);
  EXPECT_GE(HAL_GetTick() - start, 500U);
  // The 500 ticks cover the whole call; a fresh budget for each byte would overshoot this bound.
  EXPECT_LT(HAL_GetTick() - start, 510U);
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(spi.ErrorCode, HAL_SPI_ERROR_FLAG);
}

TEST_F(Stm32f1Spi, UnsupportedFrameFormatsAreRefused) {
  // Starts from the valid board record and changes one field, so the refusal can be put down to
  // that field.
  SPI_HandleTypeDef wide = BoardSpi();
  wide.Init.DataSize = SPI_DATASIZE_16BIT;
  EXPECT_EQ(HAL_SPI_Init(&wide), HAL_ERROR);
  SPI_HandleTypeDef rxOnly = BoardSpi();
  rxOnly.Init.Direction = SPI_DIRECTION_2LINES_RXONLY;
  EXPECT_EQ(HAL_SPI_Init(&rxOnly), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
}

// ---------------------------------------------------------------- UART

TEST_F(Stm32f1Hal, UartDividerFollowsTheBusClockOfItsInstance) {
  struct Case {
    uint32_t coreClock;
    uint32_t ppre1, ppre2;  // APB divider codes
    USART_TypeDef* instance;
    uint32_t baud;
    uint32_t brr;
  };
  // The divider is the bus clock over the baud rate, rounded to nearest: (48000000 + 57600) /
  // 115200 = 417 = 0x1A1. PPRE code 4 halves the core clock and 5 quarters it, so the last row
  // divides 12 MHz by 9600 and gets 1250 = 0x4E2.
  const Case cases[] = {
      {48000000, 4, 0, USART1, 115200, 0x1A1},  // the board: PCLK2 48 MHz
      {8000000, 0, 0, USART1, 115200, 0x045},   // still on the internal oscillator
      {48000000, 4, 0, USART2, 115200, 0x0D0},  // PCLK1 24 MHz
      {48000000, 0, 5, USART1, 9600, 0x4E2},    // PCLK2 12 MHz
  };
  for (const Case& c : cases) {
    SetUp();
    // The core clock and the prescaler bits are set directly, which allows combinations that the
    // board's own clock set-up does not produce.
    SystemCoreClock = c.coreClock;
    bus.Poke(RCC_CFGR, (c.ppre1 << RCC_CFGR_PPRE1_Pos) | (c.ppre2 << RCC_CFGR_PPRE2_Pos));
    UART_HandleTypeDef uart = BoardUart(c.instance);
    uart.Init.BaudRate = c.baud;
    ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
    const uintptr_t base = reinterpret_cast<uintptr_t>(c.instance);
    EXPECT_EQ(bus.Peek(base + USART_BRR), c.brr) << c.coreClock << " " << c.baud;
  }
}

TEST_F(Stm32f1Hal, UartInitEnablesTransmitterReceiverAndTheUsart) {
  StartClocks();
  UART_HandleTypeDef uart = BoardUart();
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  EXPECT_EQ(bus.Peek(USART1_BASE + USART_CR1), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  // Zero here means one stop bit with LIN and clock output off; zero in CR3 means no flow control.
  EXPECT_EQ(bus.Peek(USART1_BASE + USART_CR2), 0U);
  EXPECT_EQ(bus.Peek(USART1_BASE + USART_CR3), 0U);
  EXPECT_EQ(bus.Peek(USART1_BASE + USART_BRR), 0x1A1U);
  EXPECT_EQ(hooks.uartMsp, std::vector<UART_HandleTypeDef*>{&uart});
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST_F(Stm32f1Hal, UartInitRefusesWhatItCannotProgram) {
  UART_HandleTypeDef zero = BoardUart();
  zero.Init.BaudRate = 0;
  EXPECT_EQ(HAL_UART_Init(&zero), HAL_ERROR);
  UART_HandleTypeDef tooFast = BoardUart();
  // (16000000 + 2000000) / 4000000 gives 4, a quarter in units of 1/16, while the receiver needs
  // at least 16 clocks per bit.
  tooFast.Init.BaudRate = 4000000;  // divider below 1 at 16 MHz
  EXPECT_EQ(HAL_UART_Init(&tooFast), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
  // All refusals come before the MspInit call, so a rejected handle leaves pins and clocks
  // untouched.
  EXPECT_TRUE(hooks.uartMsp.empty());
}

class Stm32f1Uart : public Stm32f1Hal {
 protected:
  void SetUp() override {
    Stm32f1Hal::SetUp();
    // Set by hand instead of through StartClocks. The prescaler bits are 0 after Reset, so PCLK2
    // equals this value.
    SystemCoreClock = 48000000U;
    uart = BoardUart();
    ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  }
  std::string Sent() const {
    // The model creates the entry with the first character, so a missing one means that nothing
    // was sent.
    auto it = bus.uartOut.find(USART1_BASE);
    return it == bus.uartOut.end() ? std::string()
                                   : std::string(it->second.begin(), it->second.end());
  }
  UART_HandleTypeDef uart;
};

TEST_F(Stm32f1Uart, TransmitShiftsOutEveryByteAndWaitsForCompletion) {
  // In the model, TXE and TC stay set while uartShifts is on, so the waits find their flags
  // already up.
  const uint8_t text[] = {'o', 'k', '\r', '\n'};
  EXPECT_EQ(HAL_UART_Transmit(&uart, text, 4, 100), HAL_OK);
  EXPECT_EQ(Sent(), "ok\r\n");
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST_F(Stm32f1Uart, NestedTransmitFromAnInterruptIsRefusedAndTheOuterByteCompletes) {
  HAL_StatusTypeDef nested = HAL_OK;
  bool interrupted = false;
  // Plays an interrupt that arrives between the write to the data register and the wait for
  // completion, when gState is still BUSY_TX. The captured locals die with the test; the next
  // Reset drops the hook.
  bus.onUartWrite = [this, &nested, &interrupted](std::uintptr_t) {
    // Fires once. Without this guard, a nested call that was wrongly accepted would trigger the
    // hook again and recurse without end.
    if (!interrupted) {
      interrupted = true;
      const uint8_t c = '!';
      nested = HAL_UART_Transmit(&uart, &c, 1, 100);
    }
  };
  const uint8_t c = 'a';
  EXPECT_EQ(HAL_UART_Transmit(&uart, &c, 1, 100), HAL_OK);
  EXPECT_EQ(nested, HAL_BUSY);
  EXPECT_EQ(Sent(), "a");
}

TEST_F(Stm32f1Uart, StuckTransmitterTimesOutAndTheNextCallMayTryAgain) {
  // TXE is set at first, so 'a' goes out; the flags then stay down and 'b' waits until the
  // time-out.
  bus.uartShifts = false;
  const uint8_t text[] = {'a', 'b'};
  const uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&uart, text, 2, 100), HAL_TIMEOUT);
  EXPECT_GE(HAL_GetTick() - start, 100U);
  EXPECT_LT(HAL_GetTick() - start, 110U);
  EXPECT_EQ(Sent(), "a");
  // The handle must be ready again after the failure, or all later calls would return HAL_BUSY.
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST_F(Stm32f1Uart, UninitialisedHandleSendsNothing) {
  UART_HandleTypeDef fresh = {};
  fresh.Instance = USART1;
  const uint8_t c = 'x';
  // The state is checked before the data, so a handle that was not initialised gets HAL_BUSY
  // rather than HAL_ERROR.
  EXPECT_EQ(HAL_UART_Transmit(&fresh, &c, 1, 100), HAL_BUSY);
  EXPECT_EQ(Sent(), "");
}

}  // namespace
