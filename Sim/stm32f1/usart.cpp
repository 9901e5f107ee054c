/*
 * Models the transmit half of a serial port with a register table and one scheduled event that
 * marks the end of the frame in progress. A DR write loads tdr_; start_char hands the byte to the
 * observers and arms the event; end_char then sends the next loaded byte or sets TC. An idle frame
 * uses the same event, so shifting_ must be tested before either kind of frame is started from a
 * register write.
 */
#include "usart.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kTxPin = 9;  // PA9
constexpr std::uint32_t kSrClearedByZero = 0x0360u;  // CTS, LBD, TC, RXNE

constexpr Field kSrFields[] = {
    {"PE", 0, 1, "parity error"},       {"FE", 1, 1, "framing error"},
    {"NE", 2, 1, "noise error"},        {"ORE", 3, 1, "overrun error"},
    {"IDLE", 4, 1, "idle line"},        {"RXNE", 5, 1, "receive data register not empty"},
    {"TC", 6, 1, "transmission complete"}, {"TXE", 7, 1, "transmit data register empty"},
    {"LBD", 8, 1, "LIN break detected"}, {"CTS", 9, 1, "CTS changed"},
};
constexpr Field kDrFields[] = {{"DR", 0, 9, "data"}};
constexpr Field kBrrFields[] = {
    {"DIV_Fraction", 0, 4, "USARTDIV fraction (sixteenths)"},
    {"DIV_Mantissa", 4, 12, "USARTDIV mantissa"},
};
constexpr Field kCr1Fields[] = {
    {"SBK", 0, 1, "send break"},        {"RWU", 1, 1, "receiver wake-up"},
    {"RE", 2, 1, "receiver enable"},    {"TE", 3, 1, "transmitter enable"},
    {"IDLEIE", 4, 1, "IDLE interrupt enable"}, {"RXNEIE", 5, 1, "RXNE interrupt enable"},
    {"TCIE", 6, 1, "TC interrupt enable"}, {"TXEIE", 7, 1, "TXE interrupt enable"},
    {"PEIE", 8, 1, "PE interrupt enable"}, {"PS", 9, 1, "odd parity"},
    {"PCE", 10, 1, "parity control enable"}, {"WAKE", 11, 1, "wake-up method"},
    {"M", 12, 1, "9 data bits"},        {"UE", 13, 1, "USART enable"},
};
constexpr Field kCr2Fields[] = {
    {"ADD", 0, 4, "node address"},      {"LBDL", 5, 1, "LIN break length"},
    {"LBDIE", 6, 1, "LIN break interrupt enable"}, {"LBCL", 8, 1, "last bit clock pulse"},
    {"CPHA", 9, 1, "clock phase"},      {"CPOL", 10, 1, "clock polarity"},
    {"CLKEN", 11, 1, "clock enable"},   {"STOP", 12, 2, "stop bits: 1, 0.5, 2, 1.5"},
    {"LINEN", 14, 1, "LIN mode enable"},
};
constexpr Field kCr3Fields[] = {
    {"EIE", 0, 1, "error interrupt enable"}, {"IREN", 1, 1, "IrDA enable"},
    {"IRLP", 2, 1, "IrDA low power"},   {"HDSEL", 3, 1, "half-duplex"},
    {"NACK", 4, 1, "smartcard NACK"},   {"SCEN", 5, 1, "smartcard mode"},
    {"DMAR", 6, 1, "DMA receive"},      {"DMAT", 7, 1, "DMA transmit"},
    {"RTSE", 8, 1, "RTS enable"},       {"CTSE", 9, 1, "CTS enable"},
    {"CTSIE", 10, 1, "CTS interrupt enable"},
};
constexpr Field kGtprFields[] = {
    {"PSC", 0, 8, "prescaler"},
    {"GT", 8, 8, "guard time"},
};

// DR reads 0: nothing is received.
constexpr Register kTable[] = {
    {Usart::SR, "SR", Usart::SR_TXE | Usart::SR_TC, 0, 0, kSrClearedByZero, kNoHooks, "status",
     kSrFields},
    {Usart::DR, "DR", 0, 0, 0, 0, kWriteHook, "data", kDrFields},
    {Usart::BRR, "BRR", 0, 0xFFFFu, 0, 0, kNoHooks, "baud rate", kBrrFields},
    {Usart::CR1, "CR1", 0, 0x3FFFu, 0, 0, kWriteHook, "control 1", kCr1Fields},
    {Usart::CR2, "CR2", 0, 0x7F7Fu, 0, 0, kNoHooks, "control 2", kCr2Fields},
    {Usart::CR3, "CR3", 0, 0x07FFu, 0, 0, kNoHooks, "control 3", kCr3Fields},
    {Usart::GTPR, "GTPR", 0, 0xFFFFu, 0, 0, kNoHooks, "guard time and prescaler", kGtprFields},
};
// Stop bits in half bits, by CR2 STOP code: 1, 0.5, 2, 1.5.
constexpr std::uint32_t kStopHalfBits[4] = {2, 1, 4, 3};
}  // namespace

// Works in half bits so that 0.5 and 1.5 stop bits stay whole numbers. With M clear and one stop
// bit that is 2 * 9 + 2 = 20; at PCLK2 72 MHz and BRR 625 the frame takes 20 * 625 / 2 = 6250
// clocks, about 86.8 us.
Time Usart::char_time() const {
  const std::uint64_t pclk = mcu_.rcc().pclk2_hz();
  // BRR is 0 after reset, and a frame would then take no time; a value below 16 counts as 16.
  const std::uint64_t divider = brr() < 16 ? 16 : brr();
  const std::uint64_t half_bits =
      2 * (1 + ((stored(kCr1) & CR1_M) ? 9 : 8)) + kStopHalfBits[(stored(kCr2) >> 12) & 0x3u];
  return (half_bits * divider * kSec / 2 + pclk / 2) / pclk;
}

Usart::Usart(Mcu& mcu)
    : Peripheral("USART1", kBase, kTable), mcu_(mcu), char_event_(mcu.scheduler(), [this] { end_char(); }) {}

void Usart::on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                     std::uint32_t mask) {
  if (index == kDr) {
    // A write that leaves out the low byte loads nothing.
    if (!(mask & 0xFFu)) return;
    tdr_ = static_cast<std::uint8_t>(value);
    tdr_full_ = true;
    // Must come before start_char, which sets TXE again: with the shifter idle the flag ends up
    // set, else it stays clear until end_char takes the byte.
    stored(kSr) &= ~(SR_TXE | SR_TC);
    if (!shifting_ && transmitter_on()) start_char(tdr_);
    return;
  }
  // CR1: the transmitter, once enabled, first sends an idle frame.
  const bool was_on = (old & CR1_UE) && (old & CR1_TE);
  // transmitter_on reads the stored register, so the new value goes in first; was_on comes from
  // the old one.
  stored(kCr1) = next;
  if (transmitter_on() && !was_on && !shifting_) start_idle_frame();
}

void Usart::on_reset() {
  // Keeps end_char from running on the reset state.
  char_event_.cancel();
  tdr_ = 0;
  tdr_full_ = false;
  shifting_ = false;
}

void Usart::start_char(std::uint8_t byte) {
  tdr_full_ = false;
  shifting_ = true;
  stored(kSr) = (stored(kSr) | SR_TXE) & ~SR_TC;
  if (!mcu_.gpio(Port::A).is_alternate_output(kTxPin)) {
    mcu_.warn(Warning::Misuse, "USART1 transmits while PA9 (TX) is not an alternate-function output: "
              "nothing reaches the console");
  } else {
    observers_.notify(static_cast<char>(byte), mcu_.now());
  }
  // The length is fixed at the start, so a later BRR, CR1 or CR2 write does not move the end of
  // the running frame.
  char_event_.after(char_time());
}

// SR is left alone here; a byte written meanwhile waits in tdr_ until end_char.
void Usart::start_idle_frame() {
  shifting_ = true;
  char_event_.after(char_time());
}

// If the transmitter was switched off with a byte loaded, the byte stays in tdr_ with TC clear and
// goes out after the idle frame of the next enable.
void Usart::end_char() {
  shifting_ = false;
  if (!tdr_full_) {
    stored(kSr) |= SR_TC;  // nothing loaded: the transmission is complete
  } else if (transmitter_on()) {
    start_char(tdr_);
  }
}

}  // namespace sim
