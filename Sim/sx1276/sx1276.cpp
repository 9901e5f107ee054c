// SX1276 model: registers, SPI framing, reset, operating modes, DIO lines
// and the frame observers. The LoRa and FSK modems are in sx1276_lora.cpp and
// sx1276_fsk.cpp.
#include "sx1276_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace sim {

using namespace sx1276;

namespace {

// Relies on the order of the mode codes: sleep and standby lie below kFsTx, the synthesizer,
// transmit, receive and CAD modes at or above it.
bool is_rf_mode(std::uint8_t mode) { return mode >= kFsTx; }

// RSSI registers: the offset of the RF port in use, the high-frequency port
// above 525 MHz.
constexpr double kHighBandFrom = 525e6;         // Hz
constexpr double kRssiOffsetHighBand = -157.0;  // dBm
constexpr double kRssiOffsetLowBand = -164.0;   // dBm

// Programmed output power (RegPaConfig): Pout = Pmax - (15 - OutputPower),
// with Pmax 17 dBm on PA_BOOST, 20 dBm there with the high-power DAC
// (RegPaDac), and 10.8 + 0.6 * MaxPower dBm on RFO.
constexpr double kOutputPowerSteps = 15.0;
constexpr double kPaBoostMax = 17.0;
constexpr double kPaBoostHighPowerMax = 20.0;
constexpr double kRfoMaxBase = 10.8;
constexpr double kRfoMaxStep = 0.6;

// Over-current limit of RegOcp (OcpOn set): Imax = 45 + 5 * OcpTrim mA up
// to 120 mA, -30 + 10 * OcpTrim mA up to 240 mA, and 240 mA for higher trims.
constexpr int kOcpFineTrimLast = 15;
constexpr int kOcpCoarseTrimLast = 27;
// The pieces meet without a gap: trim 15 gives 45 + 75 = 120 mA, trim 16 gives -30 + 160 = 130 mA,
// trim 27 gives 240 mA, and so does 28 or more.
double ocp_limit_ma(int trim) {
  if (trim <= kOcpFineTrimLast) return 45.0 + 5.0 * trim;
  if (trim <= kOcpCoarseTrimLast) return -30.0 + 10.0 * trim;
  return 240.0;
}

// Supply current of an amplifier at an output power: an idle part and a part
// in proportion to the RF power it puts out.
struct PaSupply {
  double idle_ma;
  double ma_per_mw;
  // The power is turned from dBm into mW first: +20 dBm is 100 mW, so PA_BOOST draws 54 + 0.66 *
  // 100 = 120 mA.
  double current_ma(double dbm) const { return idle_ma + ma_per_mw * std::pow(10.0, dbm / 10.0); }
};
// Through the chip's supply currents in transmission: PA_BOOST 87 mA at
// +17 dBm and 120 mA at +20 dBm; RFO 20 mA at +7 dBm and 29 mA at +13 dBm.
constexpr PaSupply kPaBoostSupply{54.0, 0.66};
constexpr PaSupply kRfoSupply{17.0, 0.6};
// Rounding slack when the draw meets the limit exactly, mA.
constexpr double kCurrentSlack = 1e-9;
// An amplifier held at or below its idle current puts out next to nothing.
constexpr double kStarvedMw = 0.001;
// The same level as kStarvedMw, 0.001 mW, so the output power does not jump where the floor takes
// over.
constexpr double kStarvedDbm = -30.0;

}  // namespace

// The node id comes from the channel and the registers take their reset values, but the chip does
// not respond until kPowerOnTime has passed. ready_event_ refreshes the DIO lines at that moment,
// since no SPI traffic may be there to do it.
Sx1276::Sx1276(Scheduler& scheduler, Channel& channel, std::uint64_t seed)
    : scheduler_(scheduler),
      channel_(channel),
      random_(seed ^ 0x5127600DULL),
      ready_event_(scheduler, [this] { update_dio(); }),
      events_(scheduler),
      rx_timeout_event_(scheduler,
                        [this] {
                          // This event does not go through schedule(), so it has to refresh the
                          // lines itself.
                          lora_rx_timeout();
                          update_dio();
                        }),
      hop_events_(scheduler) {
  node_ = channel_.attach(this);
  reset_registers();
  ready_at_ = scheduler_.now() + kPowerOnTime;
  schedule_ready_check();
}

// The listeners go first: stop_activity may decide a reception, and with no listeners decide()
// posts nothing that would refer to this object. The transmission is finished before the node is
// detached.
Sx1276::~Sx1276() {
  reception_listeners_.clear();
  state_listeners_.clear();
  stop_activity();
  ready_event_.cancel();
  channel_.detach(node_);
}

// ---------------------------------------------------------------------------
// Registers

void Sx1276::reset_registers() {
  // Both register pages are restored, each from its own reset column. Only state is reset here,
  // not scheduled work, so hold_in_reset calls stop_activity first.
  for (std::uint8_t a = 0; a < 128; ++a) {
    fsk_regs_[a] = register_info(Page::Fsk, a).reset;
    lora_regs_[a] = register_info(Page::Lora, a).reset;
  }
  lora_fifo_.fill(0);
  lora_rx_ptr_ = 0;
  fsk_fifo_.clear();
  irq1_latched_ = 0;
  irq2_latched_ = 0;
  image_cal_until_ = 0;
  mode_ready_ = true;
  standby_after_timeout_ = false;
}

// The LoRa page shows only inside the window kPageFirst to kPageLast, with LongRangeMode set and
// AccessSharedReg clear. RegOpMode is read from fsk_regs_ in either modem.
Sx1276::Page Sx1276::page_for(std::uint8_t addr) const {
  const std::uint8_t op = fsk_regs_[kRegOpMode];
  if (addr >= kPageFirst && addr <= kPageLast && (op & kOpModeLongRange) &&
      !(op & kOpModeAccessSharedReg)) {
    return Page::Lora;
  }
  return Page::Fsk;
}

// Registers outside the window have a single copy, in fsk_regs_, whichever page is asked for. The
// mask keeps the index below 128.
std::uint8_t& Sx1276::cell(Page page, std::uint8_t addr) {
  addr &= 0x7F;
  if (page == Page::Lora && addr >= kPageFirst && addr <= kPageLast) return lora_regs_[addr];
  return fsk_regs_[addr];
}

// The cast is harmless because the other overload only picks a reference, and this one returns a
// copy of the value.
std::uint8_t Sx1276::cell(Page page, std::uint8_t addr) const {
  return const_cast<Sx1276*>(this)->cell(page, addr);
}

std::uint8_t Sx1276::peek(Page page, std::uint8_t addr) const { return cell(page, addr); }

// Bypasses what a write over SPI sets off: no mode change, no flag clearing, no read-only mask and
// no DIO refresh.
void Sx1276::poke(Page page, std::uint8_t addr, std::uint8_t value) { cell(page, addr) = value; }

std::uint8_t Sx1276::mode() const { return fsk_regs_[kRegOpMode] & kOpModeMask; }

bool Sx1276::lora() const { return (fsk_regs_[kRegOpMode] & kOpModeLongRange) != 0; }

// The comparison includes ready_at_ itself, because ready_event_ fires at exactly that time and
// its update_dio must find the chip answering.
bool Sx1276::responding() const { return present_ && !reset_low_ && scheduler_.now() >= ready_at_; }

bool Sx1276::image_calibrating() const { return scheduler_.now() < image_cal_until_; }

// The FIFO is chosen by the modem and not by the page, so AccessSharedReg does not change which
// FIFO address 0 reaches. Status registers are worked out at the moment of the read; the rest come
// from the stored page.
std::uint8_t Sx1276::read_register(std::uint8_t addr) {
  if (addr == kRegFifo) return lora() ? lora_fifo_read() : fsk_fifo_read();
  const Page page = page_for(addr);
  if (page == Page::Lora) {
    switch (addr) {
      case kRegLrModemStat:
        return lora_modem_status();
      case kRegLrRssiValue:
        return lora_rssi_register();
      case kRegLrRssiWideband:
        // Each read while receiving draws a new byte from random_, the generator noise_jitter_db
        // also uses, so the number of reads shifts later random values. When not receiving, the
        // last byte is repeated.
        if (listening_ && mode_ready_) {
          lora_regs_[addr] = static_cast<std::uint8_t>(random_() & 0xFF);
        }
        return lora_regs_[addr];
      default:
        return lora_regs_[addr];
    }
  }
  switch (addr) {
    case kRegRssiValue:
      return fsk_rssi_register();
    case kRegIrqFlags1:
      return fsk_irq_flags1();
    case kRegIrqFlags2:
      return fsk_irq_flags2();
    case kRegImageCal:
      // The running bit follows the clock and needs no event to fall; the start bit reads 0.
      return static_cast<std::uint8_t>((fsk_regs_[addr] & ~(kImageCalStart | kImageCalRunning)) |
                                       (image_calibrating() ? kImageCalRunning : 0));
    default:
      return fsk_regs_[addr];
  }
}

// The FIFO and RegOpMode are handled before the page is looked at. Flag registers and RegRxConfig
// return early, since their written value is a command in whole or part; other registers fall
// through to the masked store at the end.
void Sx1276::write_register(std::uint8_t addr, std::uint8_t value) {
  if (addr == kRegFifo) {
    if (lora()) {
      lora_fifo_write(value);
    } else {
      fsk_fifo_write(value);
    }
    return;
  }
  if (addr == kRegOpMode) {
    write_op_mode(value);
    return;
  }
  const Page page = page_for(addr);
  if (page == Page::Lora) {
    if (addr == kRegLrIrqFlags) {
      lora_regs_[addr] &= static_cast<std::uint8_t>(~value);  // write 1 to clear
      return;
    }
  } else {
    switch (addr) {
      case kRegIrqFlags1:
        // Writing 1 clears a flag, and only these three can be cleared this way; ones written to
        // other bits have no effect.
        irq1_latched_ &= static_cast<std::uint8_t>(
            ~(value & (kIrq1Rssi | kIrq1PreambleDetect | kIrq1SyncAddressMatch)));
        return;
      case kRegIrqFlags2:
        if (value & kIrq2FifoOverrun) {
          // Clearing the overrun flag also empties the FIFO.
          irq2_latched_ &= static_cast<std::uint8_t>(~kIrq2FifoOverrun);
          fsk_fifo_clear();
        }
        irq2_latched_ &= static_cast<std::uint8_t>(~(value & kIrq2LowBat));
        return;
      case kRegRxConfig:
        // The restart bits are triggers and are not stored. The other bits are stored first, so
        // the restart works with the new settings.
        fsk_regs_[addr] =
            static_cast<std::uint8_t>(value & ~(kRxRestartWithoutPllLock | kRxRestartWithPllLock));
        if (value & (kRxRestartWithoutPllLock | kRxRestartWithPllLock)) fsk_rx_restart();
        return;
      case kRegImageCal:
        // A start request outside FSK standby, or before the mode is ready, is ignored, but the
        // other bits of the value are still stored below.
        if ((value & kImageCalStart) && !lora() && mode() == kStandby && mode_ready_) {
          image_cal_until_ = scheduler_.now() + kImageCalTime;
          ++counters_.image_calibrations;
        }
        break;
      default:
        break;
    }
  }
  std::uint8_t& r = cell(page, addr);
  const std::uint8_t ro = register_info(page, addr).read_only;
  // Read-only bits keep their old value: with r = 0xA5, ro = 0xF0 and value = 0x3C the result is
  // 0xA0 | 0x0C = 0xAC.
  r = static_cast<std::uint8_t>((r & ro) | (value & ~ro));
  if (page == Page::Fsk && addr == kRegImageCal) r &= static_cast<std::uint8_t>(~kImageCalStart);
  // The register takes part in the start condition of a packet, so a transmission that is waiting
  // may now be able to begin.
  if (page == Page::Fsk && addr == kRegFifoThresh) fsk_check_tx_start();
}

// ---------------------------------------------------------------------------
// Operating modes

void Sx1276::write_op_mode(std::uint8_t value) {
  std::uint8_t& r = fsk_regs_[kRegOpMode];
  const std::uint8_t old = r;
  const std::uint8_t old_mode = old & kOpModeMask;
  // LongRangeMode can be changed only in sleep mode; elsewhere the write
  // leaves it as it was.
  if (old_mode != kSleep) {
    // For example, 0x03 written in LoRa standby (0x81) becomes 0x83, LoRa transmit.
    value = static_cast<std::uint8_t>((value & ~kOpModeLongRange) | (old & kOpModeLongRange));
  }
  // Stored before change_mode, which reads the new mode back through mode().
  r = value;
  const bool modem_changed = ((old ^ value) & kOpModeLongRange) != 0;
  // Writing the current mode again restarts nothing, even when other bits of the register change.
  // A modem change counts although the mode may stay at sleep.
  if (modem_changed || old_mode != (value & kOpModeMask)) change_mode(old_mode);
}

namespace {
constexpr Time kPaRamp[16] = {3400 * kUs, 2000 * kUs, 1000 * kUs, 500 * kUs, 250 * kUs, 125 * kUs,
                              100 * kUs,  62 * kUs,   50 * kUs,   40 * kUs,  31 * kUs,  25 * kUs,
                              20 * kUs,   15 * kUs,   12 * kUs,   10 * kUs};
// next_air_change uses kShortestPaRamp as a lower bound. The table falls from entry to entry, so
// its last entry has to be that bound.
static_assert(kPaRamp[15] == Sx1276::kShortestPaRamp);
}  // namespace

// The low four bits are the index: 0x09 selects 40 us.
Time Sx1276::pa_ramp_time() const { return kPaRamp[fsk_regs_[kRegPaRamp] & 0x0F]; }

// Ends what the old mode was doing, drops the flags that do not outlive it, then starts the new
// mode at once or after its start-up delay. RegOpMode must already hold the new mode.
void Sx1276::change_mode(std::uint8_t old_mode) {
  standby_after_timeout_ = false;
  const bool was_rx = old_mode == kRx || old_mode == kRxSingle;
  // With no reason given, a packet being received is released with idle_reason(), which already
  // sees the new mode: a switch to sleep gives Asleep. standby_after_timeout_ is cleared before
  // this so that an old timeout is not reported.
  stop_activity();
  const std::uint8_t m = mode();
  if (old_mode == kTx) irq2_latched_ &= static_cast<std::uint8_t>(~kIrq2PacketSent);
  // The receive flags survive a change from single to continuous receive.
  if (was_rx && m != kRx) {
    irq1_latched_ &= static_cast<std::uint8_t>(
        ~(kIrq1Rssi | kIrq1PreambleDetect | kIrq1SyncAddressMatch | kIrq1Timeout));
  }
  if (m == kSleep) {
    // Both FIFOs lose their contents in sleep.
    fsk_fifo_clear();
    irq2_latched_ &= static_cast<std::uint8_t>(~kIrq2FifoOverrun);
    lora_fifo_.fill(0);
    mode_ready_ = true;
    return;
  }
  // The delays add up: sleep to transmit takes oscillator, synthesizer and PA ramp; standby to
  // transmit the last two; receive to transmit the ramp alone. Transmit to receive has no delay
  // and starts at once.
  Time delay = 0;
  if (old_mode == kSleep) delay += kOscillatorStartTime;
  if (is_rf_mode(m) && !is_rf_mode(old_mode)) delay += kSynthesizerTime;
  if (m == kTx) delay += pa_ramp_time();
  if (delay == 0) {
    mode_ready_ = true;
    start_activity();
    return;
  }
  mode_ready_ = false;
  // Announces the coming transmission to next_air_change before it is on the air.
  if (m == kTx) tx_pending_at_ = scheduler_.now() + delay;
  // A mode change before this time cancels the event through stop_activity, so an outdated mode
  // cannot start.
  schedule(scheduler_.now() + delay, [this] {
    mode_ready_ = true;
    tx_pending_at_ = kNever;
    start_activity();
  });
}

// Gives a lower bound for the time this chip next starts to send, if it may be written to from
// `from` on. Starts already scheduled count as they are; a start that still needs an SPI write is
// placed at the earliest moment that write could take effect.
Time Sx1276::next_air_change(Time from) const {
  if (!present_) return kNever;
  const Time earliest = std::min(tx_pending_at_, fsk_tx_slot_at_);
  if (from == kNever) return earliest;  // nothing more will be written
  // A time in the past would place the bound too early, as no write can happen before now.
  from = std::max(from, scheduler_.now());
  Time delay = kShortestPaRamp;
  if (fsk_tx_ == FskTx::WaitStart && mode_ready_ && mode() == kTx && !lora()) {
    // The packet goes out with the FIFO byte that meets the start condition:
    // the rest of a FIFO write frame, at the fastest clock the SPI allows.
    const bool fifo_write =
        in_frame_ && have_address_ && frame_write_ && (frame_address_ & 0x7F) == kRegFifo;
    // Inside a FIFO write frame one more byte, 8 bits, is enough; otherwise an address byte must
    // come first, which makes 16.
    delay = (fifo_write ? 8 : 16) * kSpiShortestBit;
  }
  // Anything else begins when a RegOpMode write to transmit is done: the PA
  // ramp after it at least, from any RF mode (one written just before counts
  // as one), with the shortest ramp RegPaRamp can select.
  return std::min(earliest, from + delay);
}

// Runs once the mode is ready, either straight from change_mode or from the event it scheduled.
// Single receive and CAD do nothing with the FSK modem, and the synthesizer modes have no
// activity.
void Sx1276::start_activity() {
  switch (mode()) {
    case kTx:
      if (lora()) {
        lora_start_tx();
      } else {
        fsk_start_tx();
      }
      break;
    case kRx:
      if (lora()) {
        lora_start_rx();
      } else {
        fsk_start_rx();
      }
      break;
    case kRxSingle:
      if (lora()) lora_start_rx();
      break;
    case kCad:
      if (lora()) lora_start_cad();
      break;
    default:
      break;
  }
}

// Brings both modems to rest without touching RegOpMode or the latched flags. The locked packet is
// released first, because release_locked needs the pointers that are reset at the end.
void Sx1276::stop_activity(std::optional<Reason> why) {
  release_locked(why ? *why : idle_reason());
  events_.cancel_all();
  rx_timeout_event_.cancel();
  hop_events_.cancel_all();
  if (tx_) {
    channel_.finish(tx_, scheduler_.now());
    if (tx_->modem == Modem::Fsk && !tx_->carrier) {
      // What went out before the cut.
      const std::size_t skip = tx_->fsk.variable_length ? 1 : 0;
      // In a variable-length packet the first byte on the air is the length: with 5 bytes out, the
      // payload becomes the last 4. If nothing followed the length byte, the payload is left as it
      // was.
      if (fsk_tx_air_.size() > skip) {
        channel_.amend(tx_, [payload = std::vector<std::uint8_t>(
                                 fsk_tx_air_.begin() + static_cast<std::ptrdiff_t>(skip),
                                 fsk_tx_air_.end())](Transmission& t) { t.payload = payload; });
      }
    }
    tx_.reset();
  }
  tx_pending_at_ = kNever;
  fsk_tx_slot_at_ = kNever;
  listening_ = false;
  locked_.reset();
  header_valid_ = false;
  fsk_tx_ = FskTx::Idle;
  fsk_rx_ = FskRx::Off;
  fsk_locked_.reset();
}

// Sets the mode bits directly and not through write_op_mode, so the flags change_mode would clear,
// such as PacketSent, stay readable, and LongRangeMode is kept. The DIO lines are left to the
// caller; schedule() refreshes them after its action.
void Sx1276::go_standby() {
  stop_activity(Reason::Standby);
  std::uint8_t& r = fsk_regs_[kRegOpMode];
  r = static_cast<std::uint8_t>((r & ~kOpModeMask) | kStandby);
  mode_ready_ = true;
}

// Wraps the action so that the flags it changes reach the DIO lines and the state listeners
// without a call in each action.
void Sx1276::schedule(Time at, std::function<void()> action) {
  events_.at(at, [this, action = std::move(action)] {
    action();
    update_dio();
  });
}

// ---------------------------------------------------------------------------
// Reset, presence

void Sx1276::hold_in_reset() {
  // Callers set reset_low_ or clear present_ beforehand. Cancelling ready_event_ drops a recovery
  // that was still under way.
  stop_activity(Reason::Off);
  reset_registers();
  ready_event_.cancel();
}

void Sx1276::schedule_ready_check() {
  ready_event_.at(ready_at_);
}

// Only a change of level acts; a repeated level just refreshes the lines. The recovery time and
// the reset counter start at the release, not at the falling edge.
void Sx1276::set_reset_line(bool high) {
  if (!high) {
    if (!reset_low_) {
      reset_low_ = true;
      hold_in_reset();
    }
  } else if (reset_low_) {
    reset_low_ = false;
    reset_registers();
    ready_at_ = scheduler_.now() + kResetRecoveryTime;
    ++counters_.resets;
    schedule_ready_check();
  }
  update_dio();
}

// The reset line keeps its own state: a chip that becomes present while the line is low stays
// silent until the release.
void Sx1276::set_present(bool present) {
  if (present == present_) return;
  present_ = present;
  if (!present) {
    hold_in_reset();
  } else {
    reset_registers();
    ready_at_ = scheduler_.now() + kPowerOnTime;
    schedule_ready_check();
  }
  update_dio();
}

// ---------------------------------------------------------------------------
// SPI

void Sx1276::select() {
  // A frame still open is closed first, so the observers receive it instead of losing it.
  if (in_frame_) deselect();
  in_frame_ = true;
  have_address_ = false;
  frame_ = SpiFrame{};
  frame_.start = scheduler_.now();
  // Recorded at the start, because a write to RegOpMode within the frame may change the page that
  // decode() has to use.
  frame_.lora_page = page_for(kPageFirst) == Page::Lora;
}

// The first byte carries the direction in bit 7 and the address below it; the bytes after it are
// data. 0x81 then 0x83 writes 0x83 to register 0x01. 0x06 and three more bytes read 0x06, 0x07 and
// 0x08. While the chip does not respond, the bytes are still recorded in the frame with MISO 0,
// but none is taken as an address.
std::uint8_t Sx1276::transfer(std::uint8_t mosi) {
  if (!in_frame_) select();
  std::uint8_t miso = 0x00;
  if (responding()) {
    if (!have_address_) {
      have_address_ = true;
      frame_write_ = (mosi & 0x80) != 0;
      frame_address_ = mosi & 0x7F;
    } else {
      if (frame_write_) {
        write_register(frame_address_, mosi);
      } else {
        miso = read_register(frame_address_);
      }
      // Bursts walk through the registers; at the FIFO address they stay.
      if (frame_address_ != kRegFifo) frame_address_ = (frame_address_ + 1) & 0x7F;
    }
    // Needed after reads too, as reading the FIFO can change the flags behind a line.
    update_dio();
  }
  frame_.mosi.push_back(mosi);
  frame_.miso.push_back(miso);
  return miso;
}

// A call without an open frame does nothing, so it is not counted or reported.
void Sx1276::deselect() {
  if (!in_frame_) return;
  in_frame_ = false;
  frame_.end = scheduler_.now();
  ++counters_.spi_frames;
  frame_observers_.notify(frame_);
}

void Sx1276::on_frame(std::function<void(const SpiFrame&)> listener) {
  frame_observers_.add(std::move(listener));
}

Subscription Sx1276::watch_frames(std::function<void(const SpiFrame&)> listener) {
  return frame_observers_.attach(std::move(listener));
}

// Byte 0 is the address, so data starts at index 1, from MOSI for a write and from MISO for a
// read. Both must have the same length, as transfer() makes them. Registers print as "W name(0x06)
// = 0x6C, name(0x07) = 0x80", the FIFO as its byte count and the bytes in hex.
std::string Sx1276::decode(const SpiFrame& frame) {
  if (frame.mosi.empty()) return "(empty frame)";
  const bool write = (frame.mosi[0] & 0x80) != 0;
  std::uint8_t addr = frame.mosi[0] & 0x7F;
  const Page page = frame.lora_page ? Page::Lora : Page::Fsk;
  const auto& data = write ? frame.mosi : frame.miso;
  const std::size_t n = frame.mosi.size() - 1;
  char buf[64];
  auto reg_name = [&](std::uint8_t a) {
    std::snprintf(buf, sizeof buf, "%s(0x%02X)", register_info(page, a).name, a);
    return std::string(buf);
  };
  std::string out = write ? "W " : "R ";
  out += reg_name(addr);
  if (n == 0) return out + " (no data)";
  if (addr == kRegFifo) {
    std::snprintf(buf, sizeof buf, " [%zu]", n);
    out += buf;
    for (std::size_t i = 1; i <= n; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", data[i]);
      out += buf;
    }
    return out;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", " + reg_name(addr);
    std::snprintf(buf, sizeof buf, " = 0x%02X", data[i]);
    out += buf;
    addr = (addr + 1) & 0x7F;
  }
  return out;
}

// ---------------------------------------------------------------------------
// DIO lines

bool Sx1276::dio(int line) const {
  // A line number outside 0 to 5 reads low.
  return line >= 0 && line < kDioLines && dio_[static_cast<std::size_t>(line)];
}

// There is one listener: a new one replaces the last, and it is not told the present levels.
void Sx1276::on_dio_change(std::function<void(int line, bool high)> listener) {
  dio_listener_ = std::move(listener);
}

// Works out a line's level from the current flags and its two-bit mapping m, without keeping
// state. In the FSK switches the default branch stands for DIO5, so the line must be 0 to 5.
bool Sx1276::dio_source(int line, std::uint8_t m) const {
  const std::uint8_t md = mode();
  const bool pll_lock = mode_ready_ && is_rf_mode(md);
  if (lora()) {
    const std::uint8_t f = lora_regs_[kRegLrIrqFlags];
    static constexpr std::uint8_t kMap[4][4] = {
        {kIrqRxDone, kIrqTxDone, kIrqCadDone, 0},
        {kIrqRxTimeout, kIrqFhssChangeChannel, kIrqCadDetected, 0},
        {kIrqFhssChangeChannel, kIrqFhssChangeChannel, kIrqFhssChangeChannel, 0},
        {kIrqCadDone, kIrqValidHeader, kIrqPayloadCrcError, 0},
    };
    // The row is the line and the column its mapping: DIO0 with mapping 1 follows TxDone. An entry
    // of 0 matches no flag and holds the line low.
    if (line <= 3) return (f & kMap[line][m]) != 0;
    if (line == 4) return m == 0 ? (f & kIrqCadDetected) != 0 : (m != 3 && pll_lock);
    return m == 0 && mode_ready_;  // DIO5: ModeReady (ClkOut not modelled)
  }
  const std::uint8_t f1 = fsk_irq_flags1();
  const std::uint8_t f2 = fsk_irq_flags2();
  const bool tx = md == kTx;
  const bool rx = md == kRx;
  // One bit of RegDioMapping2 decides for all lines whether this signal means preamble or RSSI.
  const bool preamble_or_rssi =
      (fsk_regs_[kRegDioMapping2] & 0x01) ? (f1 & kIrq1PreambleDetect) != 0 : (f1 & kIrq1Rssi) != 0;
  if (fsk_regs_[kRegPacketConfig2] & 0x40) {  // packet mode
    switch (line) {
      case 0:
        if (m == 0) return tx ? (f2 & kIrq2PacketSent) != 0 : (f2 & kIrq2PayloadReady) != 0;
        if (m == 1) return !tx && (f2 & kIrq2CrcOk) != 0;
        return false;
      case 1:
        if (m == 0) return (f2 & kIrq2FifoLevel) != 0;
        if (m == 1) return (f2 & kIrq2FifoEmpty) != 0;
        if (m == 2) return (f2 & kIrq2FifoFull) != 0;
        return false;
      case 2:
        if (m == 1) return rx ? (f1 & kIrq1RxReady) != 0 : (f1 & kIrq1TxReady) != 0;
        if (m == 2 && rx) return (f1 & kIrq1Timeout) != 0;
        if (m == 3 && rx) return (f1 & kIrq1SyncAddressMatch) != 0;
        // Also reached with mapping 2 or 3 outside receive mode.
        return (f2 & kIrq2FifoFull) != 0;
      case 3:
        if (m == 1) return (f1 & kIrq1TxReady) != 0;
        return (f2 & kIrq2FifoEmpty) != 0;
      case 4:
        if (m == 1) return pll_lock;
        if (m == 2) return (f1 & kIrq1Timeout) != 0;
        if (m == 3) return preamble_or_rssi;
        return false;
      default:
        if (m == 1) return pll_lock;
        if (m == 3) return (f1 & kIrq1ModeReady) != 0;
        return false;
    }
  }
  // Continuous mode: clock and data lines are not modelled.
  switch (line) {
    case 0:
      if (m == 0) return rx ? (f1 & kIrq1SyncAddressMatch) != 0 : (f1 & kIrq1TxReady) != 0;
      if (m == 1) return rx && preamble_or_rssi;
      if (m == 2) return rx ? (f1 & kIrq1RxReady) != 0 : (f1 & kIrq1TxReady) != 0;
      return false;
    case 1:
      return m == 1 && preamble_or_rssi;
    case 2:
      return false;
    case 3:
      if (m == 0) return (f1 & kIrq1Timeout) != 0;
      if (m == 1) return preamble_or_rssi;
      return false;
    case 4:
      if (m == 1) return pll_lock;
      if (m == 2) return (f1 & kIrq1Timeout) != 0;
      if (m == 3) return (f1 & kIrq1ModeReady) != 0;
      return false;
    default:
      if (m == 1) return pll_lock;
      if (m == 2) return preamble_or_rssi;
      if (m == 3) return (f1 & kIrq1ModeReady) != 0;
      return false;
  }
}

// Compares the new levels with the old ones and reports the differences. It must run after
// anything that changes flags, mode or readiness, since it also drives report_state. A chip that
// does not respond has all lines low.
void Sx1276::update_dio() {
  std::array<bool, kDioLines> level{};
  if (responding()) {
    const std::uint8_t map1 = fsk_regs_[kRegDioMapping1];
    const std::uint8_t map2 = fsk_regs_[kRegDioMapping2];
    for (int line = 0; line < kDioLines; ++line) {
      // Each register holds two bits per line from the top down: DIO0 is at bits 7-6 of map1 and
      // DIO3 at 1-0, while DIO4 is at bits 7-6 of map2 and DIO5 at 5-4.
      const std::uint8_t m =
          line < 4 ? (map1 >> (6 - 2 * line)) & 3 : (map2 >> (14 - 2 * line)) & 3;
      level[static_cast<std::size_t>(line)] = dio_source(line, static_cast<std::uint8_t>(m));
    }
  }
  report_state();
  const auto old = dio_;
  // Stored before the listener is called, so that a listener reading dio() finds the new levels on
  // all lines.
  dio_ = level;
  if (!dio_listener_) return;
  for (int line = 0; line < kDioLines; ++line) {
    const auto i = static_cast<std::size_t>(line);
    if (old[i] != level[i]) dio_listener_(line, level[i]);
  }
}

// ---------------------------------------------------------------------------
// Radio facts

double Sx1276::frequency() const {
  // For example, the bytes 0xE4, 0xC0, 0x00 make 14991360 steps, which is 915 MHz.
  const std::uint32_t frf = (static_cast<std::uint32_t>(fsk_regs_[kRegFrfMsb]) << 16) |
                            (static_cast<std::uint32_t>(fsk_regs_[kRegFrfMid]) << 8) |
                            fsk_regs_[kRegFrfLsb];
  return frf * 15625.0 / 256.0;  // 32 MHz / 2^19 per step
}

std::uint32_t Sx1276::frequency_hz() const {
  return static_cast<std::uint32_t>(std::llround(frequency()));
}

double Sx1276::rf_offset_dbm() const {
  return frequency() > kHighBandFrom ? kRssiOffsetHighBand : kRssiOffsetLowBand;
}

double Sx1276::output_power_dbm() const {
  const std::uint8_t pa = fsk_regs_[kRegPaConfig];
  const bool boost = (pa & kPaSelectBoost) != 0;
  const int output = pa & kPaOutputPowerMask;
  double programmed = 0;
  if (boost) {
    const bool high_power = (fsk_regs_[kRegPaDac] & kPaDacMask) == kPaDacHighPower;
    // With OutputPower 15 this is 17 dBm, or 20 dBm with the high-power DAC.
    programmed = (high_power ? kPaBoostHighPowerMax : kPaBoostMax) - kOutputPowerSteps + output;
  } else {
    const int max_power = (pa & kPaMaxPowerMask) >> kPaMaxPowerShift;
    // MaxPower 7 with OutputPower 0 gives 10.8 + 4.2 - 15 = 0 dBm.
    programmed = kRfoMaxBase + kRfoMaxStep * max_power - kOutputPowerSteps + output;
  }
  // The over-current protection caps the amplifier's supply current; below
  // what the programmed power needs, the amplifier gives what the limit lets
  // it draw.
  const std::uint8_t ocp = fsk_regs_[kRegOcp];
  if ((ocp & kOcpOn) == 0) return programmed;
  const PaSupply& supply = boost ? kPaBoostSupply : kRfoSupply;
  const double limit_ma = ocp_limit_ma(ocp & kOcpTrimMask);
  // The slack matters at +20 dBm with trim 15, where draw and limit are both 120 mA and rounding
  // alone could trigger the cap.
  if (supply.current_ma(programmed) <= limit_ma + kCurrentSlack) return programmed;
  // Solves current_ma for the power. At a limit of 100 mA, PA_BOOST has (100 - 54) / 0.66 = 69.7
  // mW, about 18.4 dBm. A limit below the idle current gives a negative result, which has no
  // logarithm, hence the floor.
  const double available_mw = (limit_ma - supply.idle_ma) / supply.ma_per_mw;
  return available_mw > kStarvedMw ? 10.0 * std::log10(available_mw) : kStarvedDbm;
}

// Fills in what both modems share, from the registers as they are now; payload and modem settings
// are not set here.
Transmission Sx1276::emission(Modem modem) const {
  Transmission t;
  t.source = node_;
  t.modem = modem;
  t.frequency_hz = frequency_hz();
  t.power_dbm = output_power_dbm();
  t.start = scheduler_.now();  // this chip's time, which the channel's may trail
  return t;
}

double Sx1276::noise_jitter_db() {
  // A new distribution for each call keeps no spare value between calls, so the result depends on
  // random_ alone.
  std::normal_distribution<double> d(0.0, 1.0);
  return d(random_);
}

// The chip's own transmissions and carriers get their final outcome here. A packet that arrives
// while the chip is off is only noted as pending and decided at its end.
void Sx1276::on_air_start(const Transmission& t) {
  if (t.source == node_) {
    Reception r;
    r.reason = Reason::Transmitting;
    decide(t.id, r);
    return;
  }
  if (t.carrier) {
    Reception r;
    r.reason = Reason::NotAPacket;
    decide(t.id, r);
    return;
  }
  if (!responding()) {
    refuse(t, Reason::Off);
    return;
  }
  if (lora()) {
    lora_try_lock(t);
  } else {
    fsk_try_lock(t);
  }
  update_dio();
}

void Sx1276::on_air_end(const Transmission& t) {
  // The packet this receiver has locked on to is left to the LoRa modem to decide.
  if (locked_ && locked_->id == t.id) {
    lora_packet_end();
    update_dio();
    return;
  }
  // An FSK packet being received is decided when its last byte is in; the
  // chip's own transmissions and carriers were decided at their start.
  if (fsk_locked_ && fsk_locked_->id == t.id) return;
  if (t.source == node_ || t.carrier) return;
  // Decided already (an FSK packet that came up short) when nothing is pending.
  const bool pending = std::any_of(heard_.begin(), heard_.end(), [&t](const Heard& h) {
    return h.reception.transmission == t.id;
  });
  // Without the check, a packet decided earlier would get a second, empty outcome.
  if (pending) decide_pending(t.id);
}

// ---------------------------------------------------------------------------
// Outcomes of the transmissions heard

void Sx1276::on_reception(std::function<void(const Reception&)> listener) {
  reception_listeners_.push_back(std::move(listener));
}

std::vector<Reception> Sx1276::pending_receptions() const {
  std::vector<Reception> result;
  for (const auto& h : heard_) result.push_back(h.reception);
  return result;
}

// Finds the pending entry of a transmission or adds one. Do not keep the reference across
// decide(), which erases entries, or a call that may add one.
Sx1276::Heard& Sx1276::heard(const Transmission& t) {
  for (auto& h : heard_) {
    if (h.reception.transmission == t.id) return h;
  }
  Heard h;
  h.reception.transmission = t.id;
  h.reception.node = node_;
  heard_.push_back(h);
  return heard_.back();
}

// The latest refusal replaces the earlier one, along with its levels and margins, until the entry
// is held. Returns false in either case, so a lock attempt can end with this call.
bool Sx1276::refuse(const Transmission& t, Reason reason) {
  Heard& h = heard(t);
  if (!h.held) {
    const Reception kept = h.reception;
    h.reception = Reception{};
    h.reception.transmission = kept.transmission;
    h.reception.node = kept.node;
    h.reception.reason = reason;
  }
  return false;
}

bool Sx1276::refuse_below_sensitivity(const Transmission& t, double level_dbm, double limit_dbm,
                                      Reason reason) {
  refuse(t, reason);
  Heard& h = heard(t);
  // A held entry keeps its earlier reason, and these levels would not belong to it.
  if (h.reception.reason == reason) {
    h.reception.level_dbm = level_dbm;
    h.reception.limit_dbm = limit_dbm;
  }
  return false;
}

// A LoRa packet at SF7 disturbed by SF9 counts as SfInterference; the same spreading factor, or an
// interferer_sf of 0, counts as Collision.
void Sx1276::note_interference(Reception& r, const Verdict& v, const Transmission& wanted) {
  const bool other_sf = wanted.modem == Modem::Lora && !wanted.carrier && v.interferer_sf != 0 &&
                        v.interferer_sf != wanted.lora.sf;
  r.reason = other_sf ? Reason::SfInterference : Reason::Collision;
  r.other = v.interferer;
  r.margin_db = v.sir_db;
  r.threshold_db = v.threshold_db;
  r.other_sf = v.interferer_sf;
}

bool Sx1276::refuse_captured(const Transmission& t, const Transmission& holder) {
  refuse(t, Reason::Captured);
  Heard& h = heard(t);
  if (!h.held) {
    // From here on refuse() leaves the entry alone, so the first capture is what gets reported.
    h.held = true;
    h.reception.other = holder.id;
    // Negative when this packet is the weaker: -100 dBm against a holder at -90 dBm gives -10 dB.
    h.reception.margin_db =
        channel_.received_power_dbm(t, node_) - channel_.received_power_dbm(holder, node_);
  }
  return false;
}

// Tells why the chip, in its present state, receives nothing. A receiver that is ready can have
// missed only the preamble; one still starting up counts as Synthesizer.
Reason Sx1276::idle_reason() const {
  if (!responding()) return Reason::Off;
  switch (mode()) {
    case kSleep:
      return Reason::Asleep;
    case kStandby:
      return standby_after_timeout_ ? Reason::RxTimeout : Reason::Standby;
    case kTx:
      return mode_ready_ ? Reason::Transmitting : Reason::Synthesizer;
    case kCad:
      return lora() ? Reason::ChannelActivity : Reason::Synthesizer;
    case kRx:
    case kRxSingle:
      return mode_ready_ ? Reason::PreambleMissed : Reason::Synthesizer;
    default:
      return Reason::Synthesizer;
  }
}

// Makes an outcome final: the pending entry goes, the time is stamped, and a copy is posted
// through the channel for the listeners. The entry is removed even when nobody listens.
void Sx1276::decide(std::uint64_t id, Reception r) {
  std::erase_if(heard_, [id](const Heard& h) { return h.reception.transmission == id; });
  r.transmission = id;
  r.node = node_;
  r.time = scheduler_.now();
  if (reception_listeners_.empty()) return;
  channel_.post(node_, [this, r] {
    for (const auto& listener : reception_listeners_) listener(r);
  });
}

void Sx1276::decide_pending(std::uint64_t id) {
  Reception r;
  for (const auto& h : heard_) {
    // Copied out first, since decide() erases the entry.
    if (h.reception.transmission == id) r = h.reception;
  }
  decide(id, r);
}

// Gives up the packet being received and holds the reason, so later refusals cannot replace it
// before the packet ends. The lock pointers are left for stop_activity to reset.
void Sx1276::release_locked(Reason reason) {
  std::shared_ptr<const Transmission> t = locked_ ? locked_ : fsk_locked_;
  if (!t) return;
  Heard& h = heard(*t);
  h.reception.reason = reason;
  h.held = true;
  // A packet still on the air is decided at its end; an FSK packet whose
  // last bytes were still being received, now.
  if (t->end != kNever && t->end <= scheduler_.now()) decide_pending(t->id);
}

RadioState Sx1276::radio_state() const {
  if (!responding()) return RadioState::Off;
  switch (mode()) {
    case kSleep:
      return RadioState::Sleep;
    case kStandby:
      return RadioState::Standby;
    case kTx:
      if (!mode_ready_) return RadioState::Synthesizer;
      // A transmitter that is ready but has no packet on the air yet also counts as Transmit.
      return tx_ && tx_->carrier ? RadioState::Carrier : RadioState::Transmit;
    case kRx:
    case kRxSingle:
      return mode_ready_ ? RadioState::Receive : RadioState::Synthesizer;
    case kCad:
      return mode_ready_ ? RadioState::Cad : RadioState::Synthesizer;
    default:
      return RadioState::Synthesizer;
  }
}

// The listener gets the present state at once, by a direct call; later changes reach it through
// the channel.
void Sx1276::on_radio_state(std::function<void(Time, RadioState)> listener) {
  reported_state_ = radio_state();
  listener(scheduler_.now(), reported_state_);
  state_listeners_.push_back(std::move(listener));
}

void Sx1276::report_state() {
  if (state_listeners_.empty()) return;
  const RadioState now = radio_state();
  if (now == reported_state_) return;
  reported_state_ = now;
  // The time is captured with the change, so listeners get the moment it happened even if the post
  // runs later.
  channel_.post(node_, [this, at = scheduler_.now(), now] {
    for (const auto& listener : state_listeners_) listener(at, now);
  });
}

}  // namespace sim
