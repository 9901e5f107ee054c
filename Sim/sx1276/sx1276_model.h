// Register-level model of the Semtech SX1276 transceiver, written from the
// chip's register map and datasheet behaviour.
//
// What it does, seen from its pins:
//  - SPI: the first byte of a frame is the address (bit 7 set = write), the
//    following bytes go to or come from consecutive registers, except at
//    address 0 (the FIFO), where every byte of the burst is a FIFO access.
//  - Two register pages: 0x0D..0x3F mean FSK/OOK registers or LoRa registers
//    by RegOpMode bit 7 (LongRangeMode), which changes only in sleep mode.
//  - NRESET low holds the chip in reset (SPI reads 0x00, DIO lines low);
//    after the release every register has its reset value and the chip
//    answers again kResetRecoveryTime later (kPowerOnTime after power-on).
//  - Operating modes with their start-up times; image calibration; LoRa and
//    FSK transmission and reception through the radio channel; CAD; FHSS;
//    RSSI and wideband-RSSI noise; continuous-wave transmission in FSK
//    continuous mode; interrupt flags on six DIO lines that are levels.
//  - Every SPI frame goes to the chip's frame observers and can be printed
//    decoded; the chip keeps none.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "channel.h"
#include "observers.h"
#include "reception.h"
#include "scheduler.h"
#include "spi_device.h"
#include "sx1276_registers.h"

namespace sim {

// One SPI frame: the bytes clocked between a select and a deselect.
struct SpiFrame {
  Time start = 0;          // select edge
  Time end = 0;            // deselect edge
  bool lora_page = false;  // the LoRa page was addressed when the frame began
  std::vector<std::uint8_t> mosi;
  std::vector<std::uint8_t> miso;
};

class Sx1276 : public SpiDevice, private Channel::Receiver {
 public:
  static constexpr int kDioLines = 6;
  using Page = sx1276::Page;

  // Timing of the chip.
  static constexpr Time kPowerOnTime = 10 * kMs;           // power-on reset
  static constexpr Time kResetRecoveryTime = 5 * kMs;      // after NRESET goes high
  static constexpr Time kOscillatorStartTime = 250 * kUs;  // sleep -> standby
  static constexpr Time kSynthesizerTime = 60 * kUs;       // standby -> FS/TX/RX
  static constexpr Time kImageCalTime = 10 * kMs;
  static constexpr int kCadSymbols = 2;  // CAD listens this long
  static constexpr Time kShortestPaRamp = 10 * kUs;  // RegPaRamp 0x0F
  static constexpr Time kSpiShortestBit = 100;       // SCK at its 10 MHz limit

  struct Counters {
    std::uint64_t spi_frames = 0;
    std::uint64_t resets = 0;  // releases of NRESET
    std::uint64_t image_calibrations = 0;
    std::uint64_t lora_tx_packets = 0;
    std::uint64_t fsk_tx_packets = 0;
    std::uint64_t carriers = 0;
    std::uint64_t rx_packets = 0;  // LoRa RxDone / FSK PayloadReady, good or not
    std::uint64_t crc_errors = 0;
    std::uint64_t header_errors = 0;  // LoRa packets dropped at the header
    std::uint64_t rx_timeouts = 0;
    std::uint64_t cad_runs = 0;
    std::uint64_t cad_detections = 0;
    std::uint64_t fifo_overruns = 0;
    std::uint64_t fifo_underruns = 0;  // FSK bytes sent from an empty FIFO
  };

  Sx1276(Scheduler& scheduler, Channel& channel, std::uint64_t seed);
  ~Sx1276() override;
  Sx1276(const Sx1276&) = delete;
  Sx1276& operator=(const Sx1276&) = delete;

  // SPI bus side (SpiDevice).
  void select() override;
  std::uint8_t transfer(std::uint8_t mosi) override;
  void deselect() override;

  // Board wiring.
  // The NRESET input: low holds the chip in reset; after the release the
  // chip answers again a few milliseconds later.
  void set_reset_line(bool high);
  // Level of DIO line 0..5.
  bool dio(int line) const;
  // Called whenever a DIO line changes level.
  void on_dio_change(std::function<void(int line, bool high)> listener);
  // An absent chip: MISO reads 0x00, nothing is ever emitted or received.
  void set_present(bool present);

  // Called at every deselect with the completed frame: for the chip's
  // life, or until the returned Subscription goes.
  void on_frame(std::function<void(const SpiFrame&)> listener);
  Subscription watch_frames(std::function<void(const SpiFrame&)> listener);
  // One line: "W RegOpMode(0x01) = 0x80", "R RegVersion(0x42) = 0x12",
  // "W RegFifo(0x00) [5] 68 65 6C 6C 6F", a register burst as a list.
  static std::string decode(const SpiFrame& frame);

  // Test access, without SPI side effects.
  std::uint8_t peek(Page page, std::uint8_t addr) const;
  void poke(Page page, std::uint8_t addr, std::uint8_t value);
  const std::array<std::uint8_t, sx1276::kLoraFifoSize>& lora_fifo() const { return lora_fifo_; }
  std::vector<std::uint8_t> fsk_fifo() const { return {fsk_fifo_.begin(), fsk_fifo_.end()}; }
  std::uint8_t mode() const;  // RegOpMode bits 2..0
  bool lora() const;          // RegOpMode bit 7
  bool mode_ready() const { return mode_ready_; }
  bool responding() const;  // present, out of reset and past its start-up time
  bool image_calibrating() const;
  int node() const { return node_; }   // the chip's node on the channel
  std::uint32_t frequency_hz() const;  // from RegFrf, rounded to the Hz
  // What the amplifier puts out: the power RegPaConfig and RegPaDac program,
  // less where the over-current limit of RegOcp keeps it from drawing the
  // current that power needs.
  double output_power_dbm() const;
  // A transmission of this chip in `modem` on the current frequency and power.
  Transmission emission(Modem modem) const;
  const Counters& counters() const { return counters_; }

  // The earliest instant at which this chip may change the air, when its
  // MCU may write to it from `from` on (not before the chip's now): a
  // transmission start already set in motion by a RegOpMode write (the
  // synthesizer and the PA ramp running), the next byte of an FSK packet it
  // sends, or else the soonest a new transmission could begin: the shortest
  // PA ramp after a RegOpMode write to transmit (from an RF mode, which one
  // written just before makes it), or, in FSK transmit waiting for its start
  // condition, the rest of a FIFO write frame at the fastest SPI clock.
  // What the chip does otherwise (a packet's planned end) is on the air's
  // scheduler already; a transmission cut short by a mode change is not
  // foreseen. kNever for an absent chip.
  Time next_air_change(Time from) const;

  // What the chip decided for each transmission on the air: one Reception
  // per transmission, when the decision is final (for a packet that ends,
  // at its end or when the chip lets it go; for its own transmissions and
  // for carriers, at their start). Decisions not yet final are given by
  // pending_receptions() (Undecided where the chip has none). Listeners add up.
  void on_reception(std::function<void(const Reception&)> listener);
  std::vector<Reception> pending_receptions() const;
  // The radio state and its changes (the chip's time of each change); a
  // listener added is first told the present state.
  RadioState radio_state() const;
  void on_radio_state(std::function<void(Time, RadioState)> listener);

 private:
  enum class FskTx : std::uint8_t { Idle, WaitStart, Sending, Done };
  enum class FskRx : std::uint8_t { Off, Search, Receiving, Done };

  // Outcomes of the transmissions heard: provisional ones by transmission.
  struct Heard {
    Reception reception;
    bool held = false;  // kept against later attempts (captured, interrupted)
  };
  Heard& heard(const Transmission& t);
  // An attempt to receive `t` failed for `reason` (kept unless an earlier
  // reason is held); returns false for the callers' convenience.
  bool refuse(const Transmission& t, Reason reason);
  // Too weak: below the sensitivity (levels in dBm) or, with `reason`
  // BelowSnrLimit, below the demodulator's SNR limit (in dB).
  bool refuse_below_sensitivity(const Transmission& t, double level_dbm, double limit_dbm,
                                Reason reason = Reason::BelowSensitivity);
  // A reception lost to interference, named from the channel's verdict.
  static void note_interference(Reception& r, const Verdict& v, const Transmission& wanted);
  bool refuse_captured(const Transmission& t, const Transmission& holder);
  // The reason a transmission is not received in the present mode.
  Reason idle_reason() const;
  // The final outcome of `t` (or of a transmission by id).
  void decide(std::uint64_t id, Reception r);
  void decide_pending(std::uint64_t id);
  // The locked packet is let go (the mode changed): lost for `reason`.
  void release_locked(Reason reason);
  void report_state();

  // Channel::Receiver.
  void on_air_start(const Transmission& t) override;
  void on_air_end(const Transmission& t) override;

  // Registers.
  Page page_for(std::uint8_t addr) const;
  std::uint8_t& cell(Page page, std::uint8_t addr);
  std::uint8_t cell(Page page, std::uint8_t addr) const;
  std::uint8_t fsk(std::uint8_t addr) const { return cell(Page::Fsk, addr); }
  std::uint8_t lr(std::uint8_t addr) const { return cell(Page::Lora, addr); }
  std::uint8_t read_register(std::uint8_t addr);
  void write_register(std::uint8_t addr, std::uint8_t value);
  void reset_registers();

  // Modes and activities.
  void write_op_mode(std::uint8_t value);
  void change_mode(std::uint8_t old_mode);
  void start_activity();
  // Ends what the chip was doing; a packet being received is lost for `why`
  // (by default the reason of the mode the chip is in now).
  void stop_activity(std::optional<Reason> why = std::nullopt);
  void go_standby();  // the chip's own return to standby
  Time pa_ramp_time() const;
  // An event of the current activity; the DIO pins follow what it did.
  void schedule(Time at, std::function<void()> action);
  void hold_in_reset();
  void schedule_ready_check();

  // DIO.
  void update_dio();
  bool dio_source(int line, std::uint8_t mapping) const;

  // Radio facts from the registers.
  double frequency() const;
  double rf_offset_dbm() const;  // RSSI register offset of the port in use
  double noise_jitter_db();

  // LoRa.
  LoraParams lora_params() const;
  bool lora_rx_iq_inverted() const;
  void lora_raise(std::uint8_t flags);
  std::uint8_t lora_fifo_read();
  void lora_fifo_write(std::uint8_t value);
  void lora_start_tx();
  void lora_tx_done();
  void lora_start_rx();
  void lora_arm_symbol_timeout();
  void lora_scan();
  bool lora_try_lock(const Transmission& t);
  void lora_header();
  void lora_packet_end();
  void lora_rx_timeout();
  void lora_start_cad();
  void lora_cad_done();
  void lora_schedule_hops(Time from, Time until);
  void lora_hop();
  std::uint8_t lora_modem_status() const;
  std::uint8_t lora_rssi_register();

  // FSK.
  FskParams fsk_params() const;
  double fsk_rx_bandwidth_hz() const;  // single-side bandwidth of RegRxBw
  std::size_t fsk_payload_length() const;
  std::uint8_t fsk_irq_flags1() const;
  std::uint8_t fsk_irq_flags2() const;
  std::uint8_t fsk_fifo_read();
  void fsk_fifo_write(std::uint8_t value);
  void fsk_fifo_clear();
  void fsk_start_tx();
  void fsk_check_tx_start();
  void fsk_begin_packet();
  void fsk_tx_slot();
  void fsk_tx_end();
  void fsk_start_rx();
  void fsk_scan();
  bool fsk_try_lock(const Transmission& t);
  void fsk_rx_byte();
  void fsk_rx_complete();
  void fsk_rx_restart();
  std::uint8_t fsk_rssi_register();

  Scheduler& scheduler_;
  Channel& channel_;
  std::mt19937_64 random_;
  int node_ = 0;

  bool present_ = true;
  bool reset_low_ = false;
  Time ready_at_ = 0;
  Event ready_event_;  // the chip answers from ready_at_ on

  std::array<std::uint8_t, 128> fsk_regs_{};   // FSK page and the shared registers
  std::array<std::uint8_t, 128> lora_regs_{};  // LoRa page (0x0D..0x3F used)
  bool mode_ready_ = true;
  Time image_cal_until_ = 0;
  EventSet events_;  // the current activity's events

  // FIFOs.
  std::array<std::uint8_t, sx1276::kLoraFifoSize> lora_fifo_{};
  std::uint8_t lora_rx_ptr_ = 0;  // where the LoRa receiver writes next
  std::deque<std::uint8_t> fsk_fifo_;
  std::uint8_t irq1_latched_ = 0;  // FSK flags that are events, not states
  std::uint8_t irq2_latched_ = 0;

  // Transmission of this chip on the air.
  std::shared_ptr<Transmission> tx_;
  Time tx_pending_at_ = kNever;   // the mode change to transmit completes then
  Time fsk_tx_slot_at_ = kNever;  // the next FSK byte goes out then
  std::vector<std::uint8_t> fsk_tx_air_;  // the FSK bytes sent after the sync word

  // LoRa reception.
  bool listening_ = false;
  bool rx_single_ = false;
  bool header_valid_ = false;
  std::shared_ptr<const Transmission> locked_;
  Event rx_timeout_event_;  // of the current activity too
  EventSet hop_events_;
  Time cad_start_ = 0;

  // FSK packet engine.
  FskTx fsk_tx_ = FskTx::Idle;
  std::size_t fsk_tx_index_ = 0;   // next frame byte to send
  std::size_t fsk_tx_frame_ = 0;   // bytes after the sync word
  std::size_t fsk_tx_data_ = 0;    // of which from the FIFO (length byte, payload)
  std::size_t fsk_tx_header_ = 0;  // preamble and sync bytes
  double fsk_tx_bitrate_ = 0;
  FskRx fsk_rx_ = FskRx::Off;
  std::shared_ptr<const Transmission> fsk_locked_;
  std::size_t fsk_rx_index_ = 0;
  std::size_t fsk_rx_data_ = 0;  // length byte and payload bytes expected; 0 = not known yet
  bool fsk_rx_variable_ = true;
  bool fsk_rx_crc_ = true;
  std::vector<std::uint8_t> fsk_rx_bytes_;

  // SPI frame in progress.
  bool in_frame_ = false;
  bool have_address_ = false;
  bool frame_write_ = false;
  std::uint8_t frame_address_ = 0;
  SpiFrame frame_;
  Observers<const SpiFrame&> frame_observers_;

  std::vector<Heard> heard_;
  std::vector<std::function<void(const Reception&)>> reception_listeners_;
  std::vector<std::function<void(Time, RadioState)>> state_listeners_;
  RadioState reported_state_ = RadioState::Off;
  bool fsk_rx_overrun_ = false;
  bool standby_after_timeout_ = false;  // single reception timed out; no mode written since
  Verdict fsk_rx_interference_;

  std::array<bool, kDioLines> dio_{};
  std::function<void(int, bool)> dio_listener_;
  Counters counters_;
};

}  // namespace sim
