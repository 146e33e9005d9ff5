// A small world for the authenticated-write code: a memory-backed
// non-volatile store registered as the store chain, the block pool, the
// OpenSSL crypto service installed behind a minimal SMST, and a store update
// that keeps what ProcessAuthenticatedWrite accepts through the record
// writers, with its AuthInfo, the way the SetVariable path does.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nvram/security/auth.h"
#include "nvram/store/store.h"
#include "platform/crypto/crypto_service.h"
#include "smm_frame/frame.h"
#include "tests/vectors/vectors.h"

namespace auth_test {

using vectors::Bytes;

// Minimal SMST: pool from malloc, one protocol slot, one notification slot.
struct Smst {
  static inline void* installed = nullptr;
  static inline uefi::SmmNotifyFn notify = nullptr;

  static uefi::Status EFIAPI Pool(uefi::MemoryType, uint64_t size, void** buffer) {
    *buffer = std::malloc(size);
    return *buffer != nullptr ? uefi::EFI_SUCCESS : uefi::EFI_OUT_OF_RESOURCES;
  }
  static uefi::Status EFIAPI Free(void* buffer) {
    std::free(buffer);
    return uefi::EFI_SUCCESS;
  }
  static uefi::Status EFIAPI Locate(const uefi::Guid* guid, void*, void** interface) {
    if (!uefi::GuidEqual(*guid, uefi::kCryptoServiceGuid) || installed == nullptr) {
      *interface = nullptr;
      return uefi::EFI_NOT_FOUND;
    }
    *interface = installed;
    return uefi::EFI_SUCCESS;
  }
  static uefi::Status EFIAPI Install(uefi::Handle* handle, const uefi::Guid* guid,
                                     uefi::InterfaceType, void* interface) {
    if (!uefi::GuidEqual(*guid, uefi::kCryptoServiceGuid)) return uefi::EFI_UNSUPPORTED;
    installed = interface;
    if (*handle == nullptr) *handle = &installed;
    if (notify != nullptr) notify(guid, interface, *handle);
    return uefi::EFI_SUCCESS;
  }
  static uefi::Status EFIAPI RegisterNotify(const uefi::Guid* guid, uefi::SmmNotifyFn fn,
                                            void** registration) {
    if (!uefi::GuidEqual(*guid, uefi::kCryptoServiceGuid)) return uefi::EFI_UNSUPPORTED;
    notify = fn;
    *registration = &notify;
    return uefi::EFI_SUCCESS;
  }

  static uefi::SmmSystemTable2* Table() {
    static uefi::SmmSystemTable2 smst{};
    smst.SmmAllocatePool = &Pool;
    smst.SmmFreePool = &Free;
    smst.SmmLocateProtocol = &Locate;
    smst.SmmInstallProtocolInterface = &Install;
    smst.SmmRegisterProtocolNotify = &RegisterNotify;
    return &smst;
  }
};

// The pool is the process heap, which lies outside the frame's (empty)
// SMRAM map, so the frame hands its frees to boot services: they go back to
// the heap as well, and a pool copy the driver releases is not reported as
// a leak.
struct HeapBootServices {
  static uefi::Status EFIAPI Free(void* buffer) { return Smst::Free(buffer); }
  static uefi::BootServices* Table() {
    static uefi::BootServices bs{};
    bs.FreePool = &Free;
    return &bs;
  }
};

// Frame with an SMST and a block pool, once per process; nothing installed.
inline void ResetPlatform() {
  nvram::frame::gFrame.Smst = Smst::Table();
  nvram::frame::gFrame.BootServices = HeapBootServices::Table();
  if (nvram::frame::gFrame.Pool == nullptr) nvram::frame::CreateBlockPool();
  nvram::frame::BlockPoolReset();
  Smst::installed = nullptr;
  Smst::notify = nullptr;
  nvram::ResetAuth();
}

// What a stored variable looks like when read back.
struct Stored {
  bool exists = false;
  uint32_t attributes = 0;
  Bytes data;
  nvram::AuthInfo auth{};
};

class World {
 public:
  explicit World(size_t storeSize = 0x10000) : image_(storeSize, 0xFF) {
    ResetPlatform();
    nvram::ResetStoreLayer();
    nvram::VarStore& nv = nvram::gStore.Table.Stores[0];
    nv = nvram::VarStore{};
    nv.Base = image_.data();
    nv.Size = image_.size();
    nv.HeaderLength = 0;
    nv.Flags = nvram::VAR_STORE_NON_VOLATILE;
    nv.Ops = &nvram::gMemoryStoreOps;
    nvram::LoadStore(&nv);
    nvram::gStore.Table.StoreCount = 1;
    nvram::gStore.Table.NvStore = &nv;
  }

  // Installs the service the way the platform does and lets the driver find
  // it through the same locate it uses at start.
  void InstallCrypto() {
    uefi::Handle handle = nullptr;
    ASSERT_EQ(platform::InstallCryptoService(Smst::Table(), &crypto_, &handle), uefi::EFI_SUCCESS);
    ASSERT_EQ(nvram::LocateCryptoService(), uefi::EFI_SUCCESS);
  }

  nvram::VarStore* Nv() { return &nvram::gStore.Table.Stores[0]; }
  platform::CryptoService& crypto() { return crypto_; }

  // Status of ProcessAuthenticatedWrite; what it accepts is written to the
  // store (an empty payload without append deletes the variable).
  uefi::Status Write(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes,
                     Bytes bytes) {
    uint64_t nameSize = 0;
    uint8_t* head = nullptr;
    uint8_t* newest = nullptr;
    nvram::VarStore* store = nullptr;
    const bool found = nvram::FindVariable(name.c_str(), &guid, &nameSize, &head, &newest, &store,
                                           nullptr, nullptr, nullptr);
    nvram::AuthInfo info{};
    const uint8_t* storedData = nullptr;
    uint64_t storedSize = 0;
    if (found) {
      nvram::ReadAuthInfo(head, store, &info);
      storedData = nvram::RecordData(newest, nameSize, &storedSize, store);
    }
    uint8_t* data = bytes.data();
    uint64_t size = bytes.size();
    const uefi::Status status = nvram::ProcessAuthenticatedWrite(
        name.c_str(), &guid, &attributes, &data, &size, storedData, storedSize, &info);
    last_payload_.assign(data, data + (uefi::IsError(status) ? 0 : size));
    if (status != uefi::EFI_SUCCESS) return status;
    const bool append = (attributes & uefi::EFI_VARIABLE_APPEND_WRITE) != 0;
    uefi::Status stored;
    if (!found) {
      if (size == 0 && !append) return status;
      stored = nvram::CreateVariableRecord(name.c_str(), &guid,
                                           attributes & ~uefi::EFI_VARIABLE_APPEND_WRITE, size,
                                           data, Nv(), nullptr, &info, nullptr, 0);
    } else if (size == 0 && !append) {
      stored = nvram::DeleteRecord(head, store);
    } else if (!append) {
      // A new head, then the old one deleted: the new AuthStamp is kept even
      // when the data did not change.
      stored = nvram::CreateVariableRecord(name.c_str(), &guid, attributes, size, data, store,
                                           nullptr, &info, nullptr, 0);
      if (stored == uefi::EFI_SUCCESS) stored = nvram::DeleteRecord(head, store);
    } else {
      stored = nvram::AppendUpdateRecord(head, nameSize, attributes, size, data, newest, &info,
                                         store, store->Ops);
    }
    return stored == uefi::EFI_SUCCESS ? status : stored;
  }

  uefi::Status WriteFile(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes,
                         const std::string& file) {
    Bytes bytes = vectors::Read(file);
    if (bytes.empty()) {
      ADD_FAILURE() << "missing vector " << file;
      return uefi::EFI_NOT_FOUND;
    }
    return Write(name, guid, attributes, bytes);
  }

  // Stores a record directly (no authentication step), as an earlier boot
  // or the store builder would have left it.
  void Plant(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes,
             const Bytes& data, const nvram::AuthInfo& info) {
    ASSERT_EQ(nvram::CreateVariableRecord(name.c_str(), &guid, attributes, data.size(),
                                          data.data(), Nv(), nullptr, &info, nullptr, 0),
              uefi::EFI_SUCCESS);
  }

  Stored Read(const std::u16string& name, const uefi::Guid& guid) {
    Stored s;
    uint64_t nameSize = 0;
    uint8_t* head = nullptr;
    uint8_t* newest = nullptr;
    nvram::VarStore* store = nullptr;
    if (!nvram::FindVariable(name.c_str(), &guid, &nameSize, &head, &newest, &store, nullptr,
                             nullptr, nullptr)) {
      return s;
    }
    s.exists = true;
    EXPECT_EQ(nvram::RecordAttributes(head, store, &s.attributes), uefi::EFI_SUCCESS);
    nvram::ReadAuthInfo(head, store, &s.auth);
    uint64_t size = 0;
    const uint8_t* data = nvram::RecordData(newest, nameSize, &size, store);
    if (data != nullptr) s.data.assign(data, data + size);
    return s;
  }

  // The payload ProcessAuthenticatedWrite handed back on its last success.
  const Bytes& last_payload() const { return last_payload_; }

 private:
  Bytes image_;
  platform::CryptoService crypto_;
  Bytes last_payload_;
};

}  // namespace auth_test
