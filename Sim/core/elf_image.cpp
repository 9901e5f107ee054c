/*
 * Turns the bytes of a 32-bit ARM executable into load segments and a symbol table, then maps
 * addresses to names and back. Loading reads the whole file into memory and parses it: identity
 * fields first, then program headers, then section headers. Ranges are checked against the file's
 * size before they are read, because the read helpers check nothing themselves. A bad program
 * header rejects the image, while an unusable symbol section is merely skipped. Parsing ends with
 * a sort by address, which the address look-up depends on.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// ELF32 layout (little-endian), the fields this loader reads.
constexpr std::size_t kHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 16;
constexpr std::uint8_t kClass32 = 1;
constexpr std::uint8_t kLittleEndian = 1;
constexpr std::uint16_t kTypeExecutable = 2;
constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kProgramLoad = 1;
constexpr std::uint32_t kSectionSymbols = 2;
constexpr std::uint8_t kSymbolObject = 1;
constexpr std::uint8_t kSymbolFunction = 2;

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool has(std::size_t offset, std::size_t size) const {
    // Subtracting after the first test keeps a huge offset or size from wrapping: in a 100-byte
    // file, offset 90 with size 20 fails because 20 > 10.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so 78 56 34 12 gives 0x12345678 whatever the host's byte
    // order or alignment.
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[offset + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint16_t u16(std::size_t offset) const {
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
  }
  std::uint8_t u8(std::size_t offset) const { return bytes_[offset]; }

 private:
  // Borrowed, not copied: the vector must outlive the Reader.
  const std::vector<std::uint8_t>& bytes_;
};

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
  // A directory opens as a stream on Linux but fails on the first read.
  std::error_code ec;
  // Passing ec makes a missing path give false instead of throwing; the failed open below then
  // reports it.
  if (std::filesystem::is_directory(path, ec)) {
    error = "'" + path + "' is a directory, not an ELF image";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  auto image = parse(file, error);
  if (!image) {
    error = path + ": " + error;
    return std::nullopt;
  }
  image->path_ = path;
  return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<std::uint8_t>& file, std::string& error) {
  const Reader r(file);
  // The length test comes first, so that memcmp and the fixed header offsets below stay inside the
  // file.
  if (!r.has(0, kHeaderSize) || std::memcmp(file.data(),
                                            "\x7F"
                                            "ELF",
                                            4) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  if (r.u8(4) != kClass32 || r.u8(5) != kLittleEndian) {
    error = "not a 32-bit little-endian ELF file";
    return std::nullopt;
  }
  if (r.u16(16) != kTypeExecutable || r.u16(18) != kMachineArm) {
    error = "not an ARM executable";
    return std::nullopt;
  }
  ElfImage image;
  image.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);

  // Entries may be larger than the fields read here, so the file's own entry size is the stride
  // and 32 bytes only the minimum.
  if (phentsize < kProgramHeaderSize || !r.has(phoff, std::size_t{phentsize} * phnum)) {
    error = "program headers out of the file";
    return std::nullopt;
  }
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (r.u32(ph) != kProgramLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8), paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    if (!r.has(offset, filesz)) {
      error = "segment at " + hex32(paddr) + " out of the file";
      return std::nullopt;
    }
    ElfSegment segment{
        paddr, std::vector<std::uint8_t>(file.begin() + offset, file.begin() + offset + filesz),
        memsz, vaddr};
    image.segments_.push_back(std::move(segment));
  }

  // The symbol table (optional: a stripped image runs, its stops are told by address).
  if (shentsize >= kSectionHeaderSize && r.has(shoff, std::size_t{shentsize} * shnum)) {
    for (std::uint16_t i = 0; i < shnum; ++i) {
      const std::size_t sh = shoff + std::size_t{i} * shentsize;
      if (r.u32(sh + 4) != kSectionSymbols) continue;
      const std::uint32_t offset = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
      // The link is the index of the section holding the names; it must be below shnum before it
      // is used to locate that header.
      if (link >= shnum || !r.has(offset, size)) continue;
      const std::size_t strsh = shoff + std::size_t{link} * shentsize;
      const std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
      if (!r.has(stroff, strsize)) continue;
      // A partial last entry is ignored: size 40 yields the symbols at 0 and 16 only. The sum is
      // made in size_t so that it does not wrap at 32 bits.
      for (std::size_t s = offset; s + kSymbolSize <= std::size_t{offset} + size;
           s += kSymbolSize) {
        const std::uint32_t name = r.u32(s), value = r.u32(s + 4), sym_size = r.u32(s + 8);
        // The low four bits are the type, the high four the binding: 0x12, a global function,
        // gives 2.
        const std::uint8_t type = r.u8(s + 12) & 0x0F;
        if ((type != kSymbolFunction && type != kSymbolObject) || name >= strsize) continue;
        const char* text = reinterpret_cast<const char*>(file.data() + stroff + name);
        const std::size_t length = strnlen(text, strsize - name);
        const bool function = type == kSymbolFunction;
        // Bit 0 of a function's value marks Thumb code, so 0x08001235 is stored as 0x08001234; an
        // object may really sit at an odd address and keeps it.
        image.symbols_.push_back(ElfSymbol{function ? (value & ~1u) : value, sym_size,
                                           std::string(text, length), function});
      }
    }
  }
  // Symbols sharing an address end up in no particular order among themselves.
  std::sort(image.symbols_.begin(), image.symbols_.end(),
            [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
  return image;
}

const ElfSymbol* ElfImage::symbol_at(std::uint32_t address) const {
  // The last symbol starting at or before the address whose extent holds it.
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](std::uint32_t a, const ElfSymbol& s) { return a < s.address; });
  while (it != symbols_.begin()) {
    --it;
    // Size zero counts as one byte, so a bare label still matches its own address. A symbol too
    // short to reach the address is passed over, as a longer one may start earlier.
    if (address < it->address + std::max<std::uint32_t>(it->size, 1)) return &*it;
    if (it->address + 0x10000 < address) break;  // far below: nothing holds it
  }
  return nullptr;
}

// Scans in address order, so of several symbols with the same name the lowest is returned.
const ElfSymbol* ElfImage::find(std::string_view name) const {
  for (const ElfSymbol& s : symbols_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<std::uint32_t> ElfImage::address_of(std::string_view name) const {
  const ElfSymbol* s = find(name);
  if (s == nullptr) return std::nullopt;
  return s->address;
}

std::string ElfImage::describe(std::uint32_t address) const {
  const ElfSymbol* s = symbol_at(address);
  if (s == nullptr) return hex32(address);
  if (address == s->address) return s->name;
  char buf[16];
  // With main at 0x08000100, address 0x0800011a gives "main+0x1a"; the longest offset takes 12
  // bytes with its terminator.
  std::snprintf(buf, sizeof buf, "+0x%x", address - s->address);
  return s->name + buf;
}

}  // namespace sim
