#include "tools/nvramctl/offline_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "nvram/services/services.h"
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
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError("cannot read image '" + path + "'", kExitUnusable);
  return bytes;
}

// Writes the embedded image where the README says, unless the file there
// already holds it. Failing to write only costs the copy on disk.
std::string PublishDefaultImage(const std::vector<uint8_t>& image) {
  std::string path = DefaultImagePath();
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::exists(p, ec)) {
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

OfflineStore::OfflineStore(const std::string& path) {
  if (path.empty()) {
    bytes_ = BuildDefaultImage();
    source_.embedded = true;
    source_.path = PublishDefaultImage(bytes_);
  } else {
    source_.path = path;
    bytes_ = ReadFile(path);
  }
  const std::string name = source_.embedded ? std::string("embedded default image") : "'" + path + "'";
  if (bytes_.empty()) throw ToolError("image " + name + " is empty", kExitUnusable);

  // A flash area starts with a firmware-volume header; anything else is
  // taken as a header-less store image.
  bool has_fv_signature = bytes_.size() >= nvram::kFvSignatureOffset + 4 &&
                          nvram::ReadLe32(&bytes_[nvram::kFvSignatureOffset]) == nvram::kFvSignature;
  data_offset_ = nvram::AreaDataOffset(bytes_.data(), bytes_.size());
  if (has_fv_signature && data_offset_ == 0) {
    throw ToolError("image " + name + " has a corrupt firmware-volume header (EFI_VOLUME_CORRUPTED)",
                    kExitUnusable);
  }
  if (data_offset_ != 0) {
    uint64_t fv_length = nvram::ReadLe64(&bytes_[nvram::kFvLengthOffset]);
    if (fv_length != bytes_.size()) {
      throw ToolError("image " + name + " is truncated or padded: its firmware volume is " +
                          std::to_string(fv_length) + " bytes, the file " +
                          std::to_string(bytes_.size()) + " (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
    header_length_ = data_offset_ + nvram::kFileHeaderSize;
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
  nv_.Base = bytes_.data();
  nv_.Size = bytes_.size();
  nv_.HeaderLength = header_length_;
  nv_.Flags = nvram::VAR_STORE_NON_VOLATILE;
  nv_.Ops = nullptr;  // offline inspection never writes
  nvram::ResetStore(&nv_);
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

  if (strict && table.NvStore != nullptr) {
    const nvram::VarStore* nv = table.NvStore;
    // The walk ends at the first position that is neither a record nor a
    // skippable torn one; on a sound image that is erased space.
    const uint8_t* end = nv->Free;
    const uint8_t* guid_floor = nv->GuidTop - nvram::kGuidEntrySize * (nv->GuidCount > 0 ? nv->GuidCount - 1 : 0);
    size_t check = std::min<size_t>(nvram::kHeaderSize, end < guid_floor ? guid_floor - end : 0);
    for (size_t i = 0; i < check; ++i) {
      if (end[i] != 0xFF) {
        throw ToolError("image " + (source_.embedded ? std::string("embedded default image") : "'" + source_.path + "'") +
                            " is corrupt: the records end at offset " +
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
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      throw ToolError("variable name '" + text + "' holds a character outside UCS-2", kExitUnusable);
    }
    if (c == 0) throw ToolError("variable name holds a NUL character", kExitUnusable);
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
