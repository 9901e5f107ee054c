// SX1276 register map, LoRa page (long-range mode bit set): register
// addresses (REG_LR_) and bit fields (RFLR_).
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------- registers

constexpr uint8_t REG_LR_FIFO = 0x00;
// Bit 7 of this register selects the page: with it clear the chip is in FSK/OOK mode, and
// addresses 0x0D to 0x3F then reach different registers from the ones named here.
constexpr uint8_t REG_LR_OPMODE = 0x01;
// The carrier is a 24-bit number in steps of 32 MHz / 2^19, about 61 Hz, split over three
// registers. 868.1 MHz gives 14222950 = 0xD90666, so the bytes are 0xD9, 0x06, 0x66. The chip
// takes the new frequency when the LSB is written, so that byte goes last.
constexpr uint8_t REG_LR_FRFMSB = 0x06;
constexpr uint8_t REG_LR_FRFMID = 0x07;
constexpr uint8_t REG_LR_FRFLSB = 0x08;
constexpr uint8_t REG_LR_PACONFIG = 0x09;
constexpr uint8_t REG_LR_PARAMP = 0x0A;
constexpr uint8_t REG_LR_OCP = 0x0B;
constexpr uint8_t REG_LR_LNA = 0x0C;
// Every access through REG_LR_FIFO uses this pointer and advances it, so it has to be set before a
// payload is loaded or read.
constexpr uint8_t REG_LR_FIFOADDRPTR = 0x0D;
constexpr uint8_t REG_LR_FIFOTXBASEADDR = 0x0E;
constexpr uint8_t REG_LR_FIFORXBASEADDR = 0x0F;
// Start of the last packet received: copy it to REG_LR_FIFOADDRPTR, then read REG_LR_RXNBBYTES
// bytes from the FIFO.
constexpr uint8_t REG_LR_FIFORXCURRENTADDR = 0x10;
constexpr uint8_t REG_LR_IRQFLAGSMASK = 0x11;
// A flag is cleared by writing a one to its bit. Writing back the value just read clears exactly
// the flags that were seen.
constexpr uint8_t REG_LR_IRQFLAGS = 0x12;
constexpr uint8_t REG_LR_RXNBBYTES = 0x13;
constexpr uint8_t REG_LR_RXHEADERCNTVALUEMSB = 0x14;
constexpr uint8_t REG_LR_RXHEADERCNTVALUELSB = 0x15;
constexpr uint8_t REG_LR_RXPACKETCNTVALUEMSB = 0x16;
constexpr uint8_t REG_LR_RXPACKETCNTVALUELSB = 0x17;
constexpr uint8_t REG_LR_MODEMSTAT = 0x18;
// Signed, in quarter decibels: 0xEC is -20 as a signed byte, hence -5 dB. Read as unsigned it
// would look like a strong signal.
constexpr uint8_t REG_LR_PKTSNRVALUE = 0x19;
constexpr uint8_t REG_LR_PKTRSSIVALUE = 0x1A;
constexpr uint8_t REG_LR_RSSIVALUE = 0x1B;
constexpr uint8_t REG_LR_HOPCHANNEL = 0x1C;
constexpr uint8_t REG_LR_MODEMCONFIG1 = 0x1D;
constexpr uint8_t REG_LR_MODEMCONFIG2 = 0x1E;
// Low eight bits of a 10-bit count of symbols; the top two are bits 1..0 of REG_LR_MODEMCONFIG2. A
// timeout of 0x3FF needs 0xFF here and 0x03 there.
constexpr uint8_t REG_LR_SYMBTIMEOUTLSB = 0x1F;
// The modem adds 4.25 symbols to the programmed length, so 8 gives 12.25 symbols on the air.
constexpr uint8_t REG_LR_PREAMBLEMSB = 0x20;
constexpr uint8_t REG_LR_PREAMBLELSB = 0x21;
constexpr uint8_t REG_LR_PAYLOADLENGTH = 0x22;
constexpr uint8_t REG_LR_PAYLOADMAXLENGTH = 0x23;
// Symbols between frequency hops; zero turns hopping off.
constexpr uint8_t REG_LR_HOPPERIOD = 0x24;
constexpr uint8_t REG_LR_FIFORXBYTEADDR = 0x25;
constexpr uint8_t REG_LR_MODEMCONFIG3 = 0x26;
constexpr uint8_t REG_LR_PPMCORRECTION = 0x27;
constexpr uint8_t REG_LR_FEIMSB = 0x28;
constexpr uint8_t REG_LR_FEIMID = 0x29;
constexpr uint8_t REG_LR_FEILSB = 0x2A;
constexpr uint8_t REG_LR_RSSIWIDEBAND = 0x2C;
constexpr uint8_t REG_LR_IFFREQ1 = 0x2F;
constexpr uint8_t REG_LR_IFFREQ2 = 0x30;
constexpr uint8_t REG_LR_DETECTOPTIMIZE = 0x31;
constexpr uint8_t REG_LR_INVERTIQ = 0x33;
// Together with REG_LR_HIGHBWOPTIMIZE2 this tunes reception at 500 kHz, so both have to follow a
// bandwidth change.
constexpr uint8_t REG_LR_HIGHBWOPTIMIZE1 = 0x36;
constexpr uint8_t REG_LR_DETECTIONTHRESHOLD = 0x37;
constexpr uint8_t REG_LR_SYNCWORD = 0x39;
constexpr uint8_t REG_LR_HIGHBWOPTIMIZE2 = 0x3A;
constexpr uint8_t REG_LR_INVERTIQ2 = 0x3B;
constexpr uint8_t REG_LR_DIOMAPPING1 = 0x40;
constexpr uint8_t REG_LR_DIOMAPPING2 = 0x41;
constexpr uint8_t REG_LR_VERSION = 0x42;
constexpr uint8_t REG_LR_PLLHOP = 0x44;
constexpr uint8_t REG_LR_TCXO = 0x4B;
constexpr uint8_t REG_LR_PADAC = 0x4D;
constexpr uint8_t REG_LR_FORMERTEMP = 0x5B;
constexpr uint8_t REG_LR_BITRATEFRAC = 0x5D;
// From here up to REG_LR_PLL the registers are band specific: the FREQMODE bit of REG_LR_OPMODE
// selects whether the low or the high band's copy is reached.
constexpr uint8_t REG_LR_AGCREF = 0x61;
constexpr uint8_t REG_LR_AGCTHRESH1 = 0x62;
constexpr uint8_t REG_LR_AGCTHRESH2 = 0x63;
constexpr uint8_t REG_LR_AGCTHRESH3 = 0x64;
constexpr uint8_t REG_LR_PLL = 0x70;

// ---------------------------------------------------------------- REG_LR_OPMODE

constexpr uint8_t RFLR_OPMODE_LONGRANGEMODE_MASK = 0x7F;
// The mask above has zeros where the field lies: AND the old value with it, then OR in one
// setting, as in (0x89 & 0x7F) | 0x00 = 0x09. RFLR_HOPCHANNEL_CHANNEL_MASK and the RFLR_IRQFLAGS
// masks are the reverse, with ones on their own bits. The chip accepts a change of this bit only
// in sleep mode.
constexpr uint8_t RFLR_OPMODE_LONGRANGEMODE_OFF = 0x00;
constexpr uint8_t RFLR_OPMODE_LONGRANGEMODE_ON = 0x80;

constexpr uint8_t RFLR_OPMODE_ACCESSSHAREDREG_MASK = 0xBF;
// Opens the FSK registers at 0x0D to 0x3F while the modem stays in LoRa mode. It has to be
// disabled again before the LoRa addresses in that range are used.
constexpr uint8_t RFLR_OPMODE_ACCESSSHAREDREG_ENABLE = 0x40;
constexpr uint8_t RFLR_OPMODE_ACCESSSHAREDREG_DISABLE = 0x00;

constexpr uint8_t RFLR_OPMODE_FREQMODE_ACCESS_MASK = 0xF7;
constexpr uint8_t RFLR_OPMODE_FREQMODE_ACCESS_LF = 0x08;
constexpr uint8_t RFLR_OPMODE_FREQMODE_ACCESS_HF = 0x00;

// Operating mode, bits 2..0.
constexpr uint8_t RFLR_OPMODE_MASK = 0xF8;
// The FIFO cannot be accessed in this mode, so a payload is loaded in standby or later.
constexpr uint8_t RFLR_OPMODE_SLEEP = 0x00;
constexpr uint8_t RFLR_OPMODE_STANDBY = 0x01;
constexpr uint8_t RFLR_OPMODE_SYNTHESIZER_TX = 0x02;
constexpr uint8_t RFLR_OPMODE_TRANSMITTER = 0x03;
constexpr uint8_t RFLR_OPMODE_SYNTHESIZER_RX = 0x04;
constexpr uint8_t RFLR_OPMODE_RECEIVER = 0x05;
// Ends by itself in standby after one packet or a symbol timeout, whereas RFLR_OPMODE_RECEIVER
// keeps listening until the mode is changed.
constexpr uint8_t RFLR_OPMODE_RECEIVER_SINGLE = 0x06;
constexpr uint8_t RFLR_OPMODE_CAD = 0x07;

// ---------------------------------------------------------------- REG_LR_PACONFIG

constexpr uint8_t RFLR_PACONFIG_PASELECT_MASK = 0x7F;
// The output pin has to match the board's wiring. On PA_BOOST the power is 2 dBm plus the low four
// bits, so a field of 12 gives 14 dBm.
constexpr uint8_t RFLR_PACONFIG_PASELECT_PABOOST = 0x80;
constexpr uint8_t RFLR_PACONFIG_PASELECT_RFO = 0x00;
constexpr uint8_t RFLR_PACONFIG_MAX_POWER_MASK = 0x8F;
constexpr uint8_t RFLR_PACONFIG_OUTPUTPOWER_MASK = 0xF0;

// ---------------------------------------------------------------- REG_LR_IRQFLAGSMASK,
// REG_LR_IRQFLAGS

constexpr uint8_t RFLR_IRQFLAGS_RXTIMEOUT_MASK = 0x80;
// Written to REG_LR_IRQFLAGSMASK, a one suppresses the interrupt. To let through only RXDONE,
// write the other seven bits: 0xFF & ~0x40 = 0xBF.
constexpr uint8_t RFLR_IRQFLAGS_RXDONE_MASK = 0x40;
constexpr uint8_t RFLR_IRQFLAGS_PAYLOADCRCERROR_MASK = 0x20;
constexpr uint8_t RFLR_IRQFLAGS_VALIDHEADER_MASK = 0x10;
constexpr uint8_t RFLR_IRQFLAGS_TXDONE_MASK = 0x08;
constexpr uint8_t RFLR_IRQFLAGS_CADDONE_MASK = 0x04;
constexpr uint8_t RFLR_IRQFLAGS_FHSSCHANGEDCHANNEL_MASK = 0x02;
constexpr uint8_t RFLR_IRQFLAGS_CADDETECTED_MASK = 0x01;

constexpr uint8_t RFLR_IRQFLAGS_RXTIMEOUT = 0x80;
constexpr uint8_t RFLR_IRQFLAGS_RXDONE = 0x40;
// RXDONE is raised for a damaged packet too, so this flag has to be checked before the payload is
// used.
constexpr uint8_t RFLR_IRQFLAGS_PAYLOADCRCERROR = 0x20;
constexpr uint8_t RFLR_IRQFLAGS_VALIDHEADER = 0x10;
constexpr uint8_t RFLR_IRQFLAGS_TXDONE = 0x08;
constexpr uint8_t RFLR_IRQFLAGS_CADDONE = 0x04;
constexpr uint8_t RFLR_IRQFLAGS_FHSSCHANGEDCHANNEL = 0x02;
constexpr uint8_t RFLR_IRQFLAGS_CADDETECTED = 0x01;

// ---------------------------------------------------------------- REG_LR_HOPCHANNEL

constexpr uint8_t RFLR_HOPCHANNEL_PLL_LOCK_TIMEOUT_MASK = 0x7F;
constexpr uint8_t RFLR_HOPCHANNEL_PLL_LOCK_FAIL = 0x80;
constexpr uint8_t RFLR_HOPCHANNEL_PLL_LOCK_SUCCEED = 0x00;
constexpr uint8_t RFLR_HOPCHANNEL_CRCONPAYLOAD_MASK = 0xBF;
// Taken from the received explicit header: it tells whether the sender appended a CRC. Without
// one, a clear PAYLOADCRCERROR proves nothing about the payload.
constexpr uint8_t RFLR_HOPCHANNEL_CRCONPAYLOAD_ON = 0x40;
constexpr uint8_t RFLR_HOPCHANNEL_CRCONPAYLOAD_OFF = 0x00;
constexpr uint8_t RFLR_HOPCHANNEL_CHANNEL_MASK = 0x3F;

// ---------------------------------------------------------------- REG_LR_MODEMCONFIG1

constexpr uint8_t RFLR_MODEMCONFIG1_BW_MASK = 0x0F;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_7_81_KHZ = 0x00;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_10_41_KHZ = 0x10;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_15_62_KHZ = 0x20;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_20_83_KHZ = 0x30;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_31_25_KHZ = 0x40;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_41_66_KHZ = 0x50;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_62_50_KHZ = 0x60;
// The three fields of this register combine by OR: 125 kHz, rate 4/5 and an explicit header give
// 0x70 | 0x02 | 0x00 = 0x72.
constexpr uint8_t RFLR_MODEMCONFIG1_BW_125_KHZ = 0x70;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_250_KHZ = 0x80;
constexpr uint8_t RFLR_MODEMCONFIG1_BW_500_KHZ = 0x90;

constexpr uint8_t RFLR_MODEMCONFIG1_CODINGRATE_MASK = 0xF1;
// The field sits in bits 3..1, so the steps are of two: code 1 shifted left by one is 0x02, for
// 4/5.
constexpr uint8_t RFLR_MODEMCONFIG1_CODINGRATE_4_5 = 0x02;
constexpr uint8_t RFLR_MODEMCONFIG1_CODINGRATE_4_6 = 0x04;
constexpr uint8_t RFLR_MODEMCONFIG1_CODINGRATE_4_7 = 0x06;
constexpr uint8_t RFLR_MODEMCONFIG1_CODINGRATE_4_8 = 0x08;

constexpr uint8_t RFLR_MODEMCONFIG1_IMPLICITHEADER_MASK = 0xFE;
// With no header on the air, the receiver must be given the payload length, coding rate and CRC
// setting beforehand, equal to the sender's.
constexpr uint8_t RFLR_MODEMCONFIG1_IMPLICITHEADER_ON = 0x01;
constexpr uint8_t RFLR_MODEMCONFIG1_IMPLICITHEADER_OFF = 0x00;

// ---------------------------------------------------------------- REG_LR_MODEMCONFIG2

constexpr uint8_t RFLR_MODEMCONFIG2_SF_MASK = 0x0F;
// The spreading factor itself is in the upper nibble. SF6 works only with an implicit header and
// with the SF6 values of REG_LR_DETECTOPTIMIZE and REG_LR_DETECTIONTHRESHOLD.
constexpr uint8_t RFLR_MODEMCONFIG2_SF_6 = 0x60;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_7 = 0x70;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_8 = 0x80;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_9 = 0x90;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_10 = 0xA0;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_11 = 0xB0;
constexpr uint8_t RFLR_MODEMCONFIG2_SF_12 = 0xC0;

constexpr uint8_t RFLR_MODEMCONFIG2_TXCONTINUOUSMODE_MASK = 0xF7;
constexpr uint8_t RFLR_MODEMCONFIG2_TXCONTINUOUSMODE_ON = 0x08;
constexpr uint8_t RFLR_MODEMCONFIG2_TXCONTINUOUSMODE_OFF = 0x00;

constexpr uint8_t RFLR_MODEMCONFIG2_RXPAYLOADCRC_MASK = 0xFB;
// On transmission this appends the CRC; SF7 with CRC is 0x70 | 0x04 = 0x74.
constexpr uint8_t RFLR_MODEMCONFIG2_RXPAYLOADCRC_ON = 0x04;
constexpr uint8_t RFLR_MODEMCONFIG2_RXPAYLOADCRC_OFF = 0x00;

constexpr uint8_t RFLR_MODEMCONFIG2_SYMBTIMEOUTMSB_MASK = 0xFC;

// ---------------------------------------------------------------- REG_LR_MODEMCONFIG3

constexpr uint8_t RFLR_MODEMCONFIG3_LOWDATARATEOPTIMIZE_MASK = 0xF7;
// Required once a symbol lasts longer than 16 ms: SF11 at 125 kHz takes 2048 / 125000 s = 16.4 ms,
// SF10 only 8.2 ms. Both ends must agree, or the payload does not decode.
constexpr uint8_t RFLR_MODEMCONFIG3_LOWDATARATEOPTIMIZE_ON = 0x08;
constexpr uint8_t RFLR_MODEMCONFIG3_LOWDATARATEOPTIMIZE_OFF = 0x00;

constexpr uint8_t RFLR_MODEMCONFIG3_AGCAUTO_MASK = 0xFB;
constexpr uint8_t RFLR_MODEMCONFIG3_AGCAUTO_ON = 0x04;
constexpr uint8_t RFLR_MODEMCONFIG3_AGCAUTO_OFF = 0x00;

// ---------------------------------------------------------------- REG_LR_DETECTOPTIMIZE

constexpr uint8_t RFLR_DETECTIONOPTIMIZE_MASK = 0xF8;
constexpr uint8_t RFLR_DETECTIONOPTIMIZE_SF7_TO_SF12 = 0x03;
// Goes with RFLR_DETECTIONTHRESH_SF6; the two registers change as a pair when moving to or from
// SF6.
constexpr uint8_t RFLR_DETECTIONOPTIMIZE_SF6 = 0x05;

// Bit 7 of REG_LR_DETECTOPTIMIZE: set for 500 kHz reception, clear below.
constexpr uint8_t RFLR_DETECTIONOPTIMIZE_BW500_ON = 0x80;
constexpr uint8_t RFLR_DETECTIONOPTIMIZE_BW500_MASK = 0x7F;

// ---------------------------------------------------------------- REG_LR_INVERTIQ,
// REG_LR_INVERTIQ2

constexpr uint8_t RFLR_INVERTIQ_RX_MASK = 0xBF;
constexpr uint8_t RFLR_INVERTIQ_RX_OFF = 0x00;
constexpr uint8_t RFLR_INVERTIQ_RX_ON = 0x40;
constexpr uint8_t RFLR_INVERTIQ_TX_MASK = 0xFE;
// The transmit bit has the opposite sense to the receive bit: one means not inverted. From 0x27,
// inverting both paths gives (0x27 & 0xBF & 0xFE) | 0x40 | 0x00 = 0x66.
constexpr uint8_t RFLR_INVERTIQ_TX_OFF = 0x01;
constexpr uint8_t RFLR_INVERTIQ_TX_ON = 0x00;

// A value for the whole REG_LR_INVERTIQ2 register, not a field; it is switched along with
// REG_LR_INVERTIQ.
constexpr uint8_t RFLR_INVERTIQ2_ON = 0x19;
constexpr uint8_t RFLR_INVERTIQ2_OFF = 0x1D;

// ---------------------------------------------------------------- REG_LR_DETECTIONTHRESHOLD

constexpr uint8_t RFLR_DETECTIONTHRESH_SF7_TO_SF12 = 0x0A;
constexpr uint8_t RFLR_DETECTIONTHRESH_SF6 = 0x0C;

// ---------------------------------------------------------------- REG_LR_DIOMAPPING1

constexpr uint8_t RFLR_DIOMAPPING1_DIO0_MASK = 0x3F;
constexpr uint8_t RFLR_DIOMAPPING1_DIO0_00 = 0x00;  // RX done
// DIO0 has one source at a time, so the mapping has to change between receiving and transmitting
// or the expected edge never comes.
constexpr uint8_t RFLR_DIOMAPPING1_DIO0_01 = 0x40;  // TX done
constexpr uint8_t RFLR_DIOMAPPING1_DIO0_10 = 0x80;  // CAD done

constexpr uint8_t RFLR_DIOMAPPING1_DIO1_MASK = 0xCF;
constexpr uint8_t RFLR_DIOMAPPING1_DIO1_00 = 0x00;  // RX timeout
constexpr uint8_t RFLR_DIOMAPPING1_DIO1_01 = 0x10;  // FHSS changed channel
constexpr uint8_t RFLR_DIOMAPPING1_DIO1_10 = 0x20;  // CAD detected

constexpr uint8_t RFLR_DIOMAPPING1_DIO2_MASK = 0xF3;
constexpr uint8_t RFLR_DIOMAPPING1_DIO2_00 = 0x00;  // FHSS changed channel

constexpr uint8_t RFLR_DIOMAPPING1_DIO3_MASK = 0xFC;
constexpr uint8_t RFLR_DIOMAPPING1_DIO3_00 = 0x00;  // CAD done
constexpr uint8_t RFLR_DIOMAPPING1_DIO3_01 = 0x01;  // valid header
constexpr uint8_t RFLR_DIOMAPPING1_DIO3_10 = 0x02;  // payload CRC error

// ---------------------------------------------------------------- REG_LR_DIOMAPPING2

constexpr uint8_t RFLR_DIOMAPPING2_DIO4_MASK = 0x3F;
// DIO4 signals CAD detected with 00 and PLL lock with 01.
constexpr uint8_t RFLR_DIOMAPPING2_DIO4_00 = 0x00;
constexpr uint8_t RFLR_DIOMAPPING2_DIO4_01 = 0x40;
constexpr uint8_t RFLR_DIOMAPPING2_DIO5_MASK = 0xCF;
constexpr uint8_t RFLR_DIOMAPPING2_DIO5_00 = 0x00;
constexpr uint8_t RFLR_DIOMAPPING2_DIO5_01 = 0x10;
constexpr uint8_t RFLR_DIOMAPPING2_MAP_MASK = 0xFE;
constexpr uint8_t RFLR_DIOMAPPING2_MAP_PREAMBLEDETECT = 0x01;
constexpr uint8_t RFLR_DIOMAPPING2_MAP_RSSI = 0x00;

// ---------------------------------------------------------------- REG_LR_PLLHOP

constexpr uint8_t RFLR_PLLHOP_FASTHOP_MASK = 0x7F;
constexpr uint8_t RFLR_PLLHOP_FASTHOP_ON = 0x80;
constexpr uint8_t RFLR_PLLHOP_FASTHOP_OFF = 0x00;

// ---------------------------------------------------------------- REG_LR_PADAC

constexpr uint8_t RFLR_PADAC_20DBM_MASK = 0xF8;
// Raises PA_BOOST to 20 dBm at the top power setting. The mask keeps the upper bits: (0x84 & 0xF8)
// | 0x07 = 0x87. The current limit in REG_LR_OCP has to allow for it.
constexpr uint8_t RFLR_PADAC_20DBM_ON = 0x07;
constexpr uint8_t RFLR_PADAC_20DBM_OFF = 0x04;
