// What became of one transmission at one receiver, as the receiving chip
// decided it: received, or the reason it was not. This is the one list of
// reasons; the air log, the report and the tests name them from here.
//
// To add a reason: add a line to TAVREL_RECEPTION_REASONS (its name in the
// log and its text for a person), decide it in the model, and give the
// figures that explain it in the Reception fields it uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "scheduler.h"

namespace sim {

// X(enumerator, name in the log, text for a person)
#define TAVREL_RECEPTION_REASONS(X)                                                      \
  X(Received, "received", "received")                                                    \
  X(Off, "off", "the receiver was off (held in reset, powering up or absent)")           \
  X(Asleep, "asleep", "the receiver was asleep")                                         \
  X(Standby, "standby", "the receiver was in standby")                                   \
  X(Synthesizer, "synthesizer", "the receiver's synthesizer was not yet receiving")      \
  X(Transmitting, "transmitting", "the receiver was transmitting")                       \
  X(ChannelActivity, "cad", "the receiver was detecting channel activity")               \
  X(OtherModem, "other_modem", "the receiver listened with the other modem")             \
  X(NotAPacket, "not_a_packet", "an unmodulated carrier carries no packet")              \
  X(OtherFrequency, "other_frequency", "the receiver listened on another frequency")     \
  X(OtherSf, "other_sf", "the receiver listened on another spreading factor")            \
  X(OtherBandwidth, "other_bandwidth", "the receiver listened on another bandwidth")     \
  X(OtherBitrate, "other_bitrate", "the receiver listened at another bit rate")          \
  X(OtherSyncWord, "other_sync_word", "the receiver listened for another sync word")     \
  X(OtherIq, "other_iq", "the receiver listened with the other IQ polarity")             \
  X(OtherHeaderMode, "other_header_mode", "the receiver expected the other header mode") \
  X(BelowSensitivity, "below_sensitivity", "the packet was below sensitivity")           \
  X(BelowSnrLimit, "below_snr_limit", "the packet's SNR was below the demodulator's limit") \
  X(PreambleMissed, "preamble_missed", "reception began too late to catch the preamble") \
  X(Captured, "captured", "the receiver was held by another packet")                     \
  X(Collision, "collision", "lost in a collision")                                       \
  X(SfInterference, "sf_interference", "lost to interference from another spreading factor") \
  X(CrcError, "crc_error", "CRC error: the packet was sent corrupted")                   \
  X(HeaderError, "header_error", "header error: longer than the receiver accepts")       \
  X(FifoOverrun, "fifo_overrun", "FIFO overrun: bytes were lost")                        \
  X(RxTimeout, "rx_timeout", "the receiver's single reception had timed out")            \
  X(Truncated, "truncated", "the emitter stopped before the end of the packet")          \
  X(Undecided, "undecided", "the run ended before the outcome was decided")

enum class Reason : std::uint8_t {
#define TAVREL_REASON_ENUMERATOR(e, name, text) e,
  TAVREL_RECEPTION_REASONS(TAVREL_REASON_ENUMERATOR)
#undef TAVREL_REASON_ENUMERATOR
};

constexpr std::string_view kReasonNames[] = {
#define TAVREL_REASON_NAME(e, name, text) name,
    TAVREL_RECEPTION_REASONS(TAVREL_REASON_NAME)
#undef TAVREL_REASON_NAME
};
constexpr std::string_view kReasonTexts[] = {
#define TAVREL_REASON_TEXT(e, name, text) text,
    TAVREL_RECEPTION_REASONS(TAVREL_REASON_TEXT)
#undef TAVREL_REASON_TEXT
};
constexpr std::size_t kReasonCount = sizeof kReasonNames / sizeof kReasonNames[0];

constexpr std::string_view reason_name(Reason r) {
  return kReasonNames[static_cast<std::size_t>(r)];
}
constexpr std::string_view reason_text(Reason r) {
  return kReasonTexts[static_cast<std::size_t>(r)];
}
// The reason of a name in the log; false if there is none of that name.
constexpr bool reason_from_name(std::string_view name, Reason& out) {
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    if (kReasonNames[i] == name) {
      out = static_cast<Reason>(i);
      return true;
    }
  }
  return false;
}

// What the chip signalled to its host for a packet it heard.
enum class Signalled : std::uint8_t { Nothing, RxDone, CrcError };
constexpr std::string_view signalled_name(Signalled s) {
  return s == Signalled::RxDone ? "rx_done" : s == Signalled::CrcError ? "crc_error" : "none";
}

// The outcome of transmission `transmission` at channel node `node`.
struct Reception {
  std::uint64_t transmission = 0;
  int node = 0;
  Time time = 0;  // when the chip decided (its own clock)
  Reason reason = Reason::Undecided;
  Signalled signalled = Signalled::Nothing;
  // Received: what the chip's registers reported (FSK has no packet SNR).
  double rssi_dbm = 0;
  double snr_db = 0;
  bool has_snr = false;
  bool damaged = false;  // received without a CRC, with bytes changed on the air
  // BelowSensitivity: the level at the receiver and the lowest it receives;
  // BelowSnrLimit: the packet's SNR and the demodulator's limit, in dB.
  double level_dbm = 0;
  double limit_dbm = 0;
  // Collision, SfInterference: the interferer that weighed most, the wanted
  // packet's signal-to-interference ratio (dB) against the interferers of
  // its kind, and the ratio it needed (threshold_db); the interferer's SF
  // (0: not a LoRa packet). Captured: the packet that held the receiver.
  std::uint64_t other = 0;
  double margin_db = 0;
  double threshold_db = 0;
  std::uint8_t other_sf = 0;
};

// The radio state of a chip, as a waveform and the log show it.
enum class RadioState : std::uint8_t {
  Off,
  Sleep,
  Standby,
  Synthesizer,
  Receive,
  Transmit,
  Carrier,
  Cad
};
constexpr std::string_view kRadioStateNames[] = {"off",     "sleep",    "standby", "synthesizer",
                                                 "receive", "transmit", "carrier", "cad"};
constexpr std::string_view radio_state_name(RadioState s) {
  return kRadioStateNames[static_cast<std::size_t>(s)];
}

}  // namespace sim
