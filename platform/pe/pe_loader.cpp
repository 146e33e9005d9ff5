// PE32+ loader for driver images; see pe_loader.h.
#include "platform/pe/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace platform::pe {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kSubsystemBootServiceDriver = 0xB;
constexpr uint16_t kSubsystemRuntimeDriver = 0xC;
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;

// Data directory slots.
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirCertificate = 4;  // a file offset, not an RVA
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirTls = 9;
constexpr uint32_t kDirBoundImport = 11;
constexpr uint32_t kDirIat = 12;
constexpr uint32_t kDirDelayImport = 13;

constexpr uint64_t kOptionalFixedBytes = 112;  // PE32+ optional header before the directories
constexpr uint64_t kSectionHeaderBytes = 40;
constexpr uint32_t kMaxSections = 96;
constexpr uint64_t kMaxImageBytes = 1ull << 30;

// Little-endian reads that refuse to leave the buffer.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Comparing with the bytes that remain avoids the overflow that offset + size could cause. In a
  // 100-byte buffer, offset 96 with size 8 fails because 8 is more than the 4 left.
  bool Has(uint64_t offset, uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Does no range check itself, so the caller must have established the range with Has. The bytes
  // 4D 5A read as 0x5A4D.
  uint64_t Read(uint64_t offset, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{bytes_[offset + i]} << (8 * i);
    return v;
  }
  uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(Read(offset, 2)); }
  uint32_t U32(uint64_t offset) const { return static_cast<uint32_t>(Read(offset, 4)); }
  uint64_t U64(uint64_t offset) const { return Read(offset, 8); }

 private:
  std::span<const uint8_t> bytes_;
};

bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// The mask works only when a is a power of two: 0x1001 aligned to 0x1000 gives 0x2000, and 0x1000
// stays as it is.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The 32-bit header fields are held in 64 bits so that sums such as rva + mapped cannot wrap.
// mapped is the size in memory, which may differ from raw_size in the file.
struct RawSection {
  std::string name;
  uint64_t rva, mapped, raw_offset, raw_size;
  uint32_t characteristics;
};

bool Refuse(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

// The file's bytes can be dropped on return, because Load copies what it needs into its own
// mapping.
std::unique_ptr<LoadedImage> LoadedImage::LoadFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Load(bytes, error);
}

// Works in strict order: check the headers against the file, map memory, copy, relocate, snapshot
// the writable parts and set protections. Nothing is mapped until the layout has passed its
// checks. A failure gives null and, when error is not null, a reason in it.
std::unique_ptr<LoadedImage> LoadedImage::Load(std::span<const uint8_t> file, std::string* error) {
  Reader r(file);
  std::unique_ptr<LoadedImage> image(new LoadedImage());
  auto fail = [&](const std::string& why) -> std::unique_ptr<LoadedImage> {
    Refuse(error, why);
    return nullptr;
  };

  if (!r.Has(0, 64) || r.U16(0) != 0x5A4D) return fail("no DOS header");
  uint64_t pe = r.U32(0x3C);
  // 24 bytes are the 4-byte signature and the 20-byte COFF header, which covers the COFF reads
  // that follow.
  if (!r.Has(pe, 24) || r.U32(pe) != 0x00004550) return fail("no PE signature");
  uint64_t coff = pe + 4;
  if (r.U16(coff) != kMachineAmd64) return fail("machine is not x86-64");
  uint32_t section_count = r.U16(coff + 2);
  uint64_t optional_size = r.U16(coff + 16);
  uint16_t file_flags = r.U16(coff + 18);
  if ((file_flags & kFileExecutable) == 0) return fail("not an executable image");
  if (section_count == 0 || section_count > kMaxSections) return fail("section count out of range");
  uint64_t opt = coff + 20;
  // The fixed part must be present in full, since the field reads below reach up to its last byte,
  // at offset 111.
  if (optional_size < kOptionalFixedBytes || !r.Has(opt, optional_size))
    return fail("optional header truncated");
  if (r.U16(opt) != kMagicPe32Plus) return fail("not PE32+");
  uint32_t entry_rva = r.U32(opt + 16);
  uint64_t image_base = r.U64(opt + 24);
  uint64_t section_alignment = r.U32(opt + 32);
  uint64_t file_alignment = r.U32(opt + 36);
  uint64_t image_size = r.U32(opt + 56);
  uint64_t header_size = r.U32(opt + 60);
  uint16_t subsystem = r.U16(opt + 68);
  uint64_t dir_count = r.U32(opt + 108);

  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Protection is set by whole pages, so two sections sharing a page could not have different
  // rights.
  if (!PowerOfTwo(section_alignment) || section_alignment < page)
    return fail("section alignment is not a power of two of at least a page");
  if (!PowerOfTwo(file_alignment) || file_alignment > section_alignment)
    return fail("file alignment is not a power of two up to the section alignment");
  if (subsystem != kSubsystemRuntimeDriver && subsystem != kSubsystemBootServiceDriver)
    return fail("subsystem is not an EFI driver");
  if (image_size == 0 || image_size > kMaxImageBytes || image_size % section_alignment != 0)
    return fail("image size out of range or not section-aligned");
  // Sixteen directories need 112 + 128 = 240 bytes of optional header.
  if (dir_count > 16 || kOptionalFixedBytes + 8 * dir_count > optional_size)
    return fail("data directories do not fit the optional header");
  uint64_t section_table = opt + optional_size;
  if (!r.Has(section_table, kSectionHeaderBytes * section_count))
    return fail("section table past the end of the file");
  // This many bytes are later copied from the file to the mapping, so the size must fit both.
  if (header_size < section_table + kSectionHeaderBytes * section_count ||
      header_size > file.size() || header_size > image_size)
    return fail("header size does not cover the headers or exceeds the file");

  std::vector<RawSection> sections;
  // Lowest RVA the next section may use. Sections must therefore come in ascending order without
  // overlap: headers of 0x400 bytes with an alignment of 0x1000 put the first section at 0x1000 or
  // later.
  uint64_t next_free = AlignUp(header_size, section_alignment);
  for (uint32_t i = 0; i < section_count; ++i) {
    uint64_t h = section_table + kSectionHeaderBytes * i;
    RawSection s;
    // A name that fills all 8 bytes has no terminator, hence the count as well as the zero test.
    for (int c = 0; c < 8 && file[h + c] != 0; ++c) s.name += static_cast<char>(file[h + c]);
    uint64_t virtual_size = r.U32(h + 8);
    s.rva = r.U32(h + 12);
    s.raw_size = r.U32(h + 16);
    s.raw_offset = r.U32(h + 20);
    s.characteristics = r.U32(h + 36);
    // A virtual size of zero means that the raw size is used instead.
    s.mapped = virtual_size != 0 ? virtual_size : s.raw_size;
    if (s.mapped == 0) return fail("section " + s.name + " is empty");
    if (s.rva % section_alignment != 0) return fail("section " + s.name + " is not aligned");
    if (s.rva < next_free) return fail("section " + s.name + " overlaps the one before or the headers");
    if (s.rva + s.mapped > image_size) return fail("section " + s.name + " ends past the image");
    // A section without raw data, such as zero-initialised storage, has no file range to check.
    if (s.raw_size != 0 && (s.raw_offset > file.size() || s.raw_size > file.size() - s.raw_offset))
      return fail("section " + s.name + " data past the end of the file");
    // Refusing this combination means that the protections set at the end leave no page both
    // writable and executable.
    if ((s.characteristics & kScnWrite) && (s.characteristics & kScnExecute))
      return fail("section " + s.name + " is both writable and executable");
    next_free = AlignUp(s.rva + s.mapped, section_alignment);
    sections.push_back(s);
  }

  auto directory = [&](uint32_t index, uint64_t* rva, uint64_t* size) {
    *rva = *size = 0;
    // A slot beyond the stored count reads as absent, with address and size zero.
    if (index >= dir_count) return;
    *rva = r.U32(opt + kOptionalFixedBytes + 8 * index);
    *size = r.U32(opt + kOptionalFixedBytes + 8 * index + 4);
  };
  for (uint32_t index = 0; index < dir_count; ++index) {
    uint64_t rva, size;
    directory(index, &rva, &size);
    // This slot is measured against the file and skips the image checks below, because its address
    // is a file offset.
    if (index == kDirCertificate) {
      if (size != 0 && (rva > file.size() || size > file.size() - rva))
        return fail("certificate table past the end of the file");
      continue;
    }
    if ((rva | size) != 0 && (index == kDirImport || index == kDirTls || index == kDirBoundImport ||
                              index == kDirIat || index == kDirDelayImport))
      return fail("image has imports or thread storage, which nothing here provides");
    if (rva + size > image_size) return fail("data directory " + std::to_string(index) + " past the image");
  }
  // Finds the section that contains the whole range, or null when the range lies in the headers,
  // in a gap or across a section's end. The pointer refers into sections, which must not grow
  // while it is in use.
  auto section_holding = [&](uint64_t rva, uint64_t size) -> const RawSection* {
    for (const RawSection& s : sections)
      if (rva >= s.rva && rva - s.rva <= s.mapped && size <= s.mapped - (rva - s.rva)) return &s;
    return nullptr;
  };
  const RawSection* entry_section = section_holding(entry_rva, 1);
  if (entry_rva == 0 || entry_section == nullptr || (entry_section->characteristics & kScnExecute) == 0 ||
      (entry_section->characteristics & kScnCode) == 0)
    return fail("entry point outside executable code");
  uint64_t reloc_rva, reloc_size;
  directory(kDirBaseReloc, &reloc_rva, &reloc_size);
  // The table is read from the mapped image later on, so it has to lie entirely within one
  // section.
  if (reloc_size != 0 && section_holding(reloc_rva, reloc_size) == nullptr)
    return fail("relocation table outside every section");
  // An empty table is accepted when the stripped flag is clear: the image then has no addresses to
  // adjust.
  if (reloc_size == 0 && (file_flags & kFileRelocsStripped))
    return fail("image cannot move: its relocations were stripped");

  // Map read-write, fill, relocate, then give each part its protection.
  uint64_t mapped = AlignUp(image_size, page);
  void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return fail("cannot map the image");
  // From here the image owns the mapping, so a later failure unmaps it through the destructor.
  image->base_ = static_cast<uint8_t*>(map);
  image->mapped_ = mapped;
  image->size_ = image_size;
  image->entry_rva_ = entry_rva;
  // Fresh anonymous pages are zero, so whatever the copies do not reach stays zero. A section of
  // 0x3000 mapped bytes with 0x200 raw bytes ends in 0x2E00 zeros; raw bytes beyond the mapped
  // size are left out.
  std::memcpy(image->base_, file.data(), header_size);
  for (const RawSection& s : sections)
    if (s.raw_size != 0) std::memcpy(image->base_ + s.rva, file.data() + s.raw_offset, std::min(s.raw_size, s.mapped));

  // Unsigned arithmetic wraps, so a load below the preferred base works too: the delta is then a
  // negative number modulo 2^64, and adding it still gives the right address.
  uint64_t delta = reinterpret_cast<uint64_t>(image->base_) - image_base;
  Reader relocs(std::span<const uint8_t>(image->base_ + reloc_rva, reloc_size));
  for (uint64_t at = 0; at < reloc_size;) {
    if (!relocs.Has(at, 8)) return fail("relocation block header truncated");
    uint64_t page_rva = relocs.U32(at);
    uint64_t block_size = relocs.U32(at + 4);
    // The minimum of 8 also guarantees progress, as a block size of zero would keep the loop at
    // the same place.
    if (block_size < 8 || block_size % 2 != 0 || !relocs.Has(at, block_size))
      return fail("relocation block size out of range");
    for (uint64_t e = at + 8; e + 2 <= at + block_size; e += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA010 in the
      // block for page 0x3000 is type 10 at RVA 0x3010.
      uint16_t entry = relocs.U16(e);
      uint16_t type = entry >> 12;
      uint64_t target = page_rva + (entry & 0xFFF);
      // Entries of this type are padding and are skipped before their target is checked.
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64) return fail("relocation type " + std::to_string(type) + " is not DIR64");
      // All 8 bytes must be inside one section, which keeps relocations from touching the headers
      // or running past the mapping.
      if (section_holding(target, 8) == nullptr) return fail("relocation outside every section");
      uint64_t value;
      // Copied through a local because the target need not be 8-byte aligned.
      std::memcpy(&value, image->base_ + target, 8);
      value += delta;
      std::memcpy(image->base_ + target, &value, 8);
      ++image->relocations_;
    }
    at += block_size;
  }

  // The whole writable range, as it will be protected: the section and the
  // rest of its last page.
  for (const RawSection& s : sections) {
    if ((s.characteristics & kScnWrite) == 0) continue;
    // With 4 KiB pages, a section of 0x1234 bytes at 0x3000 is saved up to 0x5000, since code can
    // write to the rest of its last page as well.
    const uint64_t end = std::min<uint64_t>(s.rva + AlignUp(s.mapped, page), mapped);
    // Taken after relocation and before any driver code runs, so restoring it needs no second
    // relocation pass.
    image->writable_at_load_.push_back(
        {static_cast<uint32_t>(s.rva), std::vector<uint8_t>(image->base_ + s.rva, image->base_ + end)});
  }

  // Everything starts without access; the gaps between sections stay that way, and a stray access
  // there faults.
  mprotect(image->base_, mapped, PROT_NONE);
  mprotect(image->base_, AlignUp(header_size, page), PROT_READ);
  for (const RawSection& s : sections) {
    int prot = 0;
    if (s.characteristics & kScnRead) prot |= PROT_READ;
    // Write and execute bring read access with them. A section with none of the three flags stays
    // inaccessible.
    if (s.characteristics & kScnWrite) prot |= PROT_READ | PROT_WRITE;
    if (s.characteristics & kScnExecute) prot |= PROT_READ | PROT_EXEC;
    if (mprotect(image->base_ + s.rva, AlignUp(s.mapped, page), prot) != 0)
      return fail("cannot protect section " + s.name);
    image->sections_.push_back({s.name, static_cast<uint32_t>(s.rva), static_cast<uint32_t>(s.mapped), prot});
  }
  return image;
}

LoadedImage::~LoadedImage() {
  // base_ is still null when loading failed before the mapping was made.
  if (base_ != nullptr) munmap(base_, mapped_);
}

// The pointer leads into the mapping, so it must not be called once the image is destroyed.
EntryPointFn LoadedImage::entry() const {
  return reinterpret_cast<EntryPointFn>(base_ + entry_rva_);
}

// Puts the writable ranges back to their state just after loading. The image has not moved, so the
// relocated addresses in the snapshots are still right; memory outside the image is not touched.
void LoadedImage::RestoreWritableSections() {
  for (const Snapshot& s : writable_at_load_) std::memcpy(base_ + s.rva, s.bytes.data(), s.bytes.size());
}

Status LoadedImage::Start(Machine& machine, uefi::Handle image_handle) const {
  return machine.StartDriver(entry(), image_handle);
}

// Looks a symbol up in a linker map and turns its address into an RVA. Success means exactly one
// match; rva is written at each match, so its value counts only when the result is true.
bool FindMapSymbol(const std::string& map_path, const std::string& qualified_name, uint64_t* rva) {
  std::ifstream in(map_path);
  if (!in) return false;
  // ns1::ns2::Name is mangled ?Name@ns2@ns1@@...
  std::string prefix;
  if (qualified_name.find("::") != std::string::npos) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t sep = qualified_name.find("::", start);
      parts.push_back(qualified_name.substr(start, sep - start));
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    prefix = "?";
    // The parts go in from last to first: ns::Name gives "?Name@ns@@". What follows in a mangled
    // name describes the type and is left to the prefix match.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) prefix += *it + "@";
    prefix += "@";
  }
  static const std::regex kPreferred(R"(Preferred load address is ([0-9a-fA-F]+))");
  static const std::regex kPublic(R"(^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\b)");
  uint64_t preferred = 0;
  int found = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // This line has to come before the symbols in the map, because the subtraction below uses the
    // value as known at that moment.
    if (std::regex_search(line, m, kPreferred)) preferred = std::stoull(m[1].str(), nullptr, 16);
    // Symbols listed after this heading are not considered.
    if (line.find("Static symbols") != std::string::npos) break;
    if (!std::regex_search(line, m, kPublic)) continue;
    const std::string name = m[1].str();
    // A qualified name matches by prefix, so two overloads of one function both match and the
    // lookup fails as ambiguous. A plain name must match in full.
    bool match = prefix.empty() ? name == qualified_name : name.compare(0, prefix.size(), prefix) == 0;
    if (match) {
      *rva = std::stoull(m[2].str(), nullptr, 16) - preferred;
      ++found;
    }
  }
  return found == 1;
}

// Finds a data symbol's address and takes its size from the input section that holds it. This
// works when the symbol starts its section, as it does when each variable has a section of its
// own. The address is passed on as the map gives it, and the outputs are written only on success.
bool FindLldmapDataSymbol(const std::string& lldmap_path, const std::string& qualified_name, uint64_t* rva,
                          uint64_t* size) {
  std::ifstream in(lldmap_path);
  if (!in) return false;
  // "VA Size Align Out In Symbol": input sections name their object
  // ("file.obj:(.bss)"), symbols follow the section that holds them (a
  // symbol may be listed more than once at the same address).
  const std::string suffix = " " + qualified_name;
  uint64_t section_address = 0, section_size = 0;
  bool found = false;
  uint64_t found_address = 0, found_size = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Read with sscanf: a regular expression per line costs tens of
    // milliseconds over an image's map.
    unsigned long long address = 0, bytes = 0;
    unsigned align = 0;
    int rest_at = 0;
    // The %n conversion is not part of the returned count, so 3 means that all three numbers were
    // read. Headings and other lines without them are skipped.
    if (std::sscanf(line.c_str(), "%llx %llx %u %n", &address, &bytes, &align, &rest_at) != 3 || rest_at == 0) continue;
    const std::string rest = line.substr(static_cast<size_t>(rest_at));
    if (rest.find(":(") != std::string::npos) {
      // An empty section is passed over so that it does not replace the one whose size is needed.
      if (bytes != 0) {
        section_address = address;
        section_size = bytes;
      }
      continue;
    }
    // The leading space in the suffix makes the match start at a whole name: looking for ns::x
    // does not find other_ns::x.
    if (rest.size() < suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // A symbol further inside a section cannot be given that section's size, so the lookup fails
    // instead of returning a wrong extent.
    if (section_address != address || section_size == 0) return false;
    // Repeated listings must agree in address and size; two different places for one name are
    // ambiguous.
    if (found && (found_address != address || found_size != section_size)) return false;
    found = true;
    found_address = address;
    found_size = section_size;
  }
  if (!found) return false;
  *rva = found_address;
  *size = found_size;
  return true;
}

}  // namespace platform::pe
