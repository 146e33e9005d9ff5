#include "tools/nvramctl/offline_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "nvram/services/services.h"
#include "nvram/services/store_setup.h"
#include "platform/flash/nor_flash.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/default_image.h"

namespace nvramctl {

namespace {

// The volatile store the driver appends behind the chain, at the driver's
// size: empty when an image is read, and as large as on the board when the
// firmware writes into it.
constexpr size_t kVolatileStoreBytes = 0x10000;

// Writes the embedded image where the README says when nothing is there
// yet. A file that differs is left alone (it may be someone's edited copy);
// *differs says so. Failing to write only costs the copy on disk: the
// command goes on with the image in memory, whatever lies at that place.
std::string PublishDefaultImage(const std::vector<uint8_t>& image, bool* differs) {
  std::string path = DefaultImagePath();
  if (path.empty()) return path;
  try {
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::exists(p, ec)) {
      if (!std::filesystem::is_regular_file(p, ec)) return "";
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      *differs = old != image;
      return path;
    }
    std::filesystem::create_directories(p.parent_path(), ec);
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      if (!out) return "";
    }
    std::filesystem::rename(tmp, p, ec);
    return ec ? "" : path;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

ToolError::ToolError(const std::string& message, int exit_code)
    : std::runtime_error(message), exit_code_(exit_code) {}

std::vector<uint8_t> ReadInput(const std::string& path, const std::string& what) {
  const bool from_stdin = path == "-";
  const std::string shown = from_stdin ? what + " from standard input" : what + " '" + path + "'";
  auto fail = [&](const std::string& how) {
    const int error = errno;  // before any allocation below can change it
    return ToolError("cannot " + how + " " + shown + ": " + std::strerror(error), kExitUnusable);
  };
  const int fd = from_stdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail("open");
  struct Closer {
    int fd;
    ~Closer() {
      if (fd > 0) ::close(fd);
    }
  } closer{from_stdin ? -1 : fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail("read");
  if (S_ISDIR(st.st_mode)) throw ToolError("cannot read " + shown + ": it is a directory", kExitUnusable);
  const std::string limit = "more than " + std::to_string(kMaxInputBytes >> 20) +
                            " MiB, the most this tool reads (no flash image of the firmware is larger)";
  // A regular file says its size; anything else (a device, a pipe) is read
  // up to the limit and no further.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInputBytes) {
    throw ToolError(shown + " is " + std::to_string(st.st_size) + " bytes, " + limit, kExitUnusable);
  }
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("read");
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      throw ToolError(shown + " holds " + limit, kExitUnusable);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::string StatusText(uefi::Status status) {
  const char* name = uefi::StatusName(status);
  if (name != nullptr) return name;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "status 0x%016llx", static_cast<unsigned long long>(status));
  return buf;
}

namespace {

// Where the tool maps the image in the flash address space. Any non-zero
// address will do (a spare area at 0 would read as "no spare area"); this
// one is where a board's BIOS region typically sits below 4 GiB.
constexpr uint64_t kFlashBase = 0xFF000000;

// TRUE when `size` bytes at `area` start with a valid area header whose
// FvLength is `size`.
bool IsAreaOfSize(const uint8_t* area, uint64_t size) {
  return size >= nvram::kFvSignatureOffset + 4 && nvram::AreaDataOffset(area, size) != 0 &&
         nvram::ReadLe64(area + nvram::kFvLengthOffset) == size;
}

}  // namespace

std::string OfflineStore::Name() const {
  if (source_.embedded) return "embedded default image";
  return source_.from_stdin ? std::string("from standard input") : "'" + source_.path + "'";
}

OfflineStore::OfflineStore(const std::string& path, uint64_t area_size, Access access) : access_(access) {
  if (path.empty() && access == Access::kWrite) {
    // A write needs a file to go to: the cached copy, written first when
    // it is not there yet. An edited copy is the user's image and is used.
    std::vector<uint8_t> image = BuildDefaultImage();
    bool differs = false;
    source_.path = PublishDefaultImage(image, &differs);
    if (source_.path.empty()) {
      throw ToolError("no --image given and the default image's copy cannot be written (set XDG_CACHE_HOME or "
                      "HOME, or give --image)",
                      kExitUnusable);
    }
    file_bytes_ = ReadInput(source_.path, "image");
  } else if (path.empty()) {
    file_bytes_ = BuildDefaultImage();
    source_.embedded = true;
    source_.path = PublishDefaultImage(file_bytes_, &source_.copy_differs);
  } else {
    source_.path = path;
    source_.from_stdin = path == "-";
    file_bytes_ = ReadInput(path, "image");
  }
  const std::string name = Name();
  const uint64_t file_size = file_bytes_.size();
  if (file_bytes_.empty()) throw ToolError("image " + name + " is empty", kExitUnusable);
  if (access == Access::kWrite && source_.from_stdin) {
    throw ToolError("an image from standard input cannot be written: give a file", kExitUnusable);
  }

  // A flash image starts with an area header, or (first area erased) has
  // one at its middle; anything else is taken as a header-less store image.
  const uint8_t* file = file_bytes_.data();
  const bool size_given = area_size != 0;
  bool has_fv_signature = file_size >= nvram::kFvSignatureOffset + 4 &&
                          nvram::ReadLe32(file + nvram::kFvSignatureOffset) == nvram::kFvSignature;
  if (area_size == 0) {
    if (nvram::AreaDataOffset(file, file_size) != 0) {
      area_size = nvram::ReadLe64(file + nvram::kFvLengthOffset);
      if (area_size != file_size && (area_size > file_size / 2 || area_size * 2 != file_size)) {
        throw ToolError("image " + name + " is truncated or padded: its first area is " +
                            std::to_string(area_size) + " bytes, the file " + std::to_string(file_size) +
                            " (neither one nor two areas) (EFI_VOLUME_CORRUPTED)",
                        kExitUnusable);
      }
    } else if (file_size % 2 == 0 && IsAreaOfSize(file + file_size / 2, file_size / 2)) {
      area_size = file_size / 2;
    } else if (has_fv_signature) {
      throw ToolError("image " + name + " has a corrupt firmware-volume header (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
  } else if (area_size != file_size && (area_size > file_size / 2 || area_size * 2 != file_size)) {
    throw ToolError("image " + name + " is " + std::to_string(file_size) + " bytes: neither one nor two areas of " +
                        std::to_string(area_size) + " bytes",
                    kExitUnusable);
  }

  if (area_size != 0) {
    area_size_ = area_size;
    OpenFlashImage(name, /*size_from_header=*/!size_given);
  } else if (access == Access::kWrite) {
    throw ToolError("image " + name + " is no flash image (no area header); an erased image needs --area-size",
                    kExitUnusable);
  } else {
    bytes_ = file_bytes_;
    data_offset_ = 0;
    header_length_ = 0;
  }

  // Room for the header, one GUID-table entry, and the 10 bytes the space
  // rule keeps free: anything smaller cannot be a store.
  uint64_t minimum = uint64_t{header_length_} + nvram::kGuidEntrySize + nvram::kHeaderSize +
                     nvram::kMinRecordSize;
  if (bytes_.size() < minimum) {
    throw ToolError("image " + name + " is too small to hold a store (" +
                        std::to_string(bytes_.size()) + " bytes) (EFI_VOLUME_CORRUPTED)",
                    kExitUnusable);
  }
}

// The areas as they lie, and the device StartStores will reach the file
// through.
void OfflineStore::OpenFlashImage(const std::string& name, bool size_from_header) {
  const uint64_t file_size = file_bytes_.size();
  const size_t count = file_size == area_size_ ? 1 : 2;
  for (size_t i = 0; i < count; ++i) {
    AreaInfo info;
    info.file_offset = i * area_size_;
    info.state = nvram::ImageAreaState(file_bytes_.data() + info.file_offset, area_size_);
    areas_.push_back(info);
  }
  // A FvLength of half the real area reads one area as two: the second
  // "area" is then the middle of a store, neither an area header nor
  // erased. Say so, as it changes which bytes are read (a size the user
  // gave is taken as meant). An area given up at a rewrite is erased a block
  // at a time, header block first: an erased first block is that, not a
  // wrong FvLength.
  constexpr uint64_t kBlock = 4096;
  for (const AreaInfo& area : areas_) {
    if (count < 2 || !size_from_header || area.state != nvram::kAreaStateNone) continue;
    const uint8_t* p = file_bytes_.data() + area.file_offset;
    if (std::all_of(p, p + std::min(area_size_, kBlock), [](uint8_t b) { return b == 0xFF; })) continue;
    std::fprintf(stderr,
                 "nvramctl: warning: image %s: the area at offset %llu is neither an area nor erased: "
                 "an erase cut short, or a FvLength of %llu bytes that is wrong for a file of %llu bytes "
                 "(then try --area-size)\n",
                 name.c_str(), static_cast<unsigned long long>(area.file_offset),
                 static_cast<unsigned long long>(area_size_), static_cast<unsigned long long>(file_size));
  }

  std::string error;
  // Only a regular file can be opened again as the device: a pipe would wait
  // for a second writer, and its bytes are already read.
  std::error_code ec;
  const bool whole_blocks = file_size % platform::NorFlash::kBlockSize == 0;
  const bool regular = !source_.embedded && !source_.from_stdin && std::filesystem::is_regular_file(source_.path, ec);
  if (access_ == Access::kWrite) {
    if (!regular || !whole_blocks || area_size_ % platform::NorFlash::kBlockSize != 0) {
      throw ToolError("image " + name + " cannot be written as flash: it must be a regular file of whole " +
                          std::to_string(platform::NorFlash::kBlockSize) + "-byte blocks with block-aligned areas",
                      kExitUnusable);
    }
    device_ = platform::NorFlash::OpenFile(source_.path, kFlashBase, /*read_only=*/false, &error);
    if (device_ == nullptr) throw ToolError("cannot open image " + name + " for writing: " + error, kExitUnusable);
    if (device_->cells() != file_bytes_) {
      throw ToolError("image " + name + " changed while it was read", kExitUnusable);
    }
  } else if (regular && whole_blocks) {
    device_ = platform::NorFlash::OpenFile(source_.path, kFlashBase, /*read_only=*/true, &error);
    // The bytes must be the ones already judged above.
    if (device_ != nullptr && device_->cells() != file_bytes_) device_.reset();
  }
  if (device_ == nullptr) {
    // No file to map (embedded image, odd size): a memory device holding a
    // copy; the blocks past the file stay erased and are never read.
    uint64_t blocks = (file_size + platform::NorFlash::kBlockSize - 1) / platform::NorFlash::kBlockSize;
    device_ = std::make_unique<platform::NorFlash>(kFlashBase, blocks * platform::NorFlash::kBlockSize);
    device_->Poke(kFlashBase, file_bytes_.data(), file_size);
  }
  // The model stops the process on a program that would set a bit (a
  // firmware fault); a hostile image must give a refusal instead.
  device_->allow_set_bit_requests(true);
  bytes_.assign(area_size_, 0xFF);
  // Until Load has run, the header length a valid first area gives.
  uint32_t d = nvram::AreaDataOffset(file_bytes_.data(), area_size_);
  header_length_ = d != 0 ? d + nvram::kFileHeaderSize : 0;
}

// The firmware decides which area holds the store and how the chain is
// built: its StartStores over the device.
void OfflineStore::StartFlashStores(uint32_t store_table_flags, std::vector<uint8_t>* index_pool) {
  const std::string name = Name();
  const platform::FlashCounters before = device_->counters();
  nvram::StoreSetup setup{};
  setup.Flash = device_->Bind();
  setup.ActiveArea = kFlashBase;
  setup.SpareArea = areas_.size() == 2 ? kFlashBase + area_size_ : 0;
  setup.AreaSize = area_size_;
  setup.NvImage = bytes_.data();
  setup.VolatileImage = volatile_bytes_.data();
  setup.VolatileSize = volatile_bytes_.size();
  if (access_ == Access::kWrite || with_scratch_) {
    // A rewrite (and QueryVariableInfo's count of what a rewrite would
    // free) needs three slots as large as the largest store, as the driver
    // allocates them.
    scratch_.assign(3 * std::max<uint64_t>(area_size_, volatile_bytes_.size()), 0);
    setup.Scratch = scratch_.data();
    setup.ScratchSize = static_cast<uint32_t>(scratch_.size());
  }
  if (index_pool != nullptr) {
    setup.IndexPool = index_pool->data();
    setup.IndexPoolSize = index_pool->size();
  }
  setup.StoreTableFlags =
      store_table_flags | (access_ == Access::kRead ? nvram::STORE_TABLE_NV_IN_MEMORY : 0u);
  start_status_ = nvram::StartStores(&setup);
  load_status_ = start_status_;
  chosen_area_ = static_cast<size_t>((nvram::gFlash.Ops.ActiveArea - kFlashBase) / area_size_);
  if (chosen_area_ >= areas_.size()) chosen_area_ = 0;

  const platform::FlashCounters& c = device_->counters();
  if (access_ == Access::kRead && c.programs + c.erases + c.enables + c.set_bit_faults + c.disabled_faults +
                                          c.read_only_faults !=
                                      before.programs + before.erases + before.enables + before.set_bit_faults +
                                          before.disabled_faults + before.read_only_faults) {
    throw ToolError("internal error: loading " + name + " tried to change the flash", kExitUnusable);
  }
  // A start cut short by the power is the caller's to report.
  const bool cut = !device_->powered();
  if (load_status_ == uefi::EFI_INVALID_PARAMETER && !cut) {
    throw ToolError("image " + name + " cannot be loaded: the chosen area's FvLength is not the area size " +
                        std::to_string(area_size_) + " (EFI_INVALID_PARAMETER)",
                    kExitUnusable);
  }
  if (uefi::IsError(load_status_) && load_status_ != uefi::EFI_VOLUME_CORRUPTED && !cut) {
    throw ToolError("image " + name + " cannot be loaded (" + StatusText(load_status_) + ")", kExitUnusable);
  }
  const nvram::VarStore* nv = nvram::gStore.Table.NvStore;
  uint32_t d = nvram::AreaDataOffset(bytes_.data(), bytes_.size());
  data_offset_ = d;
  header_length_ = nv != nullptr ? nv->HeaderLength : (d != 0 ? d + nvram::kFileHeaderSize : 0);
}

std::string OfflineStore::ChoiceReason() const {
  auto state = [](uint8_t s) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "0x%02x, %s", s, AreaStateName(s).c_str());
    return std::string(buf);
  };
  if (areas_.empty()) return "";
  uint8_t a = areas_[0].state;
  if (areas_.size() == 1) {
    return nvram::AreaStateValid(a) ? "the only area, and it is valid"
                                    : "the only area is not valid (" + state(a) + ")";
  }
  uint8_t b = areas_[1].state;
  bool va = nvram::AreaStateValid(a), vb = nvram::AreaStateValid(b);
  if (!va && !vb) return "neither area is valid";
  if (!vb) return "area 1 is not valid (" + state(b) + ")";
  if (!va) return "area 0 is not valid (" + state(a) + ")";
  if (b & nvram::EFI_FILE_DELETED) return "both are valid and area 1 is marked given up";
  if (a & nvram::EFI_FILE_DELETED) return "both are valid and area 0 is marked given up";
  bool adopted_a = (a & nvram::EFI_FILE_MARKED_FOR_UPDATE) != 0;
  bool adopted_b = (b & nvram::EFI_FILE_MARKED_FOR_UPDATE) != 0;
  if (adopted_a && !adopted_b) {
    return "area 1 holds a complete store not yet adopted, which wins over the adopted area 0";
  }
  if (!adopted_a && adopted_b) {
    return "area 0 holds a complete store not yet adopted, which wins over the adopted area 1";
  }
  return "both are valid and of equal rank: the first is kept";
}

std::string AreaStateName(uint8_t state) {
  switch (state) {
    case nvram::kAreaStateWriting: return "being written";
    case nvram::kAreaStateComplete: return "complete, not yet adopted";
    case nvram::kAreaStateActive: return "active";
    case nvram::kAreaStateGivenUp: return "given up";
    case nvram::kAreaStateNone: return "no area (erased or no valid header)";
    default: return nvram::AreaStateValid(state) ? "valid, unusual bits" : "not valid";
  }
}

OfflineStore::~OfflineStore() {
  // The firmware state points into this object's buffers.
  nvram::DropNameIndex();
  nvram::ResetStoreLayer();
}

void OfflineStore::BuildChain(uint32_t store_table_flags, bool strict, std::vector<uint8_t>* index_pool) {
  nvram::ResetDriverFlags();
  nvram::ResetStoreLayer();
  nvram::ResetServices();
  volatile_bytes_.assign(kVolatileStoreBytes, 0xFF);
  nv_ = {};
  nvram::StoreTable& table = nvram::gStore.Table;
  if (flash_area()) {
    StartFlashStores(store_table_flags, index_pool);
  } else {
    // A header-less store has no area for Load to choose: it is entered as
    // the memory store it is, with the volatile store behind it.
    nvram::VarStore nv{};
    nv.Base = bytes_.data();
    nv.Size = bytes_.size();
    nv.Flags = nvram::VAR_STORE_NON_VOLATILE;
    nv.Ops = nullptr;  // inspection never writes
    nvram::ResetStore(&nv);
    table.StoreTableFlags = store_table_flags;
    nvram::RegisterStores(&nv);
    if (table.StoreCount < nvram::kMaxStores) {
      nvram::VarStore* vol = &table.Stores[table.StoreCount++];
      *vol = {};
      vol->Base = volatile_bytes_.data();
      vol->Size = volatile_bytes_.size();
      vol->Ops = &nvram::gMemoryStoreOps;
      nvram::LoadStore(vol);
      table.VolatileStore = vol;
    }
  }
  // Refused by StartStores: the area Load read, as it lies, for dump.
  if (table.NvStore == nullptr) {
    nv_.Base = bytes_.data();
    nv_.Size = bytes_.size();
    nv_.HeaderLength = header_length_;
    nv_.Flags = nvram::VAR_STORE_NON_VOLATILE;
    nvram::LoadStore(&nv_);
  }

  problem_ = Problem();
  if (strict && !problem_.empty()) throw ToolError(problem_, kExitUnusable);

  const nvram::VarStore* shown = shown_store();
  nvram::VarStore defaults{};
  if (nvram::OpenDefaultsStore(nvram::kStdDefaultsName, shown, &defaults) != nullptr) {
    std_defaults_base_ = defaults.Base;
  }
  defaults = {};
  if (nvram::OpenDefaultsStore(nvram::kMfgDefaultsName, shown, &defaults) != nullptr) {
    mfg_defaults_base_ = defaults.Base;
  }
}

const nvram::VarStore* OfflineStore::shown_store() const {
  return nvram::gStore.Table.NvStore != nullptr ? nvram::gStore.Table.NvStore : &nv_;
}

std::string OfflineStore::Problem() const {
  if (flash_area() && uefi::IsError(load_status_)) {
    return "image " + Name() + " holds no valid area (" + StatusText(load_status_) + ")";
  }
  const nvram::VarStore* nv = shown_store();
  // The walk ends at the first position that is neither a record nor a
  // skippable torn one; on a sound image that is erased space.
  const uint8_t* end = nv->Free;
  const uint8_t* guid_floor = nv->GuidTop - nvram::kGuidEntrySize * (nv->GuidCount > 0 ? nv->GuidCount - 1 : 0);
  size_t check = std::min<size_t>(nvram::kHeaderSize, end < guid_floor ? guid_floor - end : 0);
  // GUID entries are only ever written together with a record that names
  // them, so a table over a store without a single record (an image of
  // zeros, say) is not a store.
  if (nv->Free == nv->Base + nv->HeaderLength && nv->GuidCount > 0) {
    return "image " + Name() + " is corrupt: it has a GUID table of " + std::to_string(nv->GuidCount) +
           " entries but no record (EFI_VOLUME_CORRUPTED)";
  }
  for (size_t i = 0; i < check; ++i) {
    if (end[i] != 0xFF) {
      return "image " + Name() + " is corrupt: the records end at offset " + std::to_string(end - nv->Base) +
             " on bytes that are neither a record nor erased space (EFI_VOLUME_CORRUPTED)";
    }
  }
  return "";
}

std::string OfflineStore::StoreLabel(const nvram::VarStore* store) const {
  const nvram::StoreTable& table = nvram::gStore.Table;
  if (store == nullptr) return "?";
  if (store == table.NvStore) return "nv";
  if (store == table.VolatileStore) return "volatile";
  if (store->Base == std_defaults_base_) return "std-defaults";
  if (store->Base == mfg_defaults_base_) return "mfg-defaults";
  return "?";
}

std::string Utf8FromUcs2(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// Appends the escape of one character that must not reach output as it is,
// or returns false.
bool AppendEscape(uint32_t c, std::string* out) {
  char buf[16];
  switch (c) {
    case '\\': *out += "\\\\"; return true;
    case '\n': *out += "\\n"; return true;
    case '\t': *out += "\\t"; return true;
    case '\r': *out += "\\r"; return true;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
    std::snprintf(buf, sizeof(buf), "\\x%02x", c);
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    std::snprintf(buf, sizeof(buf), "\\u%04X", c);
  } else {
    return false;
  }
  *out += buf;
  return true;
}

// Length of the UTF-8 sequence at p (1-4), or 0 when it is none.
size_t Utf8SequenceAt(const unsigned char* p, size_t n, uint32_t* code) {
  static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  size_t extra;
  uint32_t c;
  if (p[0] < 0x80) {
    *code = p[0];
    return 1;
  } else if ((p[0] & 0xE0) == 0xC0) {
    extra = 1, c = p[0] & 0x1F;
  } else if ((p[0] & 0xF0) == 0xE0) {
    extra = 2, c = p[0] & 0x0F;
  } else if ((p[0] & 0xF8) == 0xF0) {
    extra = 3, c = p[0] & 0x07;
  } else {
    return 0;
  }
  if (extra >= n) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return extra + 1;
}

// Walks text as UTF-8: `sequence(at, n, c)` for each whole sequence of n
// bytes at `at` that decodes to c, `stray(byte)` for each byte that is no
// part of one. The readers below differ only in what they make of each.
template <typename Sequence, typename Stray>
void WalkUtf8(const std::string& text, Sequence sequence, Stray stray) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t n = Utf8SequenceAt(p + i, text.size() - i, &c);
    if (n == 0) {
      stray(p[i]);
      ++i;
      continue;
    }
    sequence(i, n, c);
    i += n;
  }
}

}  // namespace

std::u16string Ucs2FromUtf8(const std::string& text) {
  std::u16string out;
  // Overlong forms, surrogate code points and values past U+10FFFF are not
  // UTF-8.
  WalkUtf8(
      text,
      [&](size_t, size_t, uint32_t c) {
        if (c == 0) throw ToolError("variable name holds a NUL character", kExitUnusable);
        if (c > 0xFFFF) {
          // The pair of code units Utf8FromUcs2 shows as this character.
          c -= 0x10000;
          out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
          return;
        }
        out.push_back(static_cast<char16_t>(c));
      },
      [&](unsigned char) {
        throw ToolError("variable name '" + DisplayBytes(text) + "' is not valid UTF-8", kExitUnusable);
      });
  return out;
}

std::string DisplayName(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (pair) {
      out += Utf8FromUcs2(text.substr(i, 2));
      ++i;
    } else if (!AppendEscape(c, &out)) {
      out += Utf8FromUcs2(std::u16string(1, c));
    }
  }
  return out;
}

std::string DisplayBytes(const std::string& text) {
  std::string out;
  WalkUtf8(
      text,
      [&](size_t at, size_t n, uint32_t c) {
        if (!AppendEscape(c, &out)) out.append(text, at, n);
      },
      [&](unsigned char byte) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\x%02x", byte);
        out += buf;
      });
  return out;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  WalkUtf8(
      text, [&](size_t at, size_t n, uint32_t) { out.append(text, at, n); },
      [&](unsigned char) { out += "\xef\xbf\xbd"; });
  return out;
}

std::string NameHex(const std::u16string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char16_t c : text) {
    for (unsigned b : {c & 0xFFu, (c >> 8) & 0xFFu}) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::u16string NameFromHex(const std::string& hex) {
  auto bad = [&]() {
    return ToolError("bad --name-hex value '" + hex + "' (want the name's UTF-16LE bytes in hex, 4 digits a character)",
                     kExitUnusable);
  };
  if (hex.size() % 4 != 0) throw bad();
  auto digit = [&](char d) -> unsigned {
    if (d >= '0' && d <= '9') return d - '0';
    if (d >= 'a' && d <= 'f') return d - 'a' + 10;
    if (d >= 'A' && d <= 'F') return d - 'A' + 10;
    throw bad();
  };
  std::u16string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned lo = digit(hex[i]) << 4 | digit(hex[i + 1]);
    unsigned hi = digit(hex[i + 2]) << 4 | digit(hex[i + 3]);
    char16_t c = static_cast<char16_t>(hi << 8 | lo);
    if (c == 0) throw ToolError("bad --name-hex value '" + hex + "': it holds a NUL character", kExitUnusable);
    out.push_back(c);
  }
  return out;
}

uefi::Guid ParseGuidText(const std::string& text) {
  uefi::Guid guid{};
  if (!uefi::GuidFromText(text.c_str(), text.size(), &guid)) {
    throw ToolError("bad GUID text '" + text + "' (want xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)",
                    kExitUnusable);
  }
  return guid;
}

std::string GuidText(const uefi::Guid& guid) {
  char buf[37];
  uefi::GuidToText(guid, buf);
  return buf;
}

namespace {

// The StoreTableFlags bits the hand-over can carry. Rebuilding the defaults
// (0x2) and keeping the store in memory (0x8) only change how a booted
// driver writes, so offline they change nothing; they are taken so that a
// board's real value can be passed as it is. Any other bit is a typo.
constexpr uint32_t kKnownFlags = nvram::STORE_TABLE_MFG_DEFAULTS | nvram::STORE_TABLE_REBUILD_DEFAULTS |
                                 nvram::STORE_TABLE_STD_DEFAULTS_FIRST | nvram::STORE_TABLE_NV_IN_MEMORY;

}  // namespace

uint32_t ParseFlags(const std::string& text) {
  unsigned long long v = 0;
  try {
    size_t used = 0;
    v = std::stoull(text, &used, 0);
    if (used != text.size() || text[0] == '-' || v > 0xFFFFFFFFull) throw std::out_of_range("flags");
  } catch (const std::exception&) {
    throw ToolError("bad --flags value '" + text + "' (want a 32-bit number)", kExitUnusable);
  }
  if ((v & ~uint64_t{kKnownFlags}) != 0) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v & ~uint64_t{kKnownFlags}));
    throw ToolError("bad --flags value '" + text + "': bits " + buf +
                        " are no StoreTableFlags (known: 0x1 MfgDefaults, 0x2 rebuild defaults, 0x4 StdDefaults "
                        "first, 0x8 store in memory)",
                    kExitUnusable);
  }
  return static_cast<uint32_t>(v);
}

uint32_t ParseDefaults(const std::string& text) {
  // "std" alone is the chain without either flag: StdDefaults behind the store.
  if (text == "std") return 0;
  uint32_t flags = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word == "mfg") {
      flags |= nvram::STORE_TABLE_MFG_DEFAULTS;
    } else if (word == "std-first") {
      flags |= nvram::STORE_TABLE_STD_DEFAULTS_FIRST;
    } else {
      throw ToolError("bad --defaults value '" + text + "' (want std, mfg, std-first or mfg,std-first)",
                      kExitUnusable);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return flags;
}

uint64_t ParseAreaSize(const std::string& text) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || text[0] == '-' || v > (1ull << 32)) throw std::out_of_range("size");
    return v;
  } catch (const std::exception&) {
    throw ToolError("bad --area-size value '" + text + "' (want a byte count up to 4 GiB)", kExitUnusable);
  }
}

int RunCommand(const std::function<int()>& body) {
  try {
    return body();
  } catch (const ToolError& e) {
    std::fprintf(stderr, "nvramctl: error: %s\n", e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nvramctl: error: %s\n", e.what());
    return kExitUnusable;
  }
}

}  // namespace nvramctl
