// tavrel-svd: the CMSIS-SVD description of the virtual board's MCU blocks,
// written from their register tables, for debuggers' peripheral views.
//
//   tavrel-svd [FILE]   writes the description to FILE (standard output without)
#include <cstdio>
#include <string>

#include "mcu.h"
#include "scheduler.h"

namespace {

// Builds an SVD document as one string from the simulated MCU's register tables, then writes it to
// a file or standard output. describe() walks blocks, their sections and the registers in each,
// and write_register and write_field append to the same string, so the order of calls is the order
// of the elements. Access rights are derived from the write masks and hooks that the tables hold.
// Numbers pass through hex(), whose digit count is a minimum: 0x4 with three digits gives 0x004,
// and longer values are not cut.
std::string hex(std::uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Replaces the characters that would break element text. Quotes stay as they are, so the result is
// not fit for an attribute value.
std::string escaped(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    switch (*c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += *c;
    }
  }
  return out;
}

// Bits a write changes: stored, cleared by 1 or by 0. A register whose bits
// all ignore the table's masks but that has a write hook is an action
// register (BSRR, a data register, ICSR): its bits are written.
std::uint32_t written_bits(const sim::Register& reg) {
  // With no mask and no write hook this stays 0, which makes the register and its fields
  // read-only.
  const std::uint32_t bits = reg.writable | reg.clear_on_one | reg.clear_on_zero;
  if (bits == 0 && (reg.hooks & sim::kWriteHook)) return 0xFFFFFFFFu;
  return bits;
}

// One written bit is enough to make the whole field read-write. The SVD schema fixes the order of
// the child elements, so keep it when adding one.
void write_field(std::string& out, const sim::Register& reg, const sim::Field& field) {
  const std::uint32_t mask = field.mask();
  const bool written = (mask & written_bits(reg)) != 0;
  out += "            <field>\n";
  out += "              <name>" + escaped(field.name) + "</name>\n";
  out += "              <description>" + escaped(field.description) + "</description>\n";
  out += "              <bitOffset>" + std::to_string(field.position) + "</bitOffset>\n";
  out += "              <bitWidth>" + std::to_string(field.width) + "</bitWidth>\n";
  out += std::string("              <access>") + (written ? "read-write" : "read-only") +
         "</access>\n";
  // The clearing rule is stated only if it holds for every bit of the field: with mask 0x30 and
  // clear_on_one 0x10 the field is read-write, but gets no oneToClear.
  if ((mask & reg.clear_on_one) == mask) {
    out += "              <modifiedWriteValues>oneToClear</modifiedWriteValues>\n";
  } else if ((mask & reg.clear_on_zero) == mask) {
    out += "              <modifiedWriteValues>zeroToClear</modifiedWriteValues>\n";
  }
  out += "            </field>\n";
}

// Register offsets in the tables count from the block's base, those in the SVD from the section's:
// a register at 0x404 in a section at 0x400 is written as 0x004. The caller must pass only
// registers at or after the section's start, or the subtraction wraps.
void write_register(std::string& out, const sim::Register& reg, std::uint32_t section_offset) {
  out += "        <register>\n";
  out += "          <name>" + escaped(reg.name) + "</name>\n";
  out += "          <description>" + escaped(reg.description) + "</description>\n";
  out += "          <addressOffset>" + hex(reg.offset - section_offset, 3) + "</addressOffset>\n";
  out += "          <size>32</size>\n";
  out += std::string("          <access>") + (written_bits(reg) != 0 ? "read-write" : "read-only") +
         "</access>\n";
  out += "          <resetValue>" + hex(reg.reset) + "</resetValue>\n";
  out += "          <resetMask>0xFFFFFFFF</resetMask>\n";
  // A register without fields gets no <fields> element rather than an empty one.
  if (!reg.fields.empty()) {
    out += "          <fields>\n";
    for (const sim::Field& field : reg.fields) write_field(out, reg, field);
    out += "          </fields>\n";
  }
  out += "        </register>\n";
}

std::string describe(const sim::Mcu& mcu) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n";
  out += "  <vendor>Tavrel</vendor>\n";
  out += "  <name>STM32F103xE</name>\n";
  out += "  <version>1.0</version>\n";
  out += "  <description>STM32F103xE blocks of the Tavrel virtual board</description>\n";
  out += "  <cpu>\n    <name>CM3</name>\n    <revision>r1p1</revision>\n"
         "    <endian>little</endian>\n    <mpuPresent>false</mpuPresent>\n"
         "    <fpuPresent>false</fpuPresent>\n    <nvicPrioBits>4</nvicPrioBits>\n"
         "    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n";
  out += "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n";
  out += "  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n";
  out += "  <resetMask>0xFFFFFFFF</resetMask>\n";
  out += "  <peripherals>\n";
  for (const sim::Peripheral* block : mcu.peripherals()) {
    // Each section becomes a peripheral of its own, so one block can give several, each with its
    // own base address.
    for (const sim::Section& section : block->sections()) {
      out += "    <peripheral>\n";
      out += "      <name>" + escaped(section.name) + "</name>\n";
      // An empty description falls back to the section's name.
      out += "      <description>" + escaped(*section.description ? section.description : section.name) +
             "</description>\n";
      out += "      <baseAddress>" + hex(block->base() + section.offset) + "</baseAddress>\n";
      out += "      <addressBlock>\n        <offset>0x0</offset>\n        <size>" +
             hex(section.size, 3) + "</size>\n        <usage>registers</usage>\n"
             "      </addressBlock>\n";
      out += "      <registers>\n";
      for (const sim::Register& reg : block->registers()) {
        // The range excludes its end: a section at 0x400 of size 0x400 takes offsets 0x400 to
        // 0x7FF, and a register at 0x800 is left to the next section. Reserved entries are left
        // out.
        if ((reg.hooks & sim::kReserved) || reg.offset < section.offset ||
            reg.offset >= section.offset + section.size) {
          continue;
        }
        write_register(out, reg, section.offset);
      }
      out += "      </registers>\n";
      out += "    </peripheral>\n";
    }
  }
  out += "  </peripherals>\n";
  out += "</device>\n";
  return out;
}

}  // namespace

// Returns 0 on success, 1 if the output can't be opened or written, and 2 on wrong usage. An
// argument that starts with '-' is never taken as a file name.
int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: tavrel-svd [FILE]\n");
    return 2;
  }
  // Declared before the Mcu built on it, so it is destroyed after it.
  sim::Scheduler scheduler;
  sim::Mcu mcu(scheduler);
  // The text is complete before the file is opened, since opening for "w" empties an existing
  // file.
  const std::string text = describe(mcu);
  std::FILE* out = argc == 2 ? std::fopen(argv[1], "w") : stdout;
  if (out == nullptr) {
    std::fprintf(stderr, "tavrel-svd: cannot write %s\n", argv[1]);
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fwrite may only fill a buffer, so an error such as a full disk can first show on closing or
  // flushing. This runs even after a short write, so the file is closed either way; standard
  // output is only flushed.
  const bool closed = argc == 2 ? std::fclose(out) == 0 : std::fflush(out) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "tavrel-svd: write failed\n");
    return 1;
  }
  return 0;
}
