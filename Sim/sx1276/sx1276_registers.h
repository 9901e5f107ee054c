// Register map of the SX1276 as the chip model sees it: addresses of both
// register pages, bit fields, and the table of names, reset values and
// read-only bits. Written from the chip's register map; the firmware has
// its own names for the same facts.
#pragma once

#include <array>
#include <cstdint>

namespace sim::sx1276 {

// Shared by both pages.
constexpr std::uint8_t kRegFifo = 0x00;
constexpr std::uint8_t kRegOpMode = 0x01;
constexpr std::uint8_t kRegBitrateMsb = 0x02;
constexpr std::uint8_t kRegBitrateLsb = 0x03;
constexpr std::uint8_t kRegFdevMsb = 0x04;
constexpr std::uint8_t kRegFdevLsb = 0x05;
constexpr std::uint8_t kRegFrfMsb = 0x06;
constexpr std::uint8_t kRegFrfMid = 0x07;
constexpr std::uint8_t kRegFrfLsb = 0x08;
constexpr std::uint8_t kRegPaConfig = 0x09;
constexpr std::uint8_t kRegPaRamp = 0x0A;
constexpr std::uint8_t kRegOcp = 0x0B;
constexpr std::uint8_t kRegLna = 0x0C;
constexpr std::uint8_t kRegDioMapping1 = 0x40;
constexpr std::uint8_t kRegDioMapping2 = 0x41;
constexpr std::uint8_t kRegVersion = 0x42;
constexpr std::uint8_t kRegPllHop = 0x44;
constexpr std::uint8_t kRegPaDac = 0x4D;
constexpr std::uint8_t kRegBitRateFrac = 0x5D;

// The paged window: 0x0D..0x3F mean different registers in FSK and LoRa mode.
constexpr std::uint8_t kPageFirst = 0x0D;
constexpr std::uint8_t kPageLast = 0x3F;

// FSK/OOK page.
constexpr std::uint8_t kRegRxConfig = 0x0D;
constexpr std::uint8_t kRegRssiConfig = 0x0E;
constexpr std::uint8_t kRegRssiThresh = 0x10;
constexpr std::uint8_t kRegRssiValue = 0x11;
constexpr std::uint8_t kRegRxBw = 0x12;
constexpr std::uint8_t kRegAfcMsb = 0x1B;
constexpr std::uint8_t kRegAfcLsb = 0x1C;
constexpr std::uint8_t kRegFeiMsb = 0x1D;
constexpr std::uint8_t kRegFeiLsb = 0x1E;
constexpr std::uint8_t kRegPreambleDetect = 0x1F;
constexpr std::uint8_t kRegPreambleMsb = 0x25;
constexpr std::uint8_t kRegPreambleLsb = 0x26;
constexpr std::uint8_t kRegSyncConfig = 0x27;
constexpr std::uint8_t kRegSyncValue1 = 0x28;
constexpr std::uint8_t kRegPacketConfig1 = 0x30;
constexpr std::uint8_t kRegPacketConfig2 = 0x31;
constexpr std::uint8_t kRegPayloadLength = 0x32;
constexpr std::uint8_t kRegFifoThresh = 0x35;
constexpr std::uint8_t kRegImageCal = 0x3B;
constexpr std::uint8_t kRegTemp = 0x3C;
constexpr std::uint8_t kRegIrqFlags1 = 0x3E;
constexpr std::uint8_t kRegIrqFlags2 = 0x3F;

// LoRa page.
constexpr std::uint8_t kRegLrFifoAddrPtr = 0x0D;
constexpr std::uint8_t kRegLrFifoTxBaseAddr = 0x0E;
constexpr std::uint8_t kRegLrFifoRxBaseAddr = 0x0F;
constexpr std::uint8_t kRegLrFifoRxCurrentAddr = 0x10;
constexpr std::uint8_t kRegLrIrqFlagsMask = 0x11;
constexpr std::uint8_t kRegLrIrqFlags = 0x12;
constexpr std::uint8_t kRegLrRxNbBytes = 0x13;
constexpr std::uint8_t kRegLrRxHeaderCntMsb = 0x14;
constexpr std::uint8_t kRegLrRxHeaderCntLsb = 0x15;
constexpr std::uint8_t kRegLrRxPacketCntMsb = 0x16;
constexpr std::uint8_t kRegLrRxPacketCntLsb = 0x17;
constexpr std::uint8_t kRegLrModemStat = 0x18;
constexpr std::uint8_t kRegLrPktSnrValue = 0x19;
constexpr std::uint8_t kRegLrPktRssiValue = 0x1A;
constexpr std::uint8_t kRegLrRssiValue = 0x1B;
constexpr std::uint8_t kRegLrHopChannel = 0x1C;
constexpr std::uint8_t kRegLrModemConfig1 = 0x1D;
constexpr std::uint8_t kRegLrModemConfig2 = 0x1E;
constexpr std::uint8_t kRegLrSymbTimeoutLsb = 0x1F;
constexpr std::uint8_t kRegLrPreambleMsb = 0x20;
constexpr std::uint8_t kRegLrPreambleLsb = 0x21;
constexpr std::uint8_t kRegLrPayloadLength = 0x22;
constexpr std::uint8_t kRegLrMaxPayloadLength = 0x23;
constexpr std::uint8_t kRegLrHopPeriod = 0x24;
constexpr std::uint8_t kRegLrFifoRxByteAddr = 0x25;
constexpr std::uint8_t kRegLrModemConfig3 = 0x26;
constexpr std::uint8_t kRegLrRssiWideband = 0x2C;
constexpr std::uint8_t kRegLrInvertIq = 0x33;
constexpr std::uint8_t kRegLrSyncWord = 0x39;

// RegOpMode.
constexpr std::uint8_t kOpModeLongRange = 0x80;
constexpr std::uint8_t kOpModeAccessSharedReg = 0x40;
constexpr std::uint8_t kOpModeLowFrequency = 0x08;
constexpr std::uint8_t kOpModeMask = 0x07;
enum Mode : std::uint8_t {
  kSleep = 0,
  kStandby = 1,
  kFsTx = 2,
  kTx = 3,
  kFsRx = 4,
  kRx = 5,        // LoRa: continuous reception
  kRxSingle = 6,  // LoRa only
  kCad = 7,       // LoRa only
};

// RegPaConfig, RegPaDac.
constexpr std::uint8_t kPaSelectBoost = 0x80;   // PA_BOOST pin, else RFO
constexpr std::uint8_t kPaMaxPowerMask = 0x70;  // RFO: Pmax = 10.8 + 0.6 * MaxPower dBm
constexpr std::uint8_t kPaMaxPowerShift = 4;
constexpr std::uint8_t kPaOutputPowerMask = 0x0F;
constexpr std::uint8_t kPaDacMask = 0x07;
constexpr std::uint8_t kPaDacHighPower = 0x07;  // +20 dBm on PA_BOOST
// RegOcp: over-current protection of the PA.
constexpr std::uint8_t kOcpOn = 0x20;
constexpr std::uint8_t kOcpTrimMask = 0x1F;

// LoRa RegIrqFlags / RegIrqFlagsMask.
constexpr std::uint8_t kIrqRxTimeout = 0x80;
constexpr std::uint8_t kIrqRxDone = 0x40;
constexpr std::uint8_t kIrqPayloadCrcError = 0x20;
constexpr std::uint8_t kIrqValidHeader = 0x10;
constexpr std::uint8_t kIrqTxDone = 0x08;
constexpr std::uint8_t kIrqCadDone = 0x04;
constexpr std::uint8_t kIrqFhssChangeChannel = 0x02;
constexpr std::uint8_t kIrqCadDetected = 0x01;

// FSK RegIrqFlags1.
constexpr std::uint8_t kIrq1ModeReady = 0x80;
constexpr std::uint8_t kIrq1RxReady = 0x40;
constexpr std::uint8_t kIrq1TxReady = 0x20;
constexpr std::uint8_t kIrq1PllLock = 0x10;
constexpr std::uint8_t kIrq1Rssi = 0x08;
constexpr std::uint8_t kIrq1Timeout = 0x04;
constexpr std::uint8_t kIrq1PreambleDetect = 0x02;
constexpr std::uint8_t kIrq1SyncAddressMatch = 0x01;
// FSK RegIrqFlags2.
constexpr std::uint8_t kIrq2FifoFull = 0x80;
constexpr std::uint8_t kIrq2FifoEmpty = 0x40;
constexpr std::uint8_t kIrq2FifoLevel = 0x20;
constexpr std::uint8_t kIrq2FifoOverrun = 0x10;
constexpr std::uint8_t kIrq2PacketSent = 0x08;
constexpr std::uint8_t kIrq2PayloadReady = 0x04;
constexpr std::uint8_t kIrq2CrcOk = 0x02;
constexpr std::uint8_t kIrq2LowBat = 0x01;

// RegImageCal.
constexpr std::uint8_t kImageCalStart = 0x40;
constexpr std::uint8_t kImageCalRunning = 0x20;
// RegRxConfig restart triggers.
constexpr std::uint8_t kRxRestartWithoutPllLock = 0x40;
constexpr std::uint8_t kRxRestartWithPllLock = 0x20;

constexpr std::size_t kLoraFifoSize = 256;
constexpr std::size_t kFskFifoSize = 64;
constexpr std::uint8_t kVersion = 0x12;

// One register of one page: datasheet name, reset value, bits that ignore writes.
struct RegisterInfo {
  const char* name;
  std::uint8_t reset;
  std::uint8_t read_only;
};
enum class Page : std::uint8_t { Fsk, Lora };
// Registers 0x00..0x7F as seen on `page`; outside the paged window both
// pages give the same entry.
const RegisterInfo& register_info(Page page, std::uint8_t addr);

}  // namespace sim::sx1276
