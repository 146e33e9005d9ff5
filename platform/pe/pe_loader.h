// Loads a PE32+ driver image the way an SMM core does: checks every header,
// size and offset against the file and the image, maps the sections at a
// host address with their own protections, applies the DIR64 base
// relocations, and calls the entry point with the machine's tables.
//
// Anything malformed is refused with a reason: a header or table past the
// end of the file, sizes whose sums overflow, overlapping or misaligned
// sections, relocations outside the image or outside every section, an
// entry point outside executable code, imports or thread storage (nothing
// here resolves or sets them up), a section both writable and executable.
//
// The image lives in its own host mapping, outside the machine's SMRAM:
// SMRAM is one read-write mapping, and the image needs read-only and
// executable pages of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/machine.h"

namespace platform::pe {

class LoadedImage {
 public:
  struct Section {
    std::string name;
    uint32_t rva;
    uint32_t size;  // mapped bytes (the virtual size)
    int protection; // PROT_* bits
  };

  // Null with *error set when the file is refused.
  static std::unique_ptr<LoadedImage> Load(std::span<const uint8_t> file, std::string* error);
  static std::unique_ptr<LoadedImage> LoadFile(const std::string& path, std::string* error);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }
  uint32_t entry_rva() const { return entry_rva_; }
  EntryPointFn entry() const;
  const std::vector<Section>& sections() const { return sections_; }
  size_t relocations_applied() const { return relocations_; }
  // base() + rva when rva lies inside the image, else null.
  void* At(uint64_t rva) const { return rva < size_ ? base_ + rva : nullptr; }

  // Calls the entry point with an image handle (a new one when null) and the
  // machine's system table.
  Status Start(Machine& machine, uefi::Handle image_handle = nullptr) const;

  // Puts every writable section, to the end of its last page, back to its
  // bytes right after the load (file data, zero fill, relocations applied),
  // so the image's globals are at load state again without mapping it anew:
  // what a power cycle does to a driver the SMM core loads again at the same
  // address.
  void RestoreWritableSections();

 private:
  LoadedImage() = default;
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
  uint32_t entry_rva_ = 0;
  size_t relocations_ = 0;
  std::vector<Section> sections_;
  struct Snapshot {
    uint32_t rva;
    std::vector<uint8_t> bytes;
  };
  std::vector<Snapshot> writable_at_load_;
};

// The RVA of a public symbol in the linker's map file (lld-link /map), by
// its qualified C++ name ("setup_map::frame::gFrame"), or by its plain name
// for extern "C" symbols. False when the map has no such symbol, or more
// than one (an overloaded name).
bool FindMapSymbol(const std::string& map_path, const std::string& qualified_name, uint64_t* rva);

// The RVA and size of a data symbol in the linker's section map (lld-link
// /lldmap), by its demangled qualified name ("nvram::gStore"): the size is
// that of the input section holding it, which is the object's own size when
// each object has its section (-fdata-sections). False when the map has no
// such symbol, several, or no sized section at its address.
bool FindLldmapDataSymbol(const std::string& lldmap_path, const std::string& qualified_name, uint64_t* rva,
                          uint64_t* size);

}  // namespace platform::pe
