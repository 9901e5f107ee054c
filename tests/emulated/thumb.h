// Tiny Thumb-2 programs for the emulated core's tests: an assembler for the
// handful of instructions they use, and an ELF file holding the result at
// the start of flash.
#pragma once

#include <cstdint>
#include <vector>

namespace thumb {

constexpr std::uint32_t kFlash = 0x08000000u;
constexpr int SP = 13, LR = 14;
constexpr int kIpsr = 5, kPrimask = 16, kBasepri = 17;

class Program {
 public:
  explicit Program(std::uint32_t base) : base_(base) {}
  std::uint32_t here() const { return base_ + 2 * static_cast<std::uint32_t>(code_.size()); }
  const std::vector<std::uint16_t>& code() const { return code_; }

  void op(std::uint16_t h) { code_.push_back(h); }
  void op32(std::uint16_t a, std::uint16_t b) {
    op(a);
    op(b);
  }
  void movs(int rd, std::uint8_t imm) { op(static_cast<std::uint16_t>(0x2000 | rd << 8 | imm)); }
  void adds(int rd, std::uint8_t imm) { op(static_cast<std::uint16_t>(0x3000 | rd << 8 | imm)); }
  void cmp(int rn, std::uint8_t imm) { op(static_cast<std::uint16_t>(0x2800 | rn << 8 | imm)); }
  void movw(int rd, std::uint16_t imm) { wide(0xF240, rd, imm); }
  void movt(int rd, std::uint16_t imm) { wide(0xF2C0, rd, imm); }
  void mov32(int rd, std::uint32_t v) {
    movw(rd, static_cast<std::uint16_t>(v));
    movt(rd, static_cast<std::uint16_t>(v >> 16));
  }
  void mov(int rd, int rm) {
    op(static_cast<std::uint16_t>(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7)));
  }
  // str/ldr rt, [rn, #imm] (imm a multiple of 4 below 128)
  void str(int rt, int rn, int imm) {
    op(static_cast<std::uint16_t>(0x6000 | (imm / 4) << 6 | rn << 3 | rt));
  }
  void ldr(int rt, int rn, int imm) {
    op(static_cast<std::uint16_t>(0x6800 | (imm / 4) << 6 | rn << 3 | rt));
  }
  void mrs(int rd, int sysm) { op32(0xF3EF, static_cast<std::uint16_t>(0x8000 | rd << 8 | sysm)); }
  void msr(int sysm, int rn) {
    op32(static_cast<std::uint16_t>(0xF380 | rn), static_cast<std::uint16_t>(0x8800 | sysm));
  }
  void cpsid() { op(0xB672); }
  void cpsie() { op(0xB662); }
  void nop() { op(0xBF00); }
  void bx_lr() { op(0x4770); }
  void blx(int rm) { op(static_cast<std::uint16_t>(0x4780 | rm << 3)); }
  void push_r4_lr() { op(0xB510); }
  void pop_r4_pc() { op(0xBD10); }
  void udf() { op(0xDEFF); }
  // b target (within 2 KiB); b to here() is a spin.
  void b(std::uint32_t target) {
    const auto offset = static_cast<std::int32_t>(target - (here() + 4));
    op(static_cast<std::uint16_t>(0xE000 | ((offset >> 1) & 0x7FF)));
  }
  void beq(std::uint32_t target) {
    const auto offset = static_cast<std::int32_t>(target - (here() + 4));
    op(static_cast<std::uint16_t>(0xD000 | ((offset >> 1) & 0xFF)));
  }
  void bne(std::uint32_t target) {
    const auto offset = static_cast<std::int32_t>(target - (here() + 4));
    op(static_cast<std::uint16_t>(0xD100 | ((offset >> 1) & 0xFF)));
  }
  void spin() { b(here()); }

 private:
  void wide(std::uint16_t first, int rd, std::uint16_t imm) {
    op32(static_cast<std::uint16_t>(first | ((imm >> 11) & 1) << 10 | imm >> 12),
         static_cast<std::uint16_t>(((imm >> 8) & 7) << 12 | rd << 8 | (imm & 0xFF)));
  }
  std::uint32_t base_;
  std::vector<std::uint16_t> code_;
};

// An executable ELF32 ARM file with `flash` at the start of flash.
inline std::vector<std::uint8_t> elf_file(const std::vector<std::uint8_t>& flash) {
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::vector<std::uint8_t> f(ident, ident + 16);
  auto u16 = [&](std::uint32_t v) {
    f.push_back(static_cast<std::uint8_t>(v));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(2);           // executable
  u16(40);          // ARM
  u32(1);           // version
  u32(kFlash | 1);  // entry
  u32(52);          // program headers right after this header
  u32(0);           // no section headers
  u32(0x05000200);  // EABI 5, soft float
  u16(52);
  u16(32);
  u16(1);
  u16(40);
  u16(0);
  u16(0);
  // One loadable segment.
  u32(1);
  u32(84);
  u32(kFlash);
  u32(kFlash);
  u32(static_cast<std::uint32_t>(flash.size()));
  u32(static_cast<std::uint32_t>(flash.size()));
  u32(5);
  u32(4);
  f.insert(f.end(), flash.begin(), flash.end());
  return f;
}

}  // namespace thumb
