// A small PE32+ driver image written byte by byte, so that a test can break
// one field at a time. Layout (file offsets; RVAs in brackets):
//   0x000 DOS header, e_lfanew = 0x40
//   0x040 PE signature, COFF header (0x44), optional header (0x58, 240 bytes)
//   0x148 section table: .text, .data, .reloc
//   0x200 .text  [0x1000]: mov rax, [rip -> 0x2000]; ret
//   0x400 .data  [0x2000]: one qword holding the address of 0x2008
//   0x600 .reloc [0x3000]: one block, DIR64 at 0x2000 and a padding entry
// The entry therefore returns the relocated address base + 0x2008.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pe_test {

constexpr uint32_t kCoff = 0x44;
constexpr uint32_t kOptional = 0x58;
constexpr uint32_t kSections = 0x148;
constexpr uint32_t kSectionHeader = 40;
constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kRelocRaw = 0x600;
constexpr uint64_t kEntryResultRva = 0x2008;

inline void Put(std::vector<uint8_t>& b, uint32_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline std::vector<uint8_t> BuildImage() {
  std::vector<uint8_t> b(0x800, 0);
  Put(b, 0, 0x5A4D, 2);
  Put(b, 0x3C, 0x40, 4);
  Put(b, 0x40, 0x00004550, 4);
  Put(b, kCoff + 0, 0x8664, 2);   // machine
  Put(b, kCoff + 2, 3, 2);        // sections
  Put(b, kCoff + 16, 240, 2);     // optional header size
  Put(b, kCoff + 18, 0x22, 2);    // executable, large address aware
  Put(b, kOptional + 0, 0x20B, 2);
  Put(b, kOptional + 16, 0x1000, 4);  // entry
  Put(b, kOptional + 24, 0, 8);       // image base
  Put(b, kOptional + 32, 0x1000, 4);  // section alignment
  Put(b, kOptional + 36, 0x200, 4);   // file alignment
  Put(b, kOptional + 56, 0x4000, 4);  // image size
  Put(b, kOptional + 60, 0x200, 4);   // header size
  Put(b, kOptional + 68, 0xC, 2);     // EFI runtime driver
  Put(b, kOptional + 108, 16, 4);     // directories
  Put(b, kOptional + 112 + 8 * 5, 0x3000, 4);  // base relocations
  Put(b, kOptional + 112 + 8 * 5 + 4, 12, 4);
  struct S {
    const char* name;
    uint32_t size, rva, raw, characteristics;
  } sections[] = {{".text", 8, 0x1000, 0x200, 0x60000020},
                  {".data", 16, 0x2000, 0x400, 0xC0000040},
                  {".reloc", 12, 0x3000, 0x600, 0x42000040}};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t h = kSections + kSectionHeader * i;
    std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
    Put(b, h + 8, sections[i].size, 4);
    Put(b, h + 12, sections[i].rva, 4);
    Put(b, h + 16, 0x200, 4);
    Put(b, h + 20, sections[i].raw, 4);
    Put(b, h + 36, sections[i].characteristics, 4);
  }
  const uint8_t code[] = {0x48, 0x8B, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0xC3};  // mov rax,[rip+0xFF9]; ret
  std::memcpy(&b[0x200], code, sizeof code);
  Put(b, 0x400, kEntryResultRva, 8);
  Put(b, kRelocRaw + 0, kDataRva, 4);
  Put(b, kRelocRaw + 4, 12, 4);
  Put(b, kRelocRaw + 8, (10u << 12) | 0x000, 2);
  Put(b, kRelocRaw + 10, 0, 2);
  return b;
}

}  // namespace pe_test
