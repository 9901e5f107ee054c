// SX1276 driver: interrupt and timeout handling. The handlers of the DIO
// lines (interrupt context) move received bytes, end receptions and
// transmissions and raise the application's events; the handler of the
// driver's three timers (main loop) ends a reception that timed out and
// recovers a transceiver that failed to finish a transmission.
#include <stdint.h>

#include "sx1276-board.h"
#include "sx1276-internal.h"
#include "sx1276.h"
#include "timer.h"

using namespace sx1276_internal;

// ---------------------------------------------------------------- local definitions

namespace {

// FSK reception flags cleared together: RSSI, preamble, sync match.
constexpr uint8_t FSK_IRQFLAGS1_RX_CLEAR =
    RF_IRQFLAGS1_RSSI | RF_IRQFLAGS1_PREAMBLEDETECT | RF_IRQFLAGS1_SYNCADDRESSMATCH;

// LoRa packet SNR register: two's complement in quarter dB, rounded to dB.
constexpr int32_t SNR_QUARTER_DB_ROUNDING = 2;
constexpr uint32_t SNR_QUARTER_DB_SHIFT = 2U;
// LoRa packet RSSI: the register plus a sixteenth of it (the chip's 16/15 scale).
constexpr uint32_t PACKET_RSSI_CORRECTION_SHIFT = 4U;

// ---------------------------------------------------------------- local functions

// Clears the FSK reception flags (RSSI, preamble, sync match; FIFO overrun).
void ClearFskRxFlags() {
  SX1276Write(REG_IRQFLAGS1, FSK_IRQFLAGS1_RX_CLEAR);
  SX1276Write(REG_IRQFLAGS2, RF_IRQFLAGS2_FIFOOVERRUN);
}

void RestartFskReceiver() {
  UpdateRegister(REG_RXCONFIG, KEEP_ALL, RF_RXCONFIG_RESTARTRXWITHOUTPLLLOCK);
}

// Takes the FSK packet length once per packet: the length byte from the
// FIFO, or the fixed payload length.
void TakeFskPacketLength() {
  RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
  if (ph.Size != 0 || ph.NbBytes != 0) return;
  if (!SX1276.Settings.Fsk.FixLen) {
    uint8_t length = 0;
    SX1276ReadFifo(&length, 1);
    ph.Size = length;
  } else {
    ph.Size = SX1276Read(REG_PAYLOADLENGTH);
  }
}

// Moves `count` received FSK bytes from the FIFO to the packet buffer.
void ReadFskChunk(uint8_t count) {
  RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
  SX1276ReadFifo(RxTxBuffer + ph.NbBytes, count);
  ph.NbBytes = static_cast<uint16_t>(ph.NbBytes + count);
}

// The end of an FSK reception, good or bad: the receive timer stops; a
// single reception ends, a continuous one starts over.
void EndFskReception(RadioSettings_t& s) {
  TimerStop(&RxTimeoutTimer);
  if (!s.Fsk.RxContinuous) {
    TimerStop(&RxTimeoutSyncWord);
    s.State = RF_IDLE;
  } else {
    RestartFskReceiver();
  }
}

// DIO0 in FSK reception: payload ready. A CRC failure (with the CRC on) is
// reported without reading the packet.
void OnFskPayloadReady(RadioSettings_t& s) {
  RadioFskPacketHandler_t& ph = s.FskPacketHandler;
  if (s.Fsk.CrcOn && (SX1276Read(REG_IRQFLAGS2) & RF_IRQFLAGS2_CRCOK) == 0) {
    ClearFskRxFlags();
    EndFskReception(s);
    if (Events->RxError != nullptr) Events->RxError();
    ResetFskPacketProgress();
    return;
  }
  TakeFskPacketLength();
  ReadFskChunk(static_cast<uint8_t>(ph.Size - ph.NbBytes));
  ph.NbBytes = ph.Size;
  EndFskReception(s);
  if (Events->RxDone != nullptr) Events->RxDone(RxTxBuffer, ph.Size, ph.RssiValue, 0);
  ResetFskPacketProgress();
}

// DIO0 in LoRa reception: RX done. A CRC error is reported without reading
// the packet.
void OnLoRaRxDone(RadioSettings_t& s) {
  SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_RXDONE);
  if ((SX1276Read(REG_LR_IRQFLAGS) & RFLR_IRQFLAGS_PAYLOADCRCERROR) != 0) {
    SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_PAYLOADCRCERROR);
    if (!s.LoRa.RxContinuous) s.State = RF_IDLE;
    TimerStop(&RxTimeoutTimer);
    if (Events->RxError != nullptr) Events->RxError();
    return;
  }

  RadioLoRaPacketHandler_t& ph = s.LoRaPacketHandler;
  const int32_t snrQuarterDb = static_cast<int8_t>(SX1276Read(REG_LR_PKTSNRVALUE));
  ph.SnrValue =
      static_cast<int8_t>((snrQuarterDb + SNR_QUARTER_DB_ROUNDING) >> SNR_QUARTER_DB_SHIFT);
  const int16_t rssi = SX1276Read(REG_LR_PKTRSSIVALUE);
  int32_t rssiValue = LoRaRssiOffset() + rssi + (rssi >> PACKET_RSSI_CORRECTION_SHIFT);
  if (ph.SnrValue < 0) rssiValue += ph.SnrValue;
  ph.RssiValue = static_cast<int16_t>(rssiValue);

  ph.Size = SX1276Read(REG_LR_RXNBBYTES);
  SX1276Write(REG_LR_FIFOADDRPTR, SX1276Read(REG_LR_FIFORXCURRENTADDR));
  SX1276ReadFifo(RxTxBuffer, ph.Size);
  if (!s.LoRa.RxContinuous) s.State = RF_IDLE;
  TimerStop(&RxTimeoutTimer);
  if (Events->RxDone != nullptr) Events->RxDone(RxTxBuffer, ph.Size, ph.RssiValue, ph.SnrValue);
}

// Whether the chip flags the end of its transmission. A DIO0 edge latched
// while a send or the carrier began (a packet received just before) is not.
bool TransmissionDone(const RadioSettings_t& s) {
  if (s.Modem == MODEM_LORA) return (SX1276Read(REG_LR_IRQFLAGS) & RFLR_IRQFLAGS_TXDONE) != 0;
  return (SX1276Read(REG_IRQFLAGS2) & RF_IRQFLAGS2_PACKETSENT) != 0;
}

// DIO0 in transmission: packet sent (FSK) or TX done (LoRa).
void OnTxDone(RadioSettings_t& s) {
  TimerStop(&TxTimeoutTimer);
  if (s.Modem == MODEM_LORA) {
    SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_TXDONE);
  }
  s.State = RF_IDLE;
  if (Events->TxDone != nullptr) Events->TxDone();
}

// DIO1 rising in FSK reception: the FIFO holds at least its threshold; the
// last chunk of the packet is taken whole.
void OnFskRxFifoLevel(RadioSettings_t& s) {
  RadioFskPacketHandler_t& ph = s.FskPacketHandler;
  TimerStop(&RxTimeoutSyncWord);
  TakeFskPacketLength();
  const int32_t remaining = static_cast<int32_t>(ph.Size) - static_cast<int32_t>(ph.NbBytes);
  // A threshold of 0 (possible only if the application rewrote the
  // register) would make the chunk 255 bytes: take the rest instead.
  if (ph.FifoThresh != 0 && remaining >= static_cast<int32_t>(ph.FifoThresh)) {
    ReadFskChunk(static_cast<uint8_t>(ph.FifoThresh - 1));
  } else {
    ReadFskChunk(static_cast<uint8_t>(remaining));
    ph.NbBytes = ph.Size;
  }
}

// DIO1 falling in FSK transmission: the FIFO has drained below its
// threshold; the next chunk of the driver's copy goes in.
void OnFskTxFifoLevel(RadioSettings_t& s) {
  RadioFskPacketHandler_t& ph = s.FskPacketHandler;
  const int32_t remaining = static_cast<int32_t>(ph.Size) - static_cast<int32_t>(ph.NbBytes);
  if (remaining > static_cast<int32_t>(ph.ChunkSize)) {
    SX1276WriteFifo(RxTxBuffer + ph.NbBytes, ph.ChunkSize);
    ph.NbBytes = static_cast<uint16_t>(ph.NbBytes + ph.ChunkSize);
  } else {
    SX1276WriteFifo(RxTxBuffer + ph.NbBytes, static_cast<uint8_t>(remaining));
    ph.NbBytes = ph.Size;
  }
}

// DIO1 in LoRa reception: RX timeout.
void OnLoRaRxTimeout(RadioSettings_t& s) {
  TimerStop(&RxTimeoutTimer);
  SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_RXTIMEOUT);
  s.State = RF_IDLE;
  if (Events->RxTimeout != nullptr) Events->RxTimeout();
}

// A driver timer in reception: an FSK reception starts over (continuous)
// or ends (single); either way the application hears of the timeout.
void OnRxTimerExpired(RadioSettings_t& s) {
  if (s.Modem == MODEM_FSK) {
    ResetFskPacketProgress();
    ClearFskRxFlags();
    if (s.Fsk.RxContinuous) {
      RestartFskReceiver();
    } else {
      s.State = RF_IDLE;
      TimerStop(&RxTimeoutSyncWord);
    }
  } else if (s.Modem != MODEM_LORA) {
    return;
  }
  if (Events->RxTimeout != nullptr) Events->RxTimeout();
}

// The transmit timer: the transceiver failed to finish, so it is brought
// back to a known state before the application hears of it.
void OnTxTimerExpired(RadioSettings_t& s) {
  SX1276Reset();
  RxChainCalibration();
  SX1276SetOpMode(RF_OPMODE_SLEEP);
  WriteDefaultRegisters();
  SX1276SetModem(MODEM_FSK);
  SX1276SetPublicNetwork(s.LoRa.PublicNetwork);
  s.State = RF_IDLE;
  if (Events->TxTimeout != nullptr) Events->TxTimeout();
}

}  // namespace

// ---------------------------------------------------------------- exported data

DioIrqHandler* DioIrq[SX1276_DIO_LINES] = {SX1276OnDio0Irq, SX1276OnDio1Irq, SX1276OnDio2Irq,
                                           SX1276OnDio3Irq, SX1276OnDio4Irq, nullptr};

// ---------------------------------------------------------------- exported functions

void sx1276_internal::ResetFskPacketProgress() {
  RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
  ph.PreambleDetected = 0;
  ph.SyncWordDetected = 0;
  ph.NbBytes = 0;
  ph.Size = 0;
}

// Packet sent, packet received. Interrupt context.
void SX1276OnDio0Irq(void* context) {
  (void)context;
  RadioSettings_t& s = SX1276.Settings;
  if (s.State == RF_RX_RUNNING && s.Modem == MODEM_FSK) {
    OnFskPayloadReady(s);
  } else if (s.State == RF_RX_RUNNING && s.Modem == MODEM_LORA) {
    OnLoRaRxDone(s);
  } else if (s.State == RF_TX_RUNNING && TransmissionDone(s)) {
    OnTxDone(s);
  }
}

// FIFO level (FSK), receive timeout (LoRa). Interrupt context. DIO1
// interrupts on both edges: reception acts on the line high, FSK
// transmission on the line low.
void SX1276OnDio1Irq(void* context) {
  (void)context;
  RadioSettings_t& s = SX1276.Settings;
  if (s.State == RF_RX_RUNNING) {
    if (SX1276GetDio1PinState() == 0) return;
    if (s.Modem == MODEM_FSK) {
      OnFskRxFifoLevel(s);
    } else if (s.Modem == MODEM_LORA) {
      OnLoRaRxTimeout(s);
    }
  } else if (s.State == RF_TX_RUNNING && s.Modem == MODEM_FSK) {
    if (SX1276GetDio1PinState() != 0) return;
    OnFskTxFifoLevel(s);
  }
}

// Sync address (FSK), hop channel change (LoRa). Interrupt context.
void SX1276OnDio2Irq(void* context) {
  (void)context;
  RadioSettings_t& s = SX1276.Settings;

  if (s.State == RF_RX_RUNNING && s.Modem == MODEM_FSK) {
    RadioFskPacketHandler_t& ph = s.FskPacketHandler;
    ph.PreambleDetected = 1;
    if (ph.SyncWordDetected != 0) return;
    TimerStop(&RxTimeoutSyncWord);
    ph.SyncWordDetected = 1;
    ph.RssiValue = FskRssiFromRegister();
    const uint8_t afcLsb = SX1276Read(REG_AFCLSB);
    const uint8_t afcMsb = SX1276Read(REG_AFCMSB);
    ph.AfcValue = static_cast<int32_t>(
        SX1276ConvertPllStepToFreqInHz((static_cast<uint32_t>(afcMsb) << 8) | afcLsb));
    ph.RxGain = static_cast<uint8_t>(SX1276Read(REG_LNA) >> 5);
  } else if ((s.State == RF_RX_RUNNING || s.State == RF_TX_RUNNING) && s.Modem == MODEM_LORA &&
             s.LoRa.FreqHopOn) {
    SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_FHSSCHANGEDCHANNEL);
    if (Events->FhssChangeChannel != nullptr) {
      Events->FhssChangeChannel(
          static_cast<uint8_t>(SX1276Read(REG_LR_HOPCHANNEL) & RFLR_HOPCHANNEL_CHANNEL_MASK));
    }
  }
}

// CAD done (LoRa, any state). Interrupt context.
void SX1276OnDio3Irq(void* context) {
  (void)context;
  if (SX1276.Settings.Modem != MODEM_LORA) return;

  const bool detected = (SX1276Read(REG_LR_IRQFLAGS) & RFLR_IRQFLAGS_CADDETECTED) != 0;
  if (detected) {
    SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_CADDETECTED | RFLR_IRQFLAGS_CADDONE);
  } else {
    SX1276Write(REG_LR_IRQFLAGS, RFLR_IRQFLAGS_CADDONE);
  }
  if (Events->CadDone != nullptr) Events->CadDone(detected);
}

// Preamble detected (FSK, any state). Interrupt context.
void SX1276OnDio4Irq(void* context) {
  (void)context;
  if (SX1276.Settings.Modem != MODEM_FSK) return;
  if (SX1276.Settings.FskPacketHandler.PreambleDetected == 0) {
    SX1276.Settings.FskPacketHandler.PreambleDetected = 1;
  }
}

// Any of the three driver timers expired. Main loop (timer service).
void SX1276OnTimeoutIrq(void* context) {
  (void)context;
  RadioSettings_t& s = SX1276.Settings;
  if (s.State == RF_RX_RUNNING) {
    OnRxTimerExpired(s);
  } else if (s.State == RF_TX_RUNNING) {
    OnTxTimerExpired(s);
  }
}
