#include "tools/nvramctl/offline_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "nvram/services/services.h"
#include "platform/flash/nor_flash.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/default_image.h"

namespace nvramctl {

namespace {

// The volatile store the driver appends behind the chain; offline it is
// empty, but it keeps the chain the firmware would see.
constexpr size_t kVolatileStoreBytes = 4096;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw ToolError("cannot read image '" + path + "': it is a directory", kExitUnusable);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ToolError("cannot open image '" + path + "': " + std::strerror(errno), kExitUnusable);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {  // the stream buffer throws on a read error
    throw ToolError("cannot read image '" + path + "': " + std::strerror(errno), kExitUnusable);
  }
  if (in.bad()) throw ToolError("cannot read image '" + path + "'", kExitUnusable);
  return bytes;
}

// Writes the embedded image where the README says, unless the file there
// already holds it. Failing to write only costs the copy on disk: the
// command goes on with the image in memory, whatever lies at that place.
std::string PublishDefaultImage(const std::vector<uint8_t>& image) {
  std::string path = DefaultImagePath();
  if (path.empty()) return path;
  try {
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::exists(p, ec)) {
      if (!std::filesystem::is_regular_file(p, ec)) return "";
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == image) return path;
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
  return source_.embedded ? std::string("embedded default image") : "'" + source_.path + "'";
}

OfflineStore::OfflineStore(const std::string& path, uint64_t area_size) {
  if (path.empty()) {
    file_bytes_ = BuildDefaultImage();
    source_.embedded = true;
    source_.path = PublishDefaultImage(file_bytes_);
  } else {
    source_.path = path;
    file_bytes_ = ReadFile(path);
  }
  const std::string name = Name();
  const uint64_t file_size = file_bytes_.size();
  if (file_bytes_.empty()) throw ToolError("image " + name + " is empty", kExitUnusable);

  // A flash image starts with an area header, or (first area erased) has
  // one at its middle; anything else is taken as a header-less store image.
  const uint8_t* file = file_bytes_.data();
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
    LoadFlashImage(name);
  } else {
    bytes_ = file_bytes_;
  }
  data_offset_ = area_size_ != 0 ? nvram::AreaDataOffset(bytes_.data(), bytes_.size()) : 0;

  // Room for the header, one GUID-table entry, and the 10 bytes the space
  // rule keeps free: anything smaller cannot be a store.
  uint64_t minimum = uint64_t{header_length_} + nvram::kGuidEntrySize + nvram::kHeaderSize +
                     nvram::kMinRecordSize;
  if (bytes_.size() < minimum) {
    throw ToolError("image " + name + " is too small to hold a store (" +
                        std::to_string(bytes_.size()) + " bytes) (EFI_VOLUME_CORRUPTED)",
                    kExitUnusable);
  }
  nv_.Base = bytes_.data();
  nv_.Size = bytes_.size();
  nv_.HeaderLength = header_length_;
  nv_.Flags = nvram::VAR_STORE_NON_VOLATILE;
  nv_.Ops = nullptr;  // offline inspection never writes
  nvram::ResetStore(&nv_);
}

// The firmware decides which area holds the store: its Load, told to keep
// the flash as it is, over a device that refuses every write.
void OfflineStore::LoadFlashImage(const std::string& name) {
  const uint64_t file_size = file_bytes_.size();
  const size_t count = file_size == area_size_ ? 1 : 2;
  for (size_t i = 0; i < count; ++i) {
    AreaInfo info;
    info.file_offset = i * area_size_;
    info.state = nvram::ImageAreaState(file_bytes_.data() + info.file_offset, area_size_);
    areas_.push_back(info);
  }

  std::string error;
  // Only a regular file can be opened again as the device: a pipe would wait
  // for a second writer, and its bytes are already read.
  std::error_code ec;
  if (!source_.embedded && file_size % platform::NorFlash::kBlockSize == 0 &&
      std::filesystem::is_regular_file(source_.path, ec)) {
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
  nvram::InitFlashStoreOps(&flash_ops_, device_->Bind(), kFlashBase,
                           count == 2 ? kFlashBase + area_size_ : 0);
  bytes_.assign(area_size_, 0xFF);
  uint32_t header_length = 0;
  load_status_ = flash_ops_.Load(&flash_ops_, bytes_.data(), area_size_, /*keepAsIs=*/true, &header_length);
  chosen_area_ = static_cast<size_t>((flash_ops_.ActiveArea - kFlashBase) / area_size_);

  const platform::FlashCounters& c = device_->counters();
  if (c.programs + c.erases + c.enables + c.set_bit_faults + c.disabled_faults + c.read_only_faults != 0) {
    throw ToolError("internal error: loading " + name + " tried to change the flash", kExitUnusable);
  }
  if (load_status_ == uefi::EFI_INVALID_PARAMETER) {
    throw ToolError("image " + name + " cannot be loaded: the chosen area's FvLength is not the area size " +
                        std::to_string(area_size_) + " (EFI_INVALID_PARAMETER)",
                    kExitUnusable);
  }
  if (uefi::IsError(load_status_) && load_status_ != uefi::EFI_VOLUME_CORRUPTED) {
    throw ToolError("image " + name + " cannot be loaded (" + StatusText(load_status_) + ")",
                    kExitUnusable);
  }
  uint32_t d = nvram::AreaDataOffset(bytes_.data(), bytes_.size());
  header_length_ = header_length != 0 ? header_length : (d != 0 ? d + nvram::kFileHeaderSize : 0);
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

void OfflineStore::BuildChain(uint32_t store_table_flags, bool strict) {
  nvram::ResetDriverFlags();
  nvram::ResetStoreLayer();
  nvram::ResetServices();

  nvram::StoreTable& table = nvram::gStore.Table;
  table.StoreTableFlags = store_table_flags;
  nvram::ResetStore(&nv_);
  nvram::RegisterStores(&nv_);

  if (strict && flash_area() && uefi::IsError(load_status_)) {
    throw ToolError("image " + Name() + " holds no valid area (" + StatusText(load_status_) + ")",
                    kExitUnusable);
  }
  if (strict && table.NvStore != nullptr) {
    const nvram::VarStore* nv = table.NvStore;
    // The walk ends at the first position that is neither a record nor a
    // skippable torn one; on a sound image that is erased space.
    const uint8_t* end = nv->Free;
    const uint8_t* guid_floor = nv->GuidTop - nvram::kGuidEntrySize * (nv->GuidCount > 0 ? nv->GuidCount - 1 : 0);
    size_t check = std::min<size_t>(nvram::kHeaderSize, end < guid_floor ? guid_floor - end : 0);
    // GUID entries are only ever written together with a record that names
    // them, so a table over a store without a single record (an image of
    // zeros, say) is not a store.
    if (nv->Free == nv->Base + nv->HeaderLength && nv->GuidCount > 0) {
      throw ToolError("image " + Name() + " is corrupt: it has a GUID table of " +
                          std::to_string(nv->GuidCount) + " entries but no record (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
    for (size_t i = 0; i < check; ++i) {
      if (end[i] != 0xFF) {
        throw ToolError("image " + Name() + " is corrupt: the records end at offset " +
                            std::to_string(end - nv->Base) +
                            " on bytes that are neither a record nor erased space (EFI_VOLUME_CORRUPTED)",
                        kExitUnusable);
      }
    }
  }

  nvram::VarStore defaults{};
  if (nvram::OpenDefaultsStore(nvram::kStdDefaultsName, table.NvStore, &defaults) != nullptr) {
    std_defaults_base_ = defaults.Base;
  }
  defaults = {};
  if (nvram::OpenDefaultsStore(nvram::kMfgDefaultsName, table.NvStore, &defaults) != nullptr) {
    mfg_defaults_base_ = defaults.Base;
  }

  volatile_bytes_.assign(kVolatileStoreBytes, 0xFF);
  if (table.StoreCount < nvram::kMaxStores) {
    nvram::VarStore* vol = &table.Stores[table.StoreCount++];
    *vol = {};
    vol->Base = volatile_bytes_.data();
    vol->Size = volatile_bytes_.size();
    vol->HeaderLength = 0;
    vol->Flags = 0;
    vol->Ops = &nvram::gMemoryStoreOps;
    nvram::ResetStore(vol);
    nvram::ScanStore(vol);
    table.VolatileStore = vol;
  }

  index_pool_.assign(nvram::kNameIndexPoolSize, 0);
  nvram::EnableNameIndex(index_pool_.data(), index_pool_.size());
  nvram::RebuildNameIndex();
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

std::string JsonString(const std::u16string& text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += Utf8FromUcs2(text.substr(i, 2));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Valid JSON, and the only form that keeps the name apart from others.
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kShort[] = "btnvfr";  // 0x08..0x0D; \v has no JSON form
      if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
        out += '\\';
        out += kShort[c - 0x08];
      } else {
        std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      }
    } else {
      out += Utf8FromUcs2(std::u16string(1, c));
    }
  }
  return out + "\"";
}

std::u16string Ucs2FromUtf8(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  auto bad = [&]() { return ToolError("variable name '" + text + "' is not valid UTF-8", kExitUnusable); };
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c;
    size_t extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      throw bad();
    }
    if (i + extra >= text.size()) throw bad();
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t cont = static_cast<uint8_t>(text[i + k]);
      if ((cont & 0xC0) != 0x80) throw bad();
      c = (c << 6) | (cont & 0x3F);
    }
    i += extra + 1;
    // Overlong forms, surrogate code points and values past U+10FFFF are
    // not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw bad();
    if (c == 0) throw ToolError("variable name holds a NUL character", kExitUnusable);
    if (c > 0xFFFF) {
      // The pair of code units Utf8FromUcs2 shows as this character.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      continue;
    }
    out.push_back(static_cast<char16_t>(c));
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

uint32_t ParseFlags(const std::string& text) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || v > 0xFFFFFFFFull) throw std::out_of_range("flags");
    return static_cast<uint32_t>(v);
  } catch (const std::exception&) {
    throw ToolError("bad --flags value '" + text + "' (want a 32-bit number)", kExitUnusable);
  }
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
