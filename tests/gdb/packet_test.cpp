// The packet layer of the gdb server: framing with checksum and escapes on
// the way out, and the decoding of what gdb sends (packets, acknowledgements,
// the interrupt byte) on the way in. Expected frames are worked out by hand
// from the protocol: the checksum is the sum of the bytes sent, modulo 256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb_server.h"

namespace sim::gdb {

// How a failing case shows an input.
void PrintTo(const Input& input, std::ostream* os) {
  *os << static_cast<int>(input.kind) << ":'" << input.payload << "'";
}

}  // namespace sim::gdb

namespace {

using sim::gdb::Decoder;
using sim::gdb::Input;
using Kind = sim::gdb::Input::Kind;

// ---------------------------------------------------------------- framing

struct Framed {
  const char* name;
  std::string payload;
  std::string wire;
};

void PrintTo(const Framed& f, std::ostream* os) { *os << f.name; }

class Framing : public ::testing::TestWithParam<Framed> {};

TEST_P(Framing, PayloadGoesOutEscapedWithTheChecksumOfWhatIsSent) {
  EXPECT_EQ(sim::gdb::frame(GetParam().payload), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Framing,
    ::testing::Values(Framed{"Empty", "", "$#00"},  // the reply to an unsupported packet
                      Framed{"Ok", "OK", "$OK#9a"}, Framed{"StopReply", "S05", "$S05#b8"},
                      Framed{"Error", "E01", "$E01#a6"},
                      // '}' '#' '$' '*' go as '}' and the byte XOR 0x20; the checksum
                      // covers the escaped form.
                      Framed{"Brace", "a}b", "$a}]b#9d"}, Framed{"Hash", "#", "$}\x03#80"},
                      Framed{"Dollar", "$", "$}\x04#81"}, Framed{"Star", "*", "$}\n#87"},
                      Framed{"StarInXml", "l<x>*</x>", "$l<x>}\n</x>#06"},
                      Framed{"Binary", std::string("X8000,4:\0}#\xff", 12),
                             std::string("$X8000,4:\0}]}\x03\xff#13", 18)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Checksum, IsTheSumOfTheBytesModulo256) {
  EXPECT_EQ(sim::gdb::checksum(""), 0);
  EXPECT_EQ(sim::gdb::checksum("OK"), 0x9a);
  EXPECT_EQ(sim::gdb::checksum(std::string(3, '\xff')), 0xfd);  // 765 mod 256
}

// ---------------------------------------------------------------- decoding

struct Received {
  const char* name;
  std::string wire;
  std::vector<Input> inputs;
};

void PrintTo(const Received& r, std::ostream* os) { *os << r.name; }

class Decoding : public ::testing::TestWithParam<Received> {};

TEST_P(Decoding, WholeOrByteByByteGivesTheSameInputs) {
  Decoder whole;
  std::vector<Input> at_once;
  whole.feed(GetParam().wire, at_once);
  EXPECT_EQ(at_once, GetParam().inputs);

  Decoder bytewise;
  std::vector<Input> one_by_one;
  for (char c : GetParam().wire) bytewise.feed(std::string(1, c), one_by_one);
  EXPECT_EQ(one_by_one, GetParam().inputs);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Decoding,
    ::testing::Values(Received{"Packet", "$qAttached#8f", {{Kind::Packet, "qAttached"}}},
                      Received{"UpperCaseChecksum", "$OK#9A", {{Kind::Packet, "OK"}}},
                      Received{"EmptyPacket", "$#00", {{Kind::Packet, ""}}},
                      Received{"WrongChecksum", "$OK#9b", {{Kind::BadChecksum, ""}}},
                      Received{"ChecksumNotHex", "$OK#9g", {{Kind::BadChecksum, ""}}},
                      Received{"AcksAndInterrupt",
                               "+-\x03",
                               {{Kind::Ack, ""}, {Kind::Nak, ""}, {Kind::Interrupt, ""}}},
                      Received{"AckThenPacket", "+$g#67", {{Kind::Ack, ""}, {Kind::Packet, "g"}}},
                      // An escaped binary write: the payload comes back as it was meant.
                      Received{"EscapedBinary",
                               std::string("$X8000,4:\0}]}\x03\xff#13", 18),
                               {{Kind::Packet, std::string("X8000,4:\0}#\xff", 12)}}},
                      // Noise between packets is dropped; a '$' inside a packet starts over.
                      Received{"NoiseAndRestart", "xy$ab$OK#9a", {{Kind::Packet, "OK"}}},
                      // A '+' or 0x03 inside a packet is payload, not an acknowledgement.
                      Received{"PlusInPayload", "$a+b#ee", {{Kind::Packet, "a+b"}}},
                      Received{"Two", "$g#67$?#3f", {{Kind::Packet, "g"}, {Kind::Packet, "?"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoding, AnyPayloadSurvivesFramingAndDecoding) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& payload :
       {every_byte, std::string("}}}}"), std::string("#$*}"), std::string("vCont;s:1;c")}) {
    Decoder decoder;
    std::vector<Input> inputs;
    decoder.feed(sim::gdb::frame(payload), inputs);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, Kind::Packet);
    EXPECT_EQ(inputs[0].payload, payload);
  }
}

}  // namespace
