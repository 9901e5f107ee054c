// SX1276 register map, FSK/OOK page (long-range mode bit clear): register
// addresses (REG_) and bit fields (RF_). The registers shared by both pages
// (operating mode, frequency, PA, LNA, DIO mapping, version, PA DAC) carry the
// same addresses on the LoRa page.
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------- registers

constexpr uint8_t REG_FIFO = 0x00;
// The operating mode and the page selection share this register, so a mode change must keep the
// other bits. Writing a plain mode value such as 0x01 would also clear bit 7 and leave the LoRa
// page.
constexpr uint8_t REG_OPMODE = 0x01;
// The bit rate is stored as a divisor of the crystal frequency, high byte first. For 50000 bit/s
// it is 32000000 / 50000 = 640 = 0x0280, so 0x02 goes here and 0x80 in the next register. A higher
// rate gives a smaller number.
constexpr uint8_t REG_BITRATEMSB = 0x02;
constexpr uint8_t REG_BITRATELSB = 0x03;
// The deviation is counted in synthesizer steps of about 61 Hz. For 25000 Hz the scaled step gives
// 25000 * 256 / 15625 = 409.6, which rounds to 410 = 0x019A: 0x01 in this register and 0x9A in the
// low one.
constexpr uint8_t REG_FDEVMSB = 0x04;
constexpr uint8_t REG_FDEVLSB = 0x05;
// The carrier is a 24-bit number of synthesizer steps spread over three registers. For 868 MHz it
// is 868 / 32 * 2^19 = 14221312 = 0xD90000, so the three bytes are 0xD9, 0x00 and 0x00.
constexpr uint8_t REG_FRFMSB = 0x06;
constexpr uint8_t REG_FRFMID = 0x07;
constexpr uint8_t REG_FRFLSB = 0x08;
constexpr uint8_t REG_PACONFIG = 0x09;
constexpr uint8_t REG_PARAMP = 0x0A;
constexpr uint8_t REG_OCP = 0x0B;
constexpr uint8_t REG_LNA = 0x0C;
// From here up to 0x3F the same addresses reach different registers on the LoRa page. These names
// are valid only while the long-range bit is clear; with it set, a write lands in an unrelated
// LoRa register.
constexpr uint8_t REG_RXCONFIG = 0x0D;
constexpr uint8_t REG_RSSICONFIG = 0x0E;
constexpr uint8_t REG_RSSICOLLISION = 0x0F;
constexpr uint8_t REG_RSSITHRESH = 0x10;
// The reading is in half-dB steps below zero: a value of 180 means -90 dBm, so a larger number is
// a weaker signal.
constexpr uint8_t REG_RSSIVALUE = 0x11;
constexpr uint8_t REG_RXBW = 0x12;
constexpr uint8_t REG_AFCBW = 0x13;
constexpr uint8_t REG_OOKPEAK = 0x14;
constexpr uint8_t REG_OOKFIX = 0x15;
constexpr uint8_t REG_OOKAVG = 0x16;
constexpr uint8_t REG_AFCFEI = 0x1A;
// The two bytes form one signed 16-bit count of synthesizer steps. They have to be joined and
// sign-extended before scaling to Hz: 0xFFF0 is -16 steps, about -977 Hz, not 65520 steps.
constexpr uint8_t REG_AFCMSB = 0x1B;
constexpr uint8_t REG_AFCLSB = 0x1C;
constexpr uint8_t REG_FEIMSB = 0x1D;
constexpr uint8_t REG_FEILSB = 0x1E;
constexpr uint8_t REG_PREAMBLEDETECT = 0x1F;
constexpr uint8_t REG_RXTIMEOUT1 = 0x20;
constexpr uint8_t REG_RXTIMEOUT2 = 0x21;
constexpr uint8_t REG_RXTIMEOUT3 = 0x22;
constexpr uint8_t REG_RXDELAY = 0x23;
constexpr uint8_t REG_OSC = 0x24;
constexpr uint8_t REG_PREAMBLEMSB = 0x25;
constexpr uint8_t REG_PREAMBLELSB = 0x26;
constexpr uint8_t REG_SYNCCONFIG = 0x27;
// Sync bytes are sent starting with this register. Only as many of the eight as the size field of
// REG_SYNCCONFIG selects take part in the match.
constexpr uint8_t REG_SYNCVALUE1 = 0x28;
constexpr uint8_t REG_SYNCVALUE2 = 0x29;
constexpr uint8_t REG_SYNCVALUE3 = 0x2A;
constexpr uint8_t REG_SYNCVALUE4 = 0x2B;
constexpr uint8_t REG_SYNCVALUE5 = 0x2C;
constexpr uint8_t REG_SYNCVALUE6 = 0x2D;
constexpr uint8_t REG_SYNCVALUE7 = 0x2E;
constexpr uint8_t REG_SYNCVALUE8 = 0x2F;
constexpr uint8_t REG_PACKETCONFIG1 = 0x30;
constexpr uint8_t REG_PACKETCONFIG2 = 0x31;
// This holds only the low eight bits of the packet length; the upper three sit in
// REG_PACKETCONFIG2. A fixed length of 300 = 0x12C needs 0x2C here and 1 there.
constexpr uint8_t REG_PAYLOADLENGTH = 0x32;
constexpr uint8_t REG_NODEADRS = 0x33;
constexpr uint8_t REG_BROADCASTADRS = 0x34;
constexpr uint8_t REG_FIFOTHRESH = 0x35;
constexpr uint8_t REG_SEQCONFIG1 = 0x36;
constexpr uint8_t REG_SEQCONFIG2 = 0x37;
constexpr uint8_t REG_TIMERRESOL = 0x38;
constexpr uint8_t REG_TIMER1COEF = 0x39;
constexpr uint8_t REG_TIMER2COEF = 0x3A;
constexpr uint8_t REG_IMAGECAL = 0x3B;
constexpr uint8_t REG_TEMP = 0x3C;
constexpr uint8_t REG_LOWBAT = 0x3D;
constexpr uint8_t REG_IRQFLAGS1 = 0x3E;
constexpr uint8_t REG_IRQFLAGS2 = 0x3F;
// The DIO mapping registers are reachable at the same address on both pages, but the event a code
// selects depends on the page and the operating mode. A mapping made for FSK therefore has to be
// set again after a change to LoRa.
constexpr uint8_t REG_DIOMAPPING1 = 0x40;
constexpr uint8_t REG_DIOMAPPING2 = 0x41;
constexpr uint8_t REG_VERSION = 0x42;
constexpr uint8_t REG_PLLHOP = 0x44;
constexpr uint8_t REG_TCXO = 0x4B;
constexpr uint8_t REG_PADAC = 0x4D;
constexpr uint8_t REG_FORMERTEMP = 0x5B;
constexpr uint8_t REG_BITRATEFRAC = 0x5D;
constexpr uint8_t REG_AGCREF = 0x61;
constexpr uint8_t REG_AGCTHRESH1 = 0x62;
constexpr uint8_t REG_AGCTHRESH2 = 0x63;
constexpr uint8_t REG_AGCTHRESH3 = 0x64;
constexpr uint8_t REG_PLL = 0x70;

// ---------------------------------------------------------------- REG_OPMODE

constexpr uint8_t RF_OPMODE_LONGRANGEMODE_MASK = 0x7F;
// Throughout this file a _MASK constant has zeros in its own field and ones elsewhere, so a field
// is changed with (old & MASK) | value. Using a mask to extract a field would return the other
// bits instead. The chip accepts a change of this particular bit only in sleep mode.
constexpr uint8_t RF_OPMODE_LONGRANGEMODE_OFF = 0x00;
constexpr uint8_t RF_OPMODE_LONGRANGEMODE_ON = 0x80;

constexpr uint8_t RF_OPMODE_MODULATIONTYPE_MASK = 0x9F;
// The mask 0x9F clears bits 6..5 together, so both bits of the modulation field are replaced and
// no earlier choice is left behind.
constexpr uint8_t RF_OPMODE_MODULATIONTYPE_FSK = 0x00;
constexpr uint8_t RF_OPMODE_MODULATIONTYPE_OOK = 0x20;

constexpr uint8_t RF_OPMODE_LOWFREQUENCYMODEON_MASK = 0xF7;
constexpr uint8_t RF_OPMODE_LOWFREQUENCYMODEON_ON = 0x08;
constexpr uint8_t RF_OPMODE_LOWFREQUENCYMODEON_OFF = 0x00;

// Operating mode, bits 2..0.
constexpr uint8_t RF_OPMODE_MASK = 0xF8;
// These values fill the three bits cleared by RF_OPMODE_MASK. Starting from 0x88, the receiver
// mode gives (0x88 & 0xF8) | 0x05 = 0x8D, which keeps the long-range and low-frequency bits.
constexpr uint8_t RF_OPMODE_SLEEP = 0x00;
constexpr uint8_t RF_OPMODE_STANDBY = 0x01;
constexpr uint8_t RF_OPMODE_SYNTHESIZER_TX = 0x02;
constexpr uint8_t RF_OPMODE_TRANSMITTER = 0x03;
constexpr uint8_t RF_OPMODE_SYNTHESIZER_RX = 0x04;
constexpr uint8_t RF_OPMODE_RECEIVER = 0x05;

// ---------------------------------------------------------------- REG_PACONFIG

constexpr uint8_t RF_PACONFIG_PASELECT_MASK = 0x7F;
// This picks the output pin as well as the power formula, so it must match the antenna wiring of
// the board. With PA_BOOST and the normal PA DAC setting, the output is 2 dBm plus the four-bit
// power field: 14 dBm needs 12.
constexpr uint8_t RF_PACONFIG_PASELECT_PABOOST = 0x80;
constexpr uint8_t RF_PACONFIG_PASELECT_RFO = 0x00;

// The maximum-power field lies in bits 6..4, so a value has to be shifted left by 4 before it is
// merged: 7 becomes 0x70.
constexpr uint8_t RF_PACONFIG_MAX_POWER_MASK = 0x8F;

constexpr uint8_t RF_PACONFIG_OUTPUTPOWER_MASK = 0xF0;

// ---------------------------------------------------------------- REG_OCP

// Over-current protection of the PA: on or off, and the trim of its limit in
// bits 4..0 (Imax = 45 + 5 * trim mA up to 120 mA, then -30 + 10 * trim mA
// up to 240 mA).
constexpr uint8_t RF_OCP_MASK = 0xDF;
// The enable bit lies outside the trim field. Changing the trim with RF_OCP_TRIM_MASK leaves the
// protection on or off as it was, and a bare trim value written to the register would switch it
// off.
constexpr uint8_t RF_OCP_ON = 0x20;
constexpr uint8_t RF_OCP_OFF = 0x00;
constexpr uint8_t RF_OCP_TRIM_MASK = 0xE0;
constexpr uint8_t RF_OCP_TRIM_100_MA = 0x0B;  // the reset value
// The trim is 17, past the point where the second formula takes over: -30 + 10 * 17 = 140 mA. The
// first formula would give 130 mA and does not apply here.
constexpr uint8_t RF_OCP_TRIM_140_MA = 0x11;

// ---------------------------------------------------------------- REG_LNA

constexpr uint8_t RF_LNA_GAIN_MASK = 0x1F;
// The gain codes run backwards: G1 is the highest gain and G6 the lowest, so a larger code means
// less amplification. The field starts at 1 in bits 7..5; zero is not a gain step.
constexpr uint8_t RF_LNA_GAIN_G1 = 0x20;
constexpr uint8_t RF_LNA_GAIN_G2 = 0x40;
constexpr uint8_t RF_LNA_GAIN_G3 = 0x60;
constexpr uint8_t RF_LNA_GAIN_G4 = 0x80;
constexpr uint8_t RF_LNA_GAIN_G5 = 0xA0;
constexpr uint8_t RF_LNA_GAIN_G6 = 0xC0;

constexpr uint8_t RF_LNA_BOOST_MASK = 0xFC;
constexpr uint8_t RF_LNA_BOOST_OFF = 0x00;
constexpr uint8_t RF_LNA_BOOST_ON = 0x03;

// ---------------------------------------------------------------- REG_RXCONFIG

constexpr uint8_t RF_RXCONFIG_RESTARTRXONCOLLISION_MASK = 0x7F;
constexpr uint8_t RF_RXCONFIG_RESTARTRXONCOLLISION_ON = 0x80;
constexpr uint8_t RF_RXCONFIG_RESTARTRXONCOLLISION_OFF = 0x00;

// The two restart bits are commands, not settings, which is why they have no mask. Writing one
// restarts the receiver; the variant with PLL lock is the one to use after a frequency change,
// since the synthesizer must settle again.
constexpr uint8_t RF_RXCONFIG_RESTARTRXWITHOUTPLLLOCK = 0x40;
constexpr uint8_t RF_RXCONFIG_RESTARTRXWITHPLLLOCK = 0x20;

constexpr uint8_t RF_RXCONFIG_AFCAUTO_MASK = 0xEF;
constexpr uint8_t RF_RXCONFIG_AFCAUTO_ON = 0x10;
constexpr uint8_t RF_RXCONFIG_AFCAUTO_OFF = 0x00;

constexpr uint8_t RF_RXCONFIG_AGCAUTO_MASK = 0xF7;
constexpr uint8_t RF_RXCONFIG_AGCAUTO_ON = 0x08;
constexpr uint8_t RF_RXCONFIG_AGCAUTO_OFF = 0x00;

constexpr uint8_t RF_RXCONFIG_RXTRIGER_MASK = 0xF8;
constexpr uint8_t RF_RXCONFIG_RXTRIGER_OFF = 0x00;
constexpr uint8_t RF_RXCONFIG_RXTRIGER_RSSI = 0x01;
// The trigger decides which event starts the automatic AFC and AGC. Combined with both of them on,
// the register value is 0x10 | 0x08 | 0x06 = 0x1E.
constexpr uint8_t RF_RXCONFIG_RXTRIGER_PREAMBLEDETECT = 0x06;
constexpr uint8_t RF_RXCONFIG_RXTRIGER_RSSI_PREAMBLEDETECT = 0x07;

// ---------------------------------------------------------------- REG_RSSICONFIG

constexpr uint8_t RF_RSSICONFIG_OFFSET_MASK = 0x07;
// The offset is a signed five-bit number in bits 7..3: -6 is 11010 in binary, and shifted left by
// 3 that is 0xD0.
constexpr uint8_t RF_RSSICONFIG_OFFSET_P_00_DB = 0x00;
constexpr uint8_t RF_RSSICONFIG_OFFSET_M_06_DB = 0xD0;  // -6 dB in two's complement, bits 7..3

constexpr uint8_t RF_RSSICONFIG_SMOOTHING_MASK = 0xF8;
// The code n averages 2^(n + 1) samples, so 0x02 means 8. More samples steady the reading but
// delay it.
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_2 = 0x00;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_4 = 0x01;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_8 = 0x02;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_16 = 0x03;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_32 = 0x04;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_64 = 0x05;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_128 = 0x06;
constexpr uint8_t RF_RSSICONFIG_SMOOTHING_256 = 0x07;

// ---------------------------------------------------------------- REG_RXBW, REG_AFCBW

constexpr uint8_t RF_RXBW_MANT_MASK = 0xE7;
// The bandwidth is 32 MHz / (mantissa * 2^(exponent + 2)). Mantissa 16 with exponent 2 gives
// 32000000 / (16 * 16) = 125 kHz, coded 0x02; mantissa 24 with exponent 5 gives about 10.4 kHz,
// coded 0x15. A larger mantissa or exponent narrows the filter.
constexpr uint8_t RF_RXBW_MANT_16 = 0x00;
constexpr uint8_t RF_RXBW_MANT_20 = 0x08;
constexpr uint8_t RF_RXBW_MANT_24 = 0x10;

constexpr uint8_t RF_RXBW_EXP_MASK = 0xF8;
constexpr uint8_t RF_RXBW_EXP_0 = 0x00;
constexpr uint8_t RF_RXBW_EXP_1 = 0x01;
constexpr uint8_t RF_RXBW_EXP_2 = 0x02;
constexpr uint8_t RF_RXBW_EXP_3 = 0x03;
constexpr uint8_t RF_RXBW_EXP_4 = 0x04;
constexpr uint8_t RF_RXBW_EXP_5 = 0x05;
constexpr uint8_t RF_RXBW_EXP_6 = 0x06;
constexpr uint8_t RF_RXBW_EXP_7 = 0x07;

// ---------------------------------------------------------------- REG_AFCFEI

constexpr uint8_t RF_AFCFEI_AGCSTART = 0x10;
// This bit is a command that clears the stored correction once, while the auto-clear bit below is
// a lasting setting that does so before each new AFC run.
constexpr uint8_t RF_AFCFEI_AFCCLEAR = 0x02;
constexpr uint8_t RF_AFCFEI_AFCAUTOCLEAR_MASK = 0xFE;
constexpr uint8_t RF_AFCFEI_AFCAUTOCLEAR_ON = 0x01;
constexpr uint8_t RF_AFCFEI_AFCAUTOCLEAR_OFF = 0x00;

// ---------------------------------------------------------------- REG_PREAMBLEDETECT

constexpr uint8_t RF_PREAMBLEDETECT_DETECTOR_MASK = 0x7F;
// Enabling the detector with a size of two bytes and a tolerance of 10 gives 0x80 | 0x20 | 0x0A =
// 0xAA. A longer detector size rejects noise better but uses up more of the sender's preamble.
constexpr uint8_t RF_PREAMBLEDETECT_DETECTOR_ON = 0x80;
constexpr uint8_t RF_PREAMBLEDETECT_DETECTOR_OFF = 0x00;

constexpr uint8_t RF_PREAMBLEDETECT_DETECTORSIZE_MASK = 0x9F;
constexpr uint8_t RF_PREAMBLEDETECT_DETECTORSIZE_1 = 0x00;
constexpr uint8_t RF_PREAMBLEDETECT_DETECTORSIZE_2 = 0x20;
constexpr uint8_t RF_PREAMBLEDETECT_DETECTORSIZE_3 = 0x40;

constexpr uint8_t RF_PREAMBLEDETECT_DETECTORTOL_MASK = 0xE0;
constexpr uint8_t RF_PREAMBLEDETECT_DETECTORTOL_10 = 0x0A;

// ---------------------------------------------------------------- REG_OSC

constexpr uint8_t RF_OSC_RCCALSTART = 0x08;
constexpr uint8_t RF_OSC_CLKOUT_MASK = 0xF8;
constexpr uint8_t RF_OSC_CLKOUT_32_MHZ = 0x00;
constexpr uint8_t RF_OSC_CLKOUT_1_MHZ = 0x05;
constexpr uint8_t RF_OSC_CLKOUT_RC = 0x06;
// Off is 7, not 0: clearing the field with its mask alone would put the full 32 MHz clock on the
// output.
constexpr uint8_t RF_OSC_CLKOUT_OFF = 0x07;

// ---------------------------------------------------------------- REG_SYNCCONFIG

constexpr uint8_t RF_SYNCCONFIG_AUTORESTARTRXMODE_MASK = 0x3F;
constexpr uint8_t RF_SYNCCONFIG_AUTORESTARTRXMODE_OFF = 0x00;
// The automatic restart has two active codes, so testing a single bit does not tell whether it is
// on; the whole field in bits 7..6 has to be compared.
constexpr uint8_t RF_SYNCCONFIG_AUTORESTARTRXMODE_WAITPLL_OFF = 0x40;
constexpr uint8_t RF_SYNCCONFIG_AUTORESTARTRXMODE_WAITPLL_ON = 0x80;

constexpr uint8_t RF_SYNCCONFIG_PREAMBLEPOLARITY_MASK = 0xDF;
constexpr uint8_t RF_SYNCCONFIG_PREAMBLEPOLARITY_AA = 0x00;
constexpr uint8_t RF_SYNCCONFIG_PREAMBLEPOLARITY_55 = 0x20;

constexpr uint8_t RF_SYNCCONFIG_SYNC_MASK = 0xEF;
constexpr uint8_t RF_SYNCCONFIG_SYNC_ON = 0x10;
constexpr uint8_t RF_SYNCCONFIG_SYNC_OFF = 0x00;

// Sync word size minus one, bits 2..0.
constexpr uint8_t RF_SYNCCONFIG_SYNCSIZE_MASK = 0xF8;
constexpr uint8_t RF_SYNCCONFIG_SYNCSIZE_1 = 0x00;
constexpr uint8_t RF_SYNCCONFIG_SYNCSIZE_2 = 0x01;
// The field holds the size minus one: a three-byte sync word is coded 2 and uses REG_SYNCVALUE1 to
// REG_SYNCVALUE3. There is no code for zero bytes; RF_SYNCCONFIG_SYNC_OFF does that.
constexpr uint8_t RF_SYNCCONFIG_SYNCSIZE_3 = 0x02;
constexpr uint8_t RF_SYNCCONFIG_SYNCSIZE_4 = 0x03;

// ---------------------------------------------------------------- REG_PACKETCONFIG1

constexpr uint8_t RF_PACKETCONFIG1_PACKETFORMAT_MASK = 0x7F;
constexpr uint8_t RF_PACKETCONFIG1_PACKETFORMAT_FIXED = 0x00;
// In the variable format the first byte in the FIFO is the length, so a receiver must read it
// before it knows how much payload follows.
constexpr uint8_t RF_PACKETCONFIG1_PACKETFORMAT_VARIABLE = 0x80;

constexpr uint8_t RF_PACKETCONFIG1_DCFREE_MASK = 0x9F;
constexpr uint8_t RF_PACKETCONFIG1_DCFREE_OFF = 0x00;
constexpr uint8_t RF_PACKETCONFIG1_DCFREE_MANCHESTER = 0x20;
constexpr uint8_t RF_PACKETCONFIG1_DCFREE_WHITENING = 0x40;

constexpr uint8_t RF_PACKETCONFIG1_CRC_MASK = 0xEF;
constexpr uint8_t RF_PACKETCONFIG1_CRC_ON = 0x10;
constexpr uint8_t RF_PACKETCONFIG1_CRC_OFF = 0x00;

constexpr uint8_t RF_PACKETCONFIG1_CRCAUTOCLEAR_MASK = 0xF7;
// The polarity is inverted: a zero bit means on. With auto-clear on, a packet with a bad CRC is
// dropped from the FIFO without a payload-ready event; with it off, the event comes and the CRC
// flag must be checked.
constexpr uint8_t RF_PACKETCONFIG1_CRCAUTOCLEAR_ON = 0x00;
constexpr uint8_t RF_PACKETCONFIG1_CRCAUTOCLEAR_OFF = 0x08;

constexpr uint8_t RF_PACKETCONFIG1_ADDRSFILTERING_MASK = 0xF9;
constexpr uint8_t RF_PACKETCONFIG1_ADDRSFILTERING_OFF = 0x00;
constexpr uint8_t RF_PACKETCONFIG1_ADDRSFILTERING_NODE = 0x02;
constexpr uint8_t RF_PACKETCONFIG1_ADDRSFILTERING_NODEBROADCAST = 0x04;

constexpr uint8_t RF_PACKETCONFIG1_CRCWHITENINGTYPE_MASK = 0xFE;
constexpr uint8_t RF_PACKETCONFIG1_CRCWHITENINGTYPE_CCITT = 0x00;
constexpr uint8_t RF_PACKETCONFIG1_CRCWHITENINGTYPE_IBM = 0x01;

// ---------------------------------------------------------------- REG_PACKETCONFIG2

constexpr uint8_t RF_PACKETCONFIG2_DATAMODE_MASK = 0xBF;
constexpr uint8_t RF_PACKETCONFIG2_DATAMODE_CONTINUOUS = 0x00;
// The FIFO and packet handling work only in packet mode, so a write that builds this register from
// zero must include this bit.
constexpr uint8_t RF_PACKETCONFIG2_DATAMODE_PACKET = 0x40;

constexpr uint8_t RF_PACKETCONFIG2_IOHOME_MASK = 0xDF;
constexpr uint8_t RF_PACKETCONFIG2_IOHOME_ON = 0x20;
constexpr uint8_t RF_PACKETCONFIG2_IOHOME_OFF = 0x00;

constexpr uint8_t RF_PACKETCONFIG2_BEACON_MASK = 0xF7;
constexpr uint8_t RF_PACKETCONFIG2_BEACON_ON = 0x08;
constexpr uint8_t RF_PACKETCONFIG2_BEACON_OFF = 0x00;

// The low three bits extend REG_PAYLOADLENGTH to 11 bits, so lengths run up to 2047.
constexpr uint8_t RF_PACKETCONFIG2_PAYLOADLENGTH_MSB_MASK = 0xF8;

// ---------------------------------------------------------------- REG_FIFOTHRESH

constexpr uint8_t RF_FIFOTHRESH_TXSTARTCONDITION_MASK = 0x7F;
constexpr uint8_t RF_FIFOTHRESH_TXSTARTCONDITION_FIFOTHRESH = 0x00;
// With this condition sending begins as soon as one byte is in the FIFO, so the remaining bytes
// must arrive faster than they are sent. The threshold condition waits until the FIFO has filled
// past its level.
constexpr uint8_t RF_FIFOTHRESH_TXSTARTCONDITION_FIFONOTEMPTY = 0x80;

constexpr uint8_t RF_FIFOTHRESH_FIFOTHRESHOLD_MASK = 0xC0;
// The threshold field itself, bits 5..0.
constexpr uint8_t RF_FIFOTHRESH_FIFOTHRESHOLD_FIELD = 0x3F;

// ---------------------------------------------------------------- REG_IMAGECAL

constexpr uint8_t RF_IMAGECAL_AUTOIMAGECAL_MASK = 0x7F;
constexpr uint8_t RF_IMAGECAL_AUTOIMAGECAL_ON = 0x80;
constexpr uint8_t RF_IMAGECAL_AUTOIMAGECAL_OFF = 0x00;

constexpr uint8_t RF_IMAGECAL_IMAGECAL_MASK = 0xBF;
// The start bit launches a calibration, and completion is seen by polling the separate running
// bit, 0x20, until it reads zero.
constexpr uint8_t RF_IMAGECAL_IMAGECAL_START = 0x40;

constexpr uint8_t RF_IMAGECAL_IMAGECAL_RUNNING = 0x20;
constexpr uint8_t RF_IMAGECAL_IMAGECAL_DONE = 0x00;

constexpr uint8_t RF_IMAGECAL_TEMPCHANGE_HIGHER = 0x08;
constexpr uint8_t RF_IMAGECAL_TEMPCHANGE_LOWER = 0x00;

constexpr uint8_t RF_IMAGECAL_TEMPTHRESHOLD_MASK = 0xF9;
constexpr uint8_t RF_IMAGECAL_TEMPTHRESHOLD_05 = 0x00;
constexpr uint8_t RF_IMAGECAL_TEMPTHRESHOLD_10 = 0x02;
constexpr uint8_t RF_IMAGECAL_TEMPTHRESHOLD_15 = 0x04;
constexpr uint8_t RF_IMAGECAL_TEMPTHRESHOLD_20 = 0x06;

constexpr uint8_t RF_IMAGECAL_TEMPMONITOR_MASK = 0xFE;
// Inverted like the CRC auto-clear bit: zero keeps the temperature monitor on, so clearing the
// register enables it.
constexpr uint8_t RF_IMAGECAL_TEMPMONITOR_ON = 0x00;
constexpr uint8_t RF_IMAGECAL_TEMPMONITOR_OFF = 0x01;

// ---------------------------------------------------------------- REG_IRQFLAGS1, REG_IRQFLAGS2

constexpr uint8_t RF_IRQFLAGS1_MODEREADY = 0x80;
constexpr uint8_t RF_IRQFLAGS1_RXREADY = 0x40;
constexpr uint8_t RF_IRQFLAGS1_TXREADY = 0x20;
constexpr uint8_t RF_IRQFLAGS1_PLLLOCK = 0x10;
constexpr uint8_t RF_IRQFLAGS1_RSSI = 0x08;
constexpr uint8_t RF_IRQFLAGS1_TIMEOUT = 0x04;
constexpr uint8_t RF_IRQFLAGS1_PREAMBLEDETECT = 0x02;
constexpr uint8_t RF_IRQFLAGS1_SYNCADDRESSMATCH = 0x01;

constexpr uint8_t RF_IRQFLAGS2_FIFOFULL = 0x80;
constexpr uint8_t RF_IRQFLAGS2_FIFOEMPTY = 0x40;
constexpr uint8_t RF_IRQFLAGS2_FIFOLEVEL = 0x20;
// Writing a one to this flag clears it and also empties the FIFO, so any unread bytes are lost.
constexpr uint8_t RF_IRQFLAGS2_FIFOOVERRUN = 0x10;
constexpr uint8_t RF_IRQFLAGS2_PACKETSENT = 0x08;
constexpr uint8_t RF_IRQFLAGS2_PAYLOADREADY = 0x04;
constexpr uint8_t RF_IRQFLAGS2_CRCOK = 0x02;
constexpr uint8_t RF_IRQFLAGS2_LOWBAT = 0x01;

// ---------------------------------------------------------------- REG_DIOMAPPING1

constexpr uint8_t RF_DIOMAPPING1_DIO0_MASK = 0x3F;
// Each line owns two bits, with DIO0 at the top of the byte and DIO3 at the bottom. Several lines
// can be set in one write by ANDing their masks and ORing their codes: DIO0 and DIO2 together use
// 0x3F & 0xF3 = 0x33.
constexpr uint8_t RF_DIOMAPPING1_DIO0_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING1_DIO0_01 = 0x40;
constexpr uint8_t RF_DIOMAPPING1_DIO0_10 = 0x80;
constexpr uint8_t RF_DIOMAPPING1_DIO0_11 = 0xC0;

constexpr uint8_t RF_DIOMAPPING1_DIO1_MASK = 0xCF;
constexpr uint8_t RF_DIOMAPPING1_DIO1_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING1_DIO1_01 = 0x10;
constexpr uint8_t RF_DIOMAPPING1_DIO1_10 = 0x20;
constexpr uint8_t RF_DIOMAPPING1_DIO1_11 = 0x30;

constexpr uint8_t RF_DIOMAPPING1_DIO2_MASK = 0xF3;
constexpr uint8_t RF_DIOMAPPING1_DIO2_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING1_DIO2_01 = 0x04;
constexpr uint8_t RF_DIOMAPPING1_DIO2_10 = 0x08;
constexpr uint8_t RF_DIOMAPPING1_DIO2_11 = 0x0C;

constexpr uint8_t RF_DIOMAPPING1_DIO3_MASK = 0xFC;
constexpr uint8_t RF_DIOMAPPING1_DIO3_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING1_DIO3_01 = 0x01;
constexpr uint8_t RF_DIOMAPPING1_DIO3_10 = 0x02;
constexpr uint8_t RF_DIOMAPPING1_DIO3_11 = 0x03;

// ---------------------------------------------------------------- REG_DIOMAPPING2

constexpr uint8_t RF_DIOMAPPING2_DIO4_MASK = 0x3F;
constexpr uint8_t RF_DIOMAPPING2_DIO4_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING2_DIO4_01 = 0x40;
constexpr uint8_t RF_DIOMAPPING2_DIO4_10 = 0x80;
constexpr uint8_t RF_DIOMAPPING2_DIO4_11 = 0xC0;

constexpr uint8_t RF_DIOMAPPING2_DIO5_MASK = 0xCF;
constexpr uint8_t RF_DIOMAPPING2_DIO5_00 = 0x00;
constexpr uint8_t RF_DIOMAPPING2_DIO5_01 = 0x10;
constexpr uint8_t RF_DIOMAPPING2_DIO5_10 = 0x20;
constexpr uint8_t RF_DIOMAPPING2_DIO5_11 = 0x30;

constexpr uint8_t RF_DIOMAPPING2_MAP_MASK = 0xFE;
// This bit chooses whether the preamble or the RSSI event appears on a DIO line whose mapping code
// offers both; it has no effect until such a code is selected.
constexpr uint8_t RF_DIOMAPPING2_MAP_PREAMBLEDETECT = 0x01;
constexpr uint8_t RF_DIOMAPPING2_MAP_RSSI = 0x00;

// ---------------------------------------------------------------- REG_PLLHOP

constexpr uint8_t RF_PLLHOP_FASTHOP_MASK = 0x7F;
// With fast hopping on, a new carrier takes effect when REG_FRFLSB is written, so that byte must
// be written last.
constexpr uint8_t RF_PLLHOP_FASTHOP_ON = 0x80;
constexpr uint8_t RF_PLLHOP_FASTHOP_OFF = 0x00;

// ---------------------------------------------------------------- REG_TCXO

constexpr uint8_t RF_TCXO_TCXOINPUT_MASK = 0xEF;
constexpr uint8_t RF_TCXO_TCXOINPUT_ON = 0x10;
constexpr uint8_t RF_TCXO_TCXOINPUT_OFF = 0x00;

// ---------------------------------------------------------------- REG_PADAC

constexpr uint8_t RF_PADAC_20DBM_MASK = 0xF8;
constexpr uint8_t RF_PADAC_20DBM_ON = 0x07;
// The normal setting is 4, not zero, so clearing the field with the mask is not enough to leave
// high-power operation; this value has to be merged in as well.
constexpr uint8_t RF_PADAC_20DBM_OFF = 0x04;
