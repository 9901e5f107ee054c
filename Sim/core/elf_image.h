// A firmware image as the linker wrote it (ELF32, little-endian, ARM): what
// a programmer would write to the chip (the loadable segments, at their load
// addresses) and the symbol table, to name the code at an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ElfSegment {
  std::uint32_t address;            // load (physical) address: where it sits in flash or RAM
  std::vector<std::uint8_t> bytes;  // the file's bytes of the segment
  std::uint32_t memory_size;        // bytes it occupies at run time (zero-filled past bytes)
  std::uint32_t run_address;        // virtual address: where the code uses it
};

struct ElfSymbol {
  std::uint32_t address;  // code symbols without the Thumb bit
  std::uint32_t size;
  std::string name;
  bool function;
};

class ElfImage {
 public:
  // Reads an executable ELF32 ARM file; nullopt with the reason in `error`.
  static std::optional<ElfImage> load(const std::string& path, std::string& error);
  static std::optional<ElfImage> parse(const std::vector<std::uint8_t>& file, std::string& error);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  // The function or object whose extent holds `address`, or nullptr.
  const ElfSymbol* symbol_at(std::uint32_t address) const;
  // Address of a symbol by its (mangled) name; code without the Thumb bit.
  std::optional<std::uint32_t> address_of(std::string_view name) const;
  const ElfSymbol* find(std::string_view name) const;
  // "Error_Handler", "main+0x1a", or "0x08001234" when no symbol holds it.
  std::string describe(std::uint32_t address) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;  // sorted by address
};

}  // namespace sim
