#include "tools/nvramctl/served.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "nvram/store/area.h"
#include "nvram/store/record.h"
#include "nvram/store/var_store.h"
#include "platform/client/comm_client.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

namespace {

std::array<uint8_t, 16> GuidKey(const uefi::Guid& guid) {
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), &guid, sizeof(guid));
  return key;
}

std::u16string StoredName(const nvram::RecordName& name) {
  std::u16string text;
  if (name.Ascii) {
    for (uint64_t i = 0; i + 1 < name.Size; ++i) text.push_back(name.Bytes[i]);
    return text;
  }
  for (uint64_t i = 0; i + 1 < name.Size; i += 2) {
    char16_t c = static_cast<char16_t>(name.Bytes[i] | (name.Bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The value as a caller reads it: a 4 KiB buffer first, then one of the
// size the driver asks for.
VariableRecord Read(FirmwareSession& session, Via via, platform::CommClient* client, const std::u16string& name,
                    const uefi::Guid& guid) {
  VariableRecord v;
  v.name = name;
  v.guid = guid;
  uint64_t size = 4096;
  for (int round = 0; round < 2; ++round) {
    v.data.resize(size);
    if (via == Via::kSmm) {
      uefi::Guid g = guid;
      v.status = session.rt()->GetVariable(name.c_str(), &g, &v.attributes, &size, v.data.data());
    } else {
      v.status = client->GetVariable(name, guid, &v.attributes, &size, &v.data);
    }
    if (v.status != uefi::EFI_BUFFER_TOO_SMALL) break;
  }
  v.data.resize(v.status == uefi::EFI_SUCCESS ? size : 0);
  if (v.status != uefi::EFI_SUCCESS) v.attributes = 0;
  return v;
}

// The image opened and judged; a flash image comes back booted in *session.
std::unique_ptr<OfflineStore> OpenChecked(const ImageOptions& image, std::unique_ptr<FirmwareSession>* session) {
  std::unique_ptr<OfflineStore> offline = OpenImage(image);
  offline->BuildChain(StoreFlags(image), /*strict=*/true);
  const bool linked = DriverImagePath().empty();
  if (offline->flash_area()) {
    auto booted = std::make_unique<FirmwareSession>(std::move(offline), image, /*tolerate_failed_start=*/linked);
    if (booted->started()) {
      *session = std::move(booted);
      return nullptr;
    }
    // The store code reads what the driver refuses to start on (areas that
    // share a flash block, say): the values stay readable, and the user is
    // told whose answer they are. With --driver the refusal is the answer.
    const std::string why = StatusText(booted->entry_status());
    offline = booted->ReleaseStore();
    booted.reset();  // its end resets the driver's state, which the chain below shares
    offline->BuildChain(StoreFlags(image), /*strict=*/true);
    std::fprintf(stderr,
                 "nvramctl: warning: nvram_smm does not start on image '%s' (%s); read through the store code "
                 "alone\n",
                 offline->source().path.c_str(), why.c_str());
    return offline;
  }
  if (!DriverImagePath().empty()) {
    throw ToolError("--driver needs a flash image: a header-less store image has no flash for the driver to "
                    "start on",
                    kExitUnusable);
  }
  return offline;
}

}  // namespace

std::vector<VariableRecord> ImageVariables(const ImageOptions& image, Via via) {
  std::unique_ptr<FirmwareSession> session;
  std::unique_ptr<OfflineStore> offline = OpenChecked(image, &session);
  return session != nullptr ? ServedVariables(*session, via) : EnumerateVariables(*offline);
}

VariableRecord ImageVariable(const ImageOptions& image, Via via, const std::u16string& name, const uefi::Guid& guid) {
  std::unique_ptr<FirmwareSession> session;
  std::unique_ptr<OfflineStore> offline = OpenChecked(image, &session);
  return session != nullptr ? ServedVariable(*session, via, name, guid) : ReadVariable(*offline, name, guid);
}

bool MirroredNvStore(FirmwareSession& session, std::vector<uint8_t>* bytes, nvram::VarStore* store) {
  platform::BootTimeNvram& boot = session.boot();
  bytes->assign(boot.nv_image(), boot.nv_image() + boot.nv_size());
  *store = {};
  store->Base = bytes->data();
  store->Size = bytes->size();
  store->HeaderLength = boot.nv_store().HeaderLength;
  store->Flags = nvram::VAR_STORE_NON_VOLATILE;
  store->Ops = nullptr;
  if (store->HeaderLength == 0 || store->HeaderLength >= store->Size) return false;
  nvram::LoadStore(store);
  return true;
}

StoreLabels::StoreLabels(FirmwareSession& session) {
  std::vector<uint8_t> area;
  nvram::VarStore nv{};
  if (!MirroredNvStore(session, &area, &nv)) return;
  nvram::VarStore std_view{}, mfg_view{};
  const bool has_std = nvram::OpenDefaultsStore(nvram::kStdDefaultsName, &nv, &std_view) != nullptr;
  const bool has_mfg = nvram::OpenDefaultsStore(nvram::kMfgDefaultsName, &nv, &mfg_view) != nullptr;
  if (has_std) nvram::ScanStore(&std_view);
  if (has_mfg) nvram::ScanStore(&mfg_view);
  // The chain's order, as the store table registers it.
  std::vector<std::pair<const nvram::VarStore*, const char*>> chain;
  const uint32_t flags = session.store_table_flags();
  if ((flags & nvram::STORE_TABLE_MFG_DEFAULTS) && has_mfg) chain.emplace_back(&mfg_view, "mfg-defaults");
  if ((flags & nvram::STORE_TABLE_STD_DEFAULTS_FIRST) && has_std) chain.emplace_back(&std_view, "std-defaults");
  chain.emplace_back(&nv, "nv");
  if (!(flags & nvram::STORE_TABLE_STD_DEFAULTS_FIRST) && has_std) chain.emplace_back(&std_view, "std-defaults");
  for (const auto& [store, label] : chain) {
    for (const uint8_t* r = nvram::FirstVariable(store); r != nullptr; r = nvram::NextVariable(r, store)) {
      if (!(nvram::RecordFlags(r) & nvram::RECORD_VALID)) continue;
      nvram::RecordName name;
      const uefi::Guid* stored_guid = nvram::RecordGuid(r, store);
      if (!nvram::RecordNameLocate(r, store, &name) || stored_guid == nullptr) continue;
      uefi::Guid guid;
      std::memcpy(&guid, stored_guid, sizeof(guid));  // may be unaligned
      labels_.emplace(Key{StoredName(name), GuidKey(guid)}, label);
    }
  }
}

std::string StoreLabels::Label(const std::u16string& name, const uefi::Guid& guid) const {
  auto it = labels_.find(Key{name, GuidKey(guid)});
  return it != labels_.end() ? it->second : "volatile";
}

VariableRecord ServedValue(FirmwareSession& session, Via via, const std::u16string& name, const uefi::Guid& guid) {
  platform::CommClient client(session.machine());
  return Read(session, via, &client, name, guid);
}

VariableRecord ServedVariable(FirmwareSession& session, Via via, const std::u16string& name,
                              const uefi::Guid& guid) {
  VariableRecord v = ServedValue(session, via, name, guid);
  if (v.status == uefi::EFI_SUCCESS) v.store = StoreLabels(session).Label(name, guid);
  return v;
}

std::vector<VariableRecord> ServedVariables(FirmwareSession& session, Via via) {
  platform::CommClient client(session.machine());
  StoreLabels labels(session);
  std::vector<VariableRecord> out;
  // The name buffer grows to what the driver asks for; the previous name
  // stays in it, as the next call needs.
  std::vector<char16_t> buffer(512, 0);
  std::u16string name;
  uefi::Guid guid{};
  // Every step returns a different head, so the walk takes no more steps
  // than the flash and the volatile store hold records; stop a runaway one.
  const uint64_t limit = 2 * session.flash().size() / nvram::kMinRecordSize + 1024;
  for (uint64_t steps = 0;; ++steps) {
    if (steps > limit) {
      throw ToolError("enumeration does not end: the driver's store chain is corrupt (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
    uefi::Status status;
    if (via == Via::kSmm) {
      uint64_t size = buffer.size() * sizeof(char16_t);
      status = session.rt()->GetNextVariableName(&size, buffer.data(), &guid);
      if (status == uefi::EFI_BUFFER_TOO_SMALL) {
        buffer.resize(size / sizeof(char16_t) + 1, 0);
        continue;
      }
      if (status == uefi::EFI_SUCCESS) name.assign(buffer.data());
    } else {
      uint64_t room = buffer.size() * sizeof(char16_t), needed = 0;
      status = client.GetNextVariableName(&name, &guid, room, &needed);
      if (status == uefi::EFI_BUFFER_TOO_SMALL && needed > room) {
        buffer.resize(needed / sizeof(char16_t) + 1, 0);
        continue;
      }
    }
    if (status == uefi::EFI_NOT_FOUND) break;
    if (status != uefi::EFI_SUCCESS) {
      throw ToolError("GetNextVariableName failed (" + StatusText(status) + ")", kExitUnusable);
    }
    VariableRecord v = Read(session, via, &client, name, guid);
    if (v.status == uefi::EFI_SUCCESS) v.store = labels.Label(name, guid);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace nvramctl
