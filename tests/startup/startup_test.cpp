// nvram_smm started through its entry point on a simulated machine: a
// clean start checked whole, every way a start fails (and that a failed
// start installs nothing), the hand-over addresses checked before SMM
// touches them, the HOB edge cases, an allocation-failure sweep and a
// reboot loop over one flash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/store/name_index.h"
#include "platform/fv/firmware_volume.h"
#include "smm_frame/frame.h"
#include "tests/startup/startup_board.h"
#include "tests/support/store_builder.h"
#include "uefi/boot_phases.h"
#include "uefi/dxe_services.h"
#include "uefi/variable_services.h"

namespace {

using namespace startup_board;
using platform::Machine;
using uefi::EFI_BUFFER_TOO_SMALL;
using uefi::EFI_DEVICE_ERROR;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SUCCESS;
using uefi::EFI_UNSUPPORTED;
using uefi::EFI_VOLUME_CORRUPTED;
using uefi::EFI_WRITE_PROTECTED;

constexpr Guid kVendor = {0x5A5A1234, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kVendor in the last byte only, so a lookup that compares less than the whole GUID
// would mix up the two.
constexpr Guid kOther = {0x5A5A1234, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
// The 'VCPC' policy handler's GUID.
constexpr Guid kPolicyHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

// The terminator is left out: B("en") is two bytes.
Bytes B(const std::string& s) { return {s.begin(), s.end()}; }
uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A copy rather than a view, so a snapshot taken before a write still shows the old bytes
// afterwards.
Bytes ImageOf(const nvram::VarStore* store) { return Bytes(store->Base, store->Base + store->Size); }
Bytes ImageAt(const uint8_t* base, uint64_t size) { return Bytes(base, base + size); }

// A failed start installs nothing a caller could reach.
void ExpectNothingInstalled(Board& board) {
  // Calls through board.rt(), so a caller whose machine has no SMM runtime-services table must
  // skip this helper.
  Machine& m = board.machine();
  uint64_t size = 0;
  // EFI_UNSUPPORTED is the table's answer while no driver has put its services in; an installed
  // service would look for the variable and report something else.
  EXPECT_EQ(board.rt()->GetVariable(u"X", &kVendor, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(board.rt()->SetVariable(u"X", &kVendor, 7, 0, nullptr), EFI_UNSUPPORTED);
  // The SMM variable protocol is left out on purpose: a start that fails at HandOverDone has
  // already installed it, so the failure table checks that one case by case.
  EXPECT_EQ(m.FindSmmProtocol(uefi::kNvramSmmGuid), nullptr);
  EXPECT_EQ(m.FindSmmConfigurationTable(uefi::kRuntimeFilterTableGuid), nullptr);
}

// ---------------------------------------------------------------------------
// A clean start, checked whole

TEST(Startup, CleanStart_MailboxGoneImagesMirroredServicesInstalled) {
  Board board;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  Machine& m = board.machine();
  platform::BootTimeNvram& boot = board.boot();
  const nvram::StoreTable& table = board.driver().store->Table;

  // The hand-over: completion called once, the mailbox gone everywhere.
  EXPECT_EQ(boot.hand_over_calls(), 1u);
  EXPECT_FALSE(boot.mailbox_served());
  uefi::Status status = EFI_SUCCESS;
  // Get returns an empty optional for every failure, so the status is fetched as well to tell "not
  // found" from a read that went wrong.
  EXPECT_FALSE(board.Get(u"NvramMailBox", uefi::kNvramSmmGuid, nullptr, &status));
  EXPECT_EQ(status, EFI_NOT_FOUND);

  // Stores: a formatted flash store, the 64 KB volatile store, the index.
  ASSERT_NE(table.NvStore, nullptr);
  ASSERT_NE(table.VolatileStore, nullptr);
  EXPECT_EQ(table.NvStore->Size, kAreaSize);
  EXPECT_EQ(table.NvStore->HeaderLength, kFlashHeaderLength);
  EXPECT_EQ(table.VolatileStore->Size, 0x10000u);
  EXPECT_NE(board.driver().store->Index, nullptr);
  // Three slots of one 64 KB area each, 0x30000 bytes. The HOB tests below show the slot size for
  // smaller and larger stores.
  EXPECT_EQ(board.driver().flash->Scratch.TotalSize, 3 * 0x10000u);
  // The driver works on copies of the stores in SMRAM, which code outside SMM cannot change; the
  // boot-time images compared below are mirrors of them.
  EXPECT_TRUE(m.InSmram(table.NvStore->Base));
  EXPECT_TRUE(m.InSmram(table.VolatileStore->Base));
  // The flash region covers both areas.
  EXPECT_EQ(board.driver().region->Base, kFlashBase);
  EXPECT_GE(board.driver().region->Length, 2 * kAreaSize);

  // Both images mirrored, both bits set; HwErrRecSupport written first.
  EXPECT_EQ(ImageAt(boot.nv_image(), boot.nv_size()), ImageOf(table.NvStore));
  EXPECT_EQ(ImageAt(boot.volatile_image(), boot.volatile_size()), ImageOf(table.VolatileStore));
  EXPECT_EQ(boot.shared_flags()[0], 0);
  // SharedFlags is two bytes: the first stays zero and the second carries one bit for each
  // mirrored image.
  EXPECT_EQ(boot.shared_flags()[1], uefi::SHARED_FLAGS_NV_MIRRORED | uefi::SHARED_FLAGS_VOLATILE_MIRRORED);
  uint32_t attributes = 0;
  // The value is a 16-bit 1, low byte first. Attributes 0x07 are non-volatile, boot-service and
  // runtime access together.
  EXPECT_EQ(board.Get(u"HwErrRecSupport", uefi::kGlobalVariableGuid, &attributes), (Bytes{1, 0}));
  EXPECT_EQ(attributes, 0x07u);

  // The runtime table, NvramServicesProtocol and SmmVariableServices hold
  // the services; the runtime-filter table its switch.
  uefi::RuntimeServices* rt = board.rt();
  auto* services = static_cast<uefi::VariableServicesProtocol*>(m.FindSmmProtocol(uefi::kNvramSmmGuid));
  ASSERT_NE(services, nullptr);
  // Equal function pointers show that the protocol and the runtime table lead to the same
  // services, so the two cannot drift apart.
  EXPECT_EQ(services->GetVariable, rt->GetVariable);
  EXPECT_EQ(services->GetNextVariableName, rt->GetNextVariableName);
  EXPECT_EQ(services->SetVariable, rt->SetVariable);
  EXPECT_EQ(services->QueryVariableInfo, rt->QueryVariableInfo);
  auto* smmServices = static_cast<uefi::VariableServicesProtocol*>(m.FindSmmProtocol(uefi::kSmmVariableServicesGuid));
  ASSERT_NE(smmServices, nullptr);
  EXPECT_EQ(smmServices->GetVariable, rt->GetVariable);
  // Writes have an entry of their own here, because a write through this protocol counts as the
  // firmware's; SmmVariableServices_WriteCountsAsInternal shows the effect.
  EXPECT_NE(smmServices->SetVariable, rt->SetVariable);
  auto* policies = static_cast<nvram::PolicyServices*>(m.FindSmmProtocol(nvram::kPolicyServicesGuid));
  ASSERT_NE(policies, nullptr);
  EXPECT_EQ(policies->Revision, 0x10000u);
  EXPECT_NE(m.FindSmmProtocol(nvram::kCheckListServicesGuid), nullptr);
  EXPECT_NE(m.FindSmmProtocol(uefi::kNvRelocationProtocolGuid), nullptr);
  EXPECT_EQ(m.SmiHandlerCount(kPolicyHandlerGuid), 1u);
  EXPECT_EQ(m.SmiHandlerCount(uefi::kNvramSmmGuid), 1u);
  auto* filter = static_cast<uefi::RuntimeFilterTable*>(m.FindSmmConfigurationTable(uefi::kRuntimeFilterTableGuid));
  ASSERT_NE(filter, nullptr);
  // The switch works in reverse of the flag: passing true clears RuntimeFilterEnabled to 0 and
  // passing false sets it to 1, where it stays for the rest of this test.
  EXPECT_EQ(filter->SetRuntimeFilter(uefi::kTrue), EFI_SUCCESS);
  EXPECT_EQ(board.driver().flags->RuntimeFilterEnabled, 0);
  EXPECT_EQ(filter->SetRuntimeFilter(uefi::kFalse), EFI_SUCCESS);
  EXPECT_EQ(board.driver().flags->RuntimeFilterEnabled, 1);

  // A write through the table reaches the flash and the boot-time copy;
  // the protocol reads what the table wrote.
  ASSERT_EQ(board.Set(u"Lang", kVendor, 0x07, B("en")), EFI_SUCCESS);
  // Compares the whole image again: the mirror has to follow each write, not only the copy made at
  // the start.
  EXPECT_EQ(ImageAt(boot.nv_image(), boot.nv_size()), ImageOf(table.NvStore));
  // The image is one of the two areas, the one in use.
  const Bytes nv = ImageOf(table.NvStore);
  EXPECT_TRUE(ImageAt(board.flash().at(kFlashBase), kAreaSize) == nv ||
              ImageAt(board.flash().at(kFlashBase + kAreaSize), kAreaSize) == nv);
  Bytes value(8);
  // Goes in as the buffer's capacity, 8, and comes back as the value's length, 2; only that many
  // bytes are compared.
  uint64_t size = value.size();
  ASSERT_EQ(services->GetVariable(u"Lang", &kVendor, nullptr, &size, value.data()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + size), B("en"));
}

// Ready-to-lock locks the policy table and the check list and arms the MOR
// lock; exit of boot services is seen. The variables the start locked stay
// locked for outside callers.
TEST(Startup, Phases_ReadyToLockLocksPoliciesAndCheckList) {
  Board board;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  Machine& m = board.machine();
  // The same name, GUID and attributes are refused after ready-to-lock below, so that refusal can
  // only come from the lock.
  ASSERT_EQ(board.Set(u"HwErrRecSupport", uefi::kGlobalVariableGuid, 0x07, {1, 0}), EFI_SUCCESS);

  m.AdvanceTo(Machine::Phase::kReadyToLock);
  EXPECT_EQ(board.driver().flags->ReadyToLockReached, 1);
  EXPECT_EQ(board.driver().flags->PoliciesLocked, 1);
  EXPECT_EQ(board.driver().flags->CheckListLocked, 1);
  // Both variables are expected to exist with a single zero byte once the phase is reached,
  // although nothing in this test writes them.
  EXPECT_EQ(board.Get(u"MemoryOverwriteRequestControlLock", nvram::kMorLockGuid), (Bytes{0}));
  EXPECT_EQ(board.Get(u"MemoryOverwriteRequestControl", nvram::kMorControlGuid), (Bytes{0}));
  auto* policies = static_cast<nvram::PolicyServices*>(m.FindSmmProtocol(nvram::kPolicyServicesGuid));
  // Locking is one-way, and a second request is answered with an error instead of a silent
  // success.
  EXPECT_EQ(policies->LockPolicies(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(board.Set(u"HwErrRecSupport", uefi::kGlobalVariableGuid, 0x07, {0, 0}), EFI_WRITE_PROTECTED);
  // 0x03 is what the collection is written with, as the early-variable test checks, so a mismatch
  // in attributes cannot explain the refusal.
  EXPECT_EQ(board.Set(u"ZyrPeiVarStr", uefi::kPreMemoryVariableGuid, 0x03, {0, 0}), EFI_WRITE_PROTECTED);

  // Still clear after ready-to-lock: the two phases are noticed separately, and the rules tied to
  // each must not start early.
  EXPECT_EQ(board.driver().flags->ExitBootServicesSeen, 0);
  m.AdvanceTo(Machine::Phase::kExitBootServices);
  EXPECT_EQ(board.driver().flags->ExitBootServicesSeen, 1);
}

// A read-only property binds callers outside SMM once the list is locked;
// through the SMM variable protocol the write is the firmware's own.
TEST(Startup, SmmVariableServices_WriteCountsAsInternal) {
  Board board;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  Machine& m = board.machine();
  auto* checks = static_cast<nvram::CheckListServices*>(m.FindSmmProtocol(nvram::kCheckListServicesGuid));
  const nvram::VariableProperty readOnly{nvram::VAR_PROPERTY_REVISION, nvram::VAR_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  // Has to come before ready-to-lock, which closes the check list. The rule names a variable that
  // does not exist yet; it is kept by name and GUID.
  ASSERT_EQ(checks->SetVariableProperty(u"Frozen", &kVendor, &readOnly), EFI_SUCCESS);
  m.AdvanceTo(Machine::Phase::kReadyToLock);
  auto* outside = static_cast<uefi::VariableServicesProtocol*>(m.FindSmmProtocol(uefi::kNvramSmmGuid));
  auto* inside = static_cast<uefi::VariableServicesProtocol*>(m.FindSmmProtocol(uefi::kSmmVariableServicesGuid));
  const uint8_t one = 1;
  // This call and the next pass identical arguments, so the protocol used is the only thing that
  // can change the result.
  EXPECT_EQ(outside->SetVariable(u"Frozen", &kVendor, 0x07, 1, &one), EFI_WRITE_PROTECTED);
  EXPECT_EQ(inside->SetVariable(u"Frozen", &kVendor, 0x07, 1, &one), EFI_SUCCESS);
  // The internal write must put the flag back. Left at 0, later callers from outside would be
  // treated as the firmware itself and pass the read-only rules.
  EXPECT_EQ(board.driver().flags->CallerOutsideSmm, 1);
  EXPECT_EQ(board.Get(u"Frozen", kVendor), (Bytes{1}));
}

// The boot-time non-volatile image is written into the flash store only
// when the mailbox asks for the merge.
TEST(Startup, Merge_RewritesTheFlashStoreFromTheBootTimeImageOnlyWhenAsked) {
  // Both settings run the same steps: without the merge B must survive from flash, with it B must
  // vanish.
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge requested" : "no merge");
    Board board;
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    ASSERT_EQ(board.Set(u"A", kVendor, 0x07, B("1")), EFI_SUCCESS);
    // Taken between the two writes, so it holds A but not B, while the flash ends up with both.
    Bytes withA = ImageAt(board.boot().nv_image(), kAreaSize);
    ASSERT_EQ(board.Set(u"B", kVendor, 0x07, B("2")), EFI_SUCCESS);

    board.Reboot();
    // The boot-time driver still holds the image with A alone.
    std::memcpy(board.boot().nv_image(), withA.data(), withA.size());
    // The copy replaced only the bytes. Loading brings the descriptor's pointers back in line with
    // them, and the start checks those pointers before it uses the image.
    nvram::LoadStore(&board.boot().nv_store());
    board.boot().mailbox().MergeRequested = merge ? 1 : 0;
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_EQ(board.Get(u"A", kVendor), B("1"));
    // The merge replaces the flash store's contents instead of adding to them, so a variable
    // missing from the boot-time image is lost.
    EXPECT_EQ(board.Get(u"B", kVendor).has_value(), !merge);
  }
}

// A merge the rewrite refuses (its GUID table not where the store keeps it)
// leaves the flash store as loaded and does not stop the start.
TEST(Startup, Merge_RefusedByTheRewrite_StartGoesOn) {
  Board board;
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  ASSERT_EQ(board.Set(u"A", kVendor, 0x07, B("1")), EFI_SUCCESS);
  board.Reboot();
  nvram::LoadStore(&board.boot().nv_store());
  // Sixteen bytes is one GUID. The pointer still lies inside the image, so the hand-over's address
  // checks accept it and the refusal is left to the rewrite.
  board.boot().nv_store().GuidTop -= 16;
  board.boot().mailbox().MergeRequested = 1;
  // Taken just before the second start, over the whole flash: the comparison also shows that this
  // start writes nothing else there.
  const Bytes before = board.flash().Snapshot();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(board.flash().Snapshot(), before);
  EXPECT_EQ(board.Get(u"A", kVendor), B("1"));
}

// ---------------------------------------------------------------------------
// Starts that fail

struct FailureCase {
  const char* what;
  std::function<void(Description&)> describe;        // before the board is built
  std::function<void(Board&)> arrange;               // after, before the boot
  Status expected;
  bool servicesProtocols = false;                    // StartServices ran before the failure
};

// The SMST's registrations refused for one GUID; every other call reaches
// the machine's own.
struct RefusedRegistration {
  // The table's functions are plain pointers with no context argument, so the refused GUID and the
  // saved originals live in static members. Only one refusal can be active at a time.
  static inline Guid guid{};
  static inline decltype(uefi::SmmSystemTable2::SmmRegisterProtocolNotify) notify = nullptr;
  static inline decltype(uefi::SmmSystemTable2::SmiHandlerRegister) handler = nullptr;

  static Status EFIAPI Notify(const Guid* protocol, uefi::SmmNotifyFn function, void** registration) {
    // A null GUID is passed on, so the machine's own function decides what to do with it.
    return protocol != nullptr && *protocol == guid ? EFI_OUT_OF_RESOURCES : notify(protocol, function, registration);
  }
  static Status EFIAPI Handler(uefi::SmiHandlerEntryFn entry, const Guid* type, uefi::Handle* dispatch) {
    return type != nullptr && *type == guid ? EFI_OUT_OF_RESOURCES : handler(entry, type, dispatch);
  }
  // Builds an arrange step for a FailureCase. The originals must be saved before the replacements
  // go in; done the other way round, or twice on one machine, Notify and Handler would end up
  // calling themselves without end.
  static std::function<void(Board&)> For(const Guid& refused) {
    return [refused](Board& b) {
      guid = refused;
      uefi::SmmSystemTable2* smst = b.machine().smst();
      notify = smst->SmmRegisterProtocolNotify;
      handler = smst->SmiHandlerRegister;
      smst->SmmRegisterProtocolNotify = Notify;
      smst->SmiHandlerRegister = Handler;
    };
  }
};

TEST(Startup, Failures_ReturnTheStatusAndInstallNothing) {
  // Each row gives a label, a change to the description, a change to the built board, the expected
  // status and, where it differs from false, the protocol flag. An empty pair of braces means no
  // change at that stage.
  const FailureCase cases[] = {
      {"mailbox missing", [](Description& d) { d.boot.serve_mailbox = false; }, {}, EFI_NOT_FOUND},
      {"mailbox longer than 32 bytes", [](Description& d) { d.boot.mailbox_size = 40; }, {}, EFI_BUFFER_TOO_SMALL},
      {"volatile image of another size", [](Description& d) { d.boot.volatile_size = 0x8000; }, {},
       EFI_INVALID_PARAMETER},
      {"memory-only store, boot-time image of another size",
       [](Description& d) {
         // The flag keeps the area as it is and the boot-time image is halved to 0x8000 bytes,
         // against a store of 0x10000.
         d.hobs.hand_over->flags = nvram::STORE_TABLE_NV_IN_MEMORY;
         d.boot.nv_size = kAreaSize / 2;
       },
       // Keep-as-is needs a store in the flash: format it first.
       [](Board& b) {
         // Erased flash would already fail with EFI_VOLUME_CORRUPTED, as a later row shows, and
         // the size comparison would never be reached. Poke comes after the build, so the
         // boot-time image keeps its own size.
         Bytes area = store_builder::StoreImage::FlashArea(kAreaSize).bytes();
         b.flash().Poke(kFlashBase, area.data(), area.size());
       },
       EFI_INVALID_PARAMETER},
      {"no flash service", [](Description& d) { d.attachment.install_service = false; }, {}, EFI_NOT_FOUND},
      {"volume corrupted: erased flash kept as is",
       [](Description& d) { d.hobs.hand_over->flags = nvram::STORE_TABLE_NV_IN_MEMORY; }, {}, EFI_VOLUME_CORRUPTED},
      {"flash read fails", {}, [](Board& b) { b.flash().FailNth(platform::FlashOp::Read, 1, true); },
       EFI_DEVICE_ERROR},
      {"hand-over HOB with active area 0", [](Description& d) { d.hobs.hand_over->active_area = 0; }, {},
       EFI_INVALID_PARAMETER},
      {"hand-over HOB with area size 0", [](Description& d) { d.hobs.hand_over->area_size = 0; }, {},
       EFI_INVALID_PARAMETER},
      {"hand-over HOB cut short before its flags",
       [](Description& d) { d.hobs.hand_over.reset(); },
       [](Board& b) {
         // The two addresses fill bytes 0 to 15 and the size bytes 16 to 19; the last four stay
         // zero. All of them are valid, so only the HOB's length can cause the refusal.
         uint8_t data[24] = {};
         const uint64_t active = kFlashBase, spare = kFlashBase + kAreaSize;
         const uint32_t size = kAreaSize;
         std::memcpy(data, &active, sizeof(active));
         std::memcpy(data + 8, &spare, sizeof(spare));
         std::memcpy(data + 16, &size, sizeof(size));
         b.machine().hobs().AddGuidHob(uefi::kNvramHandOverHobGuid, data, sizeof(data));
         // Build published the list before this step ran, so it is published again to include the
         // added HOB.
         b.machine().PublishHobList();
       },
       EFI_INVALID_PARAMETER},
      {"not in SMM", [](Description& d) { d.machine.in_smm = false; }, {}, EFI_UNSUPPORTED},
      {"no EFI_SMM_BASE2_PROTOCOL", [](Description& d) { d.machine.smm_base2 = false; }, {}, EFI_NOT_FOUND},
      {"no EFI_SMM_ACCESS2_PROTOCOL", [](Description& d) { d.machine.smm_access2 = false; }, {}, EFI_NOT_FOUND},
      {"no SMM runtime-services table", [](Description& d) { d.machine.smm_runtime_services = false; }, {},
       EFI_NOT_FOUND},
      {"HandOverDone fails", [](Description& d) { d.boot.hand_over_status = EFI_DEVICE_ERROR; }, {}, EFI_DEVICE_ERROR,
       true},
      // Without these a start would serve writes no lock, policy or
      // read-only rule could close.
      {"exit-boot-services notification refused", {},
       RefusedRegistration::For(uefi::kSmmExitBootServicesProtocolGuid), EFI_OUT_OF_RESOURCES},
      {"ready-to-lock notification refused", {}, RefusedRegistration::For(uefi::kSmmReadyToLockProtocolGuid),
       EFI_OUT_OF_RESOURCES},
      {"communication-buffer handler refused", {}, RefusedRegistration::For(uefi::kNvramSmmGuid),
       EFI_OUT_OF_RESOURCES},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Description d;
    // An empty std::function throws when called, so both optional steps are tested first.
    if (c.describe) c.describe(d);
    // A new board for each row keeps injected flash faults and replaced table entries out of the
    // next one.
    Board board(d);
    if (c.arrange) c.arrange(board);
    EXPECT_EQ(board.Boot(), c.expected);
    // The row without an SMM runtime-services table has no rt() to call through.
    if (board.rt() != nullptr) ExpectNothingInstalled(board);
    // The SMRAM map copy is freed on every failing start.
    EXPECT_EQ(board.driver().frame->SmramMap, nullptr);
    // True only for the HandOverDone row: that call comes after the SMM variable protocol is
    // installed, and the failure does not remove it.
    EXPECT_EQ(board.machine().FindSmmProtocol(uefi::kSmmVariableServicesGuid) != nullptr, c.servicesProtocols);
  }
}

// Outside a complete SMM environment not even the constructor's handler
// and notification are registered.
TEST(Startup, MissingSmmProtocols_NothingRegistered) {
  // Three ways to lack the environment; they differ in status, which the table above checks, so
  // any error is enough here.
  for (auto describe : std::vector<std::function<void(Description&)>>{
           [](Description& d) { d.machine.in_smm = false; },
           [](Description& d) { d.machine.smm_access2 = false; },
           [](Description& d) { d.machine.smm_runtime_services = false; }}) {
    Description d;
    describe(d);
    Board board(d);
    EXPECT_TRUE(uefi::IsError(board.Boot()));
    EXPECT_EQ(board.machine().SmiHandlerCount(kPolicyHandlerGuid), 0u);
    EXPECT_EQ(board.machine().CallCount("SmmRegisterProtocolNotify"), 0u);
    // The boot-time side must not be told that the hand-over is complete, as it would then give up
    // a service nobody has taken over.
    EXPECT_EQ(board.boot().hand_over_calls(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Every address the boot-time side hands over is checked before SMM reads
// or writes through it. A refused mailbox stops the start before any store
// is set up; the sanitizer build also catches any read of the (poisoned)
// SMRAM it points at.

struct AddressCase {
  const char* what;
  // The second argument is an address in the middle of SMRAM. Rows that need an edge, a null or a
  // wrapping value work it out themselves and ignore it.
  std::function<void(Board&, uint64_t inSmram)> spoil;
};

void SetContextPointer(Board& b, uint64_t offset, uint64_t value) {
  // Writes eight raw bytes, since the context is an untyped block addressed by byte offset; the
  // offset must leave room for all eight.
  std::memcpy(b.boot().context() + offset, &value, sizeof(value));
}

TEST(Startup, HandOverAddresses_RefusedWithInvalidParameterBeforeAnyUse) {
  // Lies 256 bytes below 2^64. A longer block starting here has an end that wraps round to a small
  // number, and a check that only compares ends would take it to be below SMRAM.
  constexpr uint64_t kWraps = 0xFFFFFFFFFFFFFF00ull;
  // Each row spoils one part of a hand-over that is otherwise valid. Some sit one step over a
  // limit: the wrapping NV size makes Base + Size equal 2^64 + 1, which reads as 1; two flag bytes
  // starting one below SMRAM put the second inside; and 0x10000 / 16 + 1 = 4097 GUIDs need 16
  // bytes more than the image has.
  const AddressCase cases[] = {
      {"context block null", [](Board& b, uint64_t) { b.boot().mailbox().Context = 0; }},
      {"context block in SMRAM", [](Board& b, uint64_t s) { b.boot().mailbox().Context = s; }},
      {"context block ends in SMRAM",
       [](Board& b, uint64_t) { b.boot().mailbox().Context = Addr(b.machine().smram_base()) - 0x100; }},
      {"context block wraps", [](Board& b, uint64_t) { b.boot().mailbox().Context = kWraps; }},
      {"NV descriptor in SMRAM", [](Board& b, uint64_t s) { SetContextPointer(b, uefi::kContextNvStoreOffset, s); }},
      {"volatile descriptor in SMRAM",
       [](Board& b, uint64_t s) { SetContextPointer(b, uefi::kContextVolatileStoreOffset, s); }},
      {"volatile descriptor null",
       [](Board& b, uint64_t) { SetContextPointer(b, uefi::kContextVolatileStoreOffset, 0); }},
      {"descriptor straddles SMRAM's start",
       [](Board& b, uint64_t) {
         // The descriptor's first eight bytes are outside SMRAM and the rest inside, so checking
         // the start address alone would let it through.
         SetContextPointer(b, uefi::kContextNvStoreOffset, Addr(b.machine().smram_base()) - 8);
       }},
      {"NV image in SMRAM", [](Board& b, uint64_t s) { b.boot().nv_store().Base = reinterpret_cast<uint8_t*>(s); }},
      {"volatile image in SMRAM",
       [](Board& b, uint64_t s) { b.boot().volatile_store().Base = reinterpret_cast<uint8_t*>(s); }},
      {"NV image runs into SMRAM",
       [](Board& b, uint64_t) {
         nvram::VarStore& nv = b.boot().nv_store();
         // The image begins 0x1000 bytes below SMRAM and is 0x10000 long, so 0xF000 bytes reach
         // inside. The other pointers move along with Base, which keeps the geometry valid and
         // leaves the location as the only reason to refuse.
         nv.Base = b.machine().smram_base() - 0x1000;
         nv.First = nv.Free = nv.Base + nv.HeaderLength;
         nv.GuidTop = nv.Base + nv.Size - 16;
       }},
      {"NV image wraps", [](Board& b, uint64_t) { b.boot().nv_store().Size = ~0ull - Addr(b.boot().nv_image()) + 2; }},
      {"SharedFlags in SMRAM", [](Board& b, uint64_t s) { b.boot().mailbox().SharedFlags = s; }},
      {"SharedFlags null", [](Board& b, uint64_t) { b.boot().mailbox().SharedFlags = 0; }},
      {"SharedFlags last byte in SMRAM",
       [](Board& b, uint64_t) { b.boot().mailbox().SharedFlags = Addr(b.machine().smram_base()) - 1; }},
      {"HandOverDone in SMRAM", [](Board& b, uint64_t s) { b.boot().mailbox().HandOverDone = s; }},
      {"HandOverDone null", [](Board& b, uint64_t) { b.boot().mailbox().HandOverDone = 0; }},
      // Geometry: each pointer inside its image, the GUID table too.
      {"First before the records", [](Board& b, uint64_t) { b.boot().nv_store().First = b.boot().nv_image(); }},
      {"First past Free", [](Board& b, uint64_t) { b.boot().nv_store().First += 0x10; }},
      {"Free past the image",
       [](Board& b, uint64_t) { b.boot().nv_store().Free = b.boot().nv_image() + kAreaSize + 1; }},
      {"GuidTop past the image", [](Board& b, uint64_t) { b.boot().nv_store().GuidTop += 1; }},
      {"GuidTop before the image",
       [](Board& b, uint64_t) { b.boot().volatile_store().GuidTop = b.boot().volatile_image() - 16; }},
      {"GUID table below the image",
       [](Board& b, uint64_t) { b.boot().nv_store().GuidCount = static_cast<int16_t>(kAreaSize / 16 + 1); }},
      {"GUID count negative", [](Board& b, uint64_t) { b.boot().volatile_store().GuidCount = -1; }},
      {"header longer than the image",
       [](Board& b, uint64_t) { b.boot().nv_store().HeaderLength = static_cast<uint32_t>(kAreaSize + 1); }},
  };
  // Without the platform's buffer check the driver's SMRAM map decides.
  for (bool bufferCheck : {true, false}) {
    for (const AddressCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (bufferCheck ? "" : ", no buffer check"));
      Description d;
      // Each row must be refused either way, because the driver may not depend on the platform
      // offering the check.
      d.machine.buffer_check = bufferCheck;
      Board board(d);
      // Half-way in, so that a range starting here does not touch either edge of SMRAM.
      uint64_t inSmram = Addr(board.machine().smram_base()) + board.machine().smram_bytes() / 2;
      // Runs between the build and the boot: the mailbox already exists and the driver has not
      // read it yet.
      c.spoil(board, inSmram);
      // The start sets its mirrored bits here on success. Finding the bytes unchanged shows that a
      // refused mailbox was not written through either.
      Bytes sharedBefore = ImageAt(board.boot().shared_flags(), 2);
      EXPECT_EQ(board.Boot(), EFI_INVALID_PARAMETER);
      ExpectNothingInstalled(board);
      EXPECT_EQ(board.driver().store->Table.StoreCount, 0u) << "a store was set up on a refused mailbox";
      // In one row HandOverDone itself points into SMRAM, so calling it before the check would
      // mean jumping there.
      EXPECT_EQ(board.boot().hand_over_calls(), 0u);
      EXPECT_EQ(ImageAt(board.boot().shared_flags(), 2), sharedBefore);
    }
  }
}

// ---------------------------------------------------------------------------
// HOBs

TEST(Startup, HandOverHob_SmallAreaGivesMinimumSlotsAndNoHobGivesAMemoryStore) {
  {
    SCOPED_TRACE("area of 0x8000");
    Description d;
    // The spare area follows directly at +0x8000, and the boot-time image below is given the same
    // size as the area.
    d.hobs.hand_over = platform::HandOverHob{kFlashBase, kFlashBase + 0x8000, 0x8000, 0};
    d.boot.nv_size = 0x8000;
    Board board(d);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    // Slots do not shrink below 64 KB: three of 0x8000 would be 0x18000, but 0x30000 is reserved.
    EXPECT_EQ(board.driver().flash->Scratch.TotalSize, 3 * 0x10000u);
    EXPECT_EQ(board.driver().store->Table.NvStore->Size, 0x8000u);
  }
  {
    SCOPED_TRACE("no hand-over HOB");
    Description d;
    d.hobs.hand_over.reset();
    // Larger than the board's 0x20000 bytes of flash, so Build does not load the image from there,
    // and the zero read count below covers the whole run.
    d.boot.nv_size = 0x30000;
    d.boot.nv_header_length = 0;
    Board board(d);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    const nvram::StoreTable& t = board.driver().store->Table;
    EXPECT_EQ(t.StoreTableFlags & nvram::STORE_TABLE_NV_IN_MEMORY, nvram::STORE_TABLE_NV_IN_MEMORY);
    EXPECT_EQ(t.NvStore->Size, 0x30000u);
    // Above the minimum the slot follows the store: 3 * 0x30000 = 0x90000 bytes.
    EXPECT_EQ(board.driver().flash->Scratch.TotalSize, 3 * 0x30000u);
    EXPECT_EQ(board.driver().region->Length, 0u);
    EXPECT_EQ(board.flash().counters().reads, 0u);
    // The write must succeed without programming flash; the boot-time image is still kept equal to
    // the store.
    ASSERT_EQ(board.Set(u"Mem", kVendor, 0x07, B("m")), EFI_SUCCESS);
    EXPECT_EQ(board.flash().counters().programs, 0u);
    EXPECT_EQ(ImageAt(board.boot().nv_image(), 0x30000), ImageOf(t.NvStore));
  }
  // A region is kept only when it covers both areas whole.
  const struct {
    const char* what;
    std::optional<uint64_t> regionLength;
  } regions[] = {
      {"region not described", std::nullopt},
      {"region ends before the spare area", kAreaSize},
      {"region ends inside the active area", kAreaSize / 2},
  };
  for (const auto& r : regions) {
    SCOPED_TRACE(r.what);
    Description d;
    // Stops the attachment from describing the flash itself, so the region added below is the only
    // one covering it.
    d.attachment.describe_region = false;
    Board board(d);
    if (r.regionLength) {
      uefi::GcdMemorySpaceDescriptor region{};
      region.BaseAddress = kFlashBase;
      // Two areas need 0x20000 bytes from the base. A length of kAreaSize ends exactly where the
      // spare area begins, and half of that ends inside the active one.
      region.Length = *r.regionLength;
      region.GcdMemoryType = uefi::EfiGcdMemoryTypeMemoryMappedIo;
      board.machine().AddMemorySpace(region);
    }
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    // A region that is too short is dropped whole rather than kept in part, and the start still
    // succeeds.
    EXPECT_EQ(board.driver().region->Base, 0u);
    EXPECT_EQ(board.driver().region->Length, 0u);
  }
}

// The collection in "ZyrPeiVarStr": the count, then the entries as the HOBs
// hold them.
Bytes Collection(const std::vector<platform::EarlyVariable>& entries) {
  Bytes out(2);
  uint16_t count = static_cast<uint16_t>(entries.size());
  std::memcpy(out.data(), &count, 2);
  for (const platform::EarlyVariable& e : entries) {
    // Counts the name with its terminator and the value, but neither the GUID nor the length
    // field. "Alpha" with two value bytes gives 2 * 6 + 2 = 14, and the whole entry takes 2 + 16 +
    // 14 = 32 bytes.
    uint16_t length = static_cast<uint16_t>(2 * (e.name.size() + 1) + e.value.size());
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    // The GUID goes in as it lies in memory, little-endian fields first, the layout GuidTest
    // checks.
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&e.vendor);
    out.insert(out.end(), g, g + 16);
    for (char16_t ch : e.name) {
      out.push_back(static_cast<uint8_t>(ch));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

TEST(Startup, EarlyVariableHobs_CollectedOnceEachAndDroppedWhenTooLarge) {
  const platform::EarlyVariable a{kVendor, u"Alpha", {1, 2}};
  const platform::EarlyVariable b{kOther, u"Alpha", {3}};
  // Same name and GUID as the first entry but another value, so the result shows which of the two
  // was kept. The second entry shares only the name and has to stay.
  const platform::EarlyVariable aAgain{kVendor, u"Alpha", {9, 9, 9}};
  // An empty expectation means the variable must not exist. In the last row the two large values
  // alone reach 0xC000 bytes, so names, GUIDs and lengths push the total over the limit, and the
  // small entry is dropped with them.
  struct Case {
    const char* what;
    std::vector<platform::EarlyVariable> hobs;
    std::optional<Bytes> expected;
  } cases[] = {
      {"same name and GUID twice: the first kept", {a, b, aAgain}, Collection({a, b})},
      {"entry whose length runs past its HOB is passed over",
       {a, platform::EarlyVariable{kOther, u"Long", {1}, uint16_t{0x400}}}, Collection({a})},
      {"entry without its name terminator is passed over",
       {platform::EarlyVariable{kOther, u"X", {}, uint16_t{1}}, a}, Collection({a})},
      {"more than 0xC000 bytes in all: nothing written",
       {a, platform::EarlyVariable{kOther, u"Big1", Bytes(0x6000, 1)},
        platform::EarlyVariable{kOther, u"Big2", Bytes(0x6000, 2)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Description d;
    d.hobs.early_variables = c.hobs;
    Board board(d);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    uint32_t attributes = 0;
    // Compares two optionals, so a missing variable matches an empty expectation and a present one
    // must match byte for byte.
    EXPECT_EQ(board.Get(u"ZyrPeiVarStr", uefi::kPreMemoryVariableGuid, &attributes), c.expected);
    if (c.expected) {
      EXPECT_EQ(attributes, 0x03u);
    }
    // Holds for the oversized row too, where the collection is abandoned without being written.
    EXPECT_EQ(board.machine().LiveBootAllocations(), 0u) << "the collection buffer was not freed";
  }
}

TEST(Startup, VariableStoreHobs_AddedStateImportedAuthenticatedLayoutWins) {
  using platform::PreMemoryVariable;
  const PreMemoryVariable added{kVendor, u"Added", 0x07, {1}};
  // State 0x3E is 0x3F with the lowest bit cleared, which marks a variable on its way to deletion;
  // only 0x3F counts as added.
  const PreMemoryVariable retired{kVendor, u"Retired", 0x07, {2}, 0x3E};
  const PreMemoryVariable plainOnly{kVendor, u"PlainOnly", 0x07, {3}};
  // Holds one data byte but claims 0x100000, so the walk cannot find where the next variable
  // starts and must stop there.
  const PreMemoryVariable overlong{kVendor, u"Overlong", 0x07, {4}, 0x3F, 0x55AA, std::nullopt, 0x100000};
  // A declared name size of 4 bytes covers just "Un", with no zero character after it.
  const PreMemoryVariable unterminated{kVendor, u"Unterminated", 0x07, {5}, 0x3F, 0x55AA, 4};
  const PreMemoryVariable afterThem{kOther, u"After", 0x07, {6}};
  struct Case {
    const char* what;
    std::optional<std::vector<PreMemoryVariable>> auth, plain;
    std::vector<std::u16string> present, absent;
  } cases[] = {
      {"plain: 0x3F imported, 0x3E not", std::nullopt, std::vector{added, retired}, {u"Added"}, {u"Retired"}},
      {"authenticated layout wins over plain", std::vector{added}, std::vector{plainOnly}, {u"Added"}, {u"PlainOnly"}},
      {"a variable larger than the store ends the walk", std::nullopt, std::vector{added, overlong, afterThem},
       {u"Added"}, {u"Overlong", u"After"}},
      {"a name without its terminator is not imported", std::vector{unterminated, afterThem}, std::nullopt, {},
       {u"Unterminated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Description d;
    d.hobs.authenticated_store = c.auth;
    d.hobs.plain_store = c.plain;
    Board board(d);
    // Malformed store HOBs cost their variables, not the start.
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    for (const std::u16string& name : c.present) {
      // "After" is the one variable stored under kOther.
      EXPECT_TRUE(board.Get(name, name == u"After" ? kOther : kVendor).has_value());
    }
    for (const std::u16string& name : c.absent) {
      EXPECT_FALSE(board.Get(name, name == u"After" ? kOther : kVendor).has_value());
    }
  }
  {
    SCOPED_TRACE("store size far beyond the HOB: read only inside it");
    Description d;
    Board board(d);
    board.machine().hobs().Clear();
    // Clearing the list also removed the hand-over HOB. Without it the start would use a
    // memory-only store, and this case is about the flash one.
    platform::AddHandOverHob(board.machine().hobs(), *d.hobs.hand_over);
    // Its data would run past the HOB, which the store size does not stop.
    const PreMemoryVariable pastHob{kVendor, u"PastHob", 0x07, {7}, 0x3F, 0x55AA, std::nullopt, 0x200};
    // The store claims 0xFFFFFFF0 bytes, far more than the HOB holds, so the HOB's own end has to
    // limit the walk. "Added" fits and is imported; "PastHob" claims 0x200 data bytes but brings
    // one, and is refused.
    platform::AddVariableStoreHob(board.machine().hobs(), platform::VariableStoreLayout::kPlain, {added, pastHob},
                                  0xFFFFFFF0u);
    board.machine().PublishHobList();
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_TRUE(board.Get(u"Added", kVendor).has_value());
    EXPECT_FALSE(board.Get(u"PastHob", kVendor).has_value());
  }
}

// A store without "StdDefaults" is rebuilt from the built-in defaults before
// it is registered; one that has them is not rebuilt again.
TEST(Startup, Defaults_MissingStdDefaultsRebuiltFromTheBuiltinOnesOnce) {
  // Defaults are a store within a store: "StdDefaults" is a variable of the outer image, and its
  // value is this whole inner store with "Lang" in it.
  store_builder::StoreImage nested(0x400);
  nested.AddVariable(u"Lang", kVendor, B("builtin"), {.attributes = 0x07});
  store_builder::StoreImage builtin(0x1000);
  builtin.AddDefaults(u"StdDefaults", nested);
  platform::FirmwareVolume fv;
  fv.SetRawSection(platform::kBuiltinDefaultsFileGuid, builtin.bytes());

  Board board;
  // Installed before the boot, because the driver reads the section during its start.
  ASSERT_EQ(fv.Install(board.machine()), EFI_SUCCESS);
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  auto rebuilds = [&] {
    size_t n = 0;
    // The comparison adds 1 for each matching status code, so the result is the number of rebuilds
    // reported.
    for (const platform::StatusCodeRecord& r : board.machine().status_codes()) n += r.value == 0x03108002;
    return n;
  };
  EXPECT_EQ(rebuilds(), 1u);
  EXPECT_EQ(fv.read_section_calls(), 1u);
  EXPECT_TRUE(board.Get(u"StdDefaults", nvram::kDefaultsGuid).has_value());
  // The test never writes "Lang"; its value can only come from the built-in defaults.
  EXPECT_EQ(board.Get(u"Lang", kVendor), B("builtin"));
  EXPECT_EQ(board.driver().store->Table.StoreTableFlags & nvram::STORE_TABLE_REBUILD_DEFAULTS, 0u);

  board.Reboot();
  // The volume is offered again, so a second rebuild would be possible and its absence means
  // something.
  ASSERT_EQ(fv.Install(board.machine()), EFI_SUCCESS);
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rebuilds(), 0u);
  // The counter belongs to the volume object, which outlives the reboot. Still 1 means the second
  // start did not read the section at all.
  EXPECT_EQ(fv.read_section_calls(), 1u);
  EXPECT_EQ(board.Get(u"Lang", kVendor), B("builtin"));
}

// A memory-only store takes the boot-time image whole, and the defaults
// view the start opened on the built-in ones follows it to the container
// that image holds.
TEST(Startup, MemoryOnlyStore_TakesTheBootTimeImageAndItsDefaults) {
  // Makes two containers alike except for the value of "Lang", which then tells where a default
  // was read from.
  auto defaults = [](const char* lang) {
    store_builder::StoreImage nested(0x400);
    nested.AddVariable(u"Lang", kVendor, B(lang), {.attributes = 0x07});
    return nested;
  };
  store_builder::StoreImage builtin(0x1000);
  builtin.AddDefaults(u"StdDefaults", defaults("builtin"));
  platform::FirmwareVolume fv;
  fv.SetRawSection(platform::kBuiltinDefaultsFileGuid, builtin.bytes());
  store_builder::StoreImage image(0x30000);
  image.AddVariable(u"Own", kVendor, B("o"), {.attributes = 0x07});
  // Together with "Own" this puts "StdDefaults" more than 0x800 bytes further in than in the
  // built-in image, so a view that kept its old position would not find the container.
  image.AddVariable(u"Filler", kVendor, Bytes(0x800, 1), {.attributes = 0x07});
  image.AddDefaults(u"StdDefaults", defaults("boot"));
  Description d;
  d.hobs.hand_over.reset();
  d.boot.nv_size = 0x30000;
  d.boot.nv_header_length = 0;
  Board board(d);
  ASSERT_EQ(fv.Install(board.machine()), EFI_SUCCESS);
  // Guards the copy below, which would otherwise run past the boot-time image.
  ASSERT_EQ(image.bytes().size(), board.boot().nv_size());
  std::memcpy(board.boot().nv_image(), image.bytes().data(), image.bytes().size());
  nvram::LoadStore(&board.boot().nv_store());
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(board.Get(u"Own", kVendor), B("o"));
  // "builtin" here would mean that the defaults view still pointed at the container opened earlier
  // in the start.
  EXPECT_EQ(board.Get(u"Lang", kVendor), B("boot"));
}

// ---------------------------------------------------------------------------
// Allocation-failure sweep: the n-th SMRAM allocation of a start fails, for
// every n a clean start reaches. Each start succeeds or fails with
// EFI_OUT_OF_RESOURCES, and when it succeeds the driver serves.

size_t CountingBoot(Board& board, size_t failAt, Status* status) {
  size_t n = 0;
  // The count goes up before the comparison, so allocations are numbered from 1 and a failAt of 0
  // only counts.
  board.machine().SetSmmAllocationFailure([&n, failAt](uint64_t) { return ++n == failAt; });
  *status = board.Boot();
  // The hook refers to the local count, so it has to be removed before this function returns; a
  // later allocation would otherwise write to a variable that is gone.
  board.machine().SetSmmAllocationFailure({});
  return n;
}

TEST(Startup, AllocationSweep_EveryFailureGivesOutOfResourcesOrAWorkingDriver) {
  Board board;
  Status status;
  // This first run sets the sweep's upper bound. The later starts run over flash that is already
  // formatted.
  const size_t clean = CountingBoot(board, 0, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  // A very small count would suggest that the hook is not being reached, and the sweep would prove
  // little.
  ASSERT_GT(clean, 5u);
  RecordProperty("clean_start_smram_allocations", static_cast<int>(clean));
  std::printf("a clean start makes %zu SMRAM allocations\n", clean);

  size_t succeeded = 0;
  for (size_t n = 1; n <= clean; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // Power-cycles first, so each start begins with fresh SMRAM and one failing allocation.
    board.Reboot();
    CountingBoot(board, n, &status);
    if (status == EFI_SUCCESS) {
      // What a start may do without: the block pool, the index pool, the
      // locks' entries. Never the policy engine or the exit-boot-services
      // rule.
      ++succeeded;
      EXPECT_EQ(board.Set(u"After", kVendor, 0x07, B("x")), EFI_SUCCESS);
      EXPECT_EQ(board.Get(u"After", kVendor), B("x"));
      auto* policies =
          static_cast<nvram::PolicyServices*>(board.machine().FindSmmProtocol(nvram::kPolicyServicesGuid));
      uefi::Boolean enabled = uefi::kFalse;
      ASSERT_NE(policies, nullptr);
      EXPECT_EQ(policies->PoliciesEnabled(&enabled), EFI_SUCCESS);
      EXPECT_EQ(enabled, uefi::kTrue);
      // The setup variable is closed to writes only from this phase on. The write below therefore
      // fails only if the notification was registered despite the failed allocation.
      board.machine().AdvanceTo(Machine::Phase::kExitBootServices);
      EXPECT_EQ(board.Set(u"InitSetupVariable", nvram::kSetupVariableGuid, 0x07, B("s")), EFI_WRITE_PROTECTED);
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      ExpectNothingInstalled(board);
    }
    EXPECT_EQ(board.machine().AllocatorFaults(), 0u);
  }
  std::printf("%zu of them may fail without stopping the start\n", succeeded);
  // The block pool, the index pool and the locks are not needed to serve.
  EXPECT_GT(succeeded, 0u);
  // At least one allocation has to be fatal. If every failure were survivable, the
  // EFI_OUT_OF_RESOURCES branch would never have been checked.
  EXPECT_LT(succeeded, clean);
}

// ---------------------------------------------------------------------------
// Reboot loop: boot, random writes through the SMM runtime-services table,
// reboot; 1,000 cycles over one flash, every variable as the model says.
// NVRAM_STARTUP_SEED and NVRAM_STARTUP_CYCLES change the run for long ones.

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset. Base 0 accepts hexadecimal, so "0x10" is 16; text that is not
  // a number gives 0, which for the cycle count means no cycles.
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(Startup, RebootLoop_ThousandCyclesEveryVariableAsTheModelSays) {
  Board board;
  const uint64_t seed = EnvOr("NVRAM_STARTUP_SEED", 20261225);
  const uint64_t cycles = EnvOr("NVRAM_STARTUP_CYCLES", 1000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The generator takes 32 bits, so seeds that differ only above them give the same run. The seed
  // is in the trace so that a failing run can be repeated.
  std::mt19937 rng(static_cast<uint32_t>(seed));
  // Holds what the flash should contain. It lives outside the board and is not cleared by a
  // reboot.
  std::map<std::u16string, Bytes> model;
  const std::u16string names[] = {u"Boot0000", u"Lang", u"Timeout", u"A", u"B", u"Config", u"Long", u"Z"};
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_EQ(board.Boot(), EFI_SUCCESS) << "cycle " << cycle;
    for (const std::u16string& name : names) {
      auto it = model.find(name);
      std::optional<Bytes> got = board.Get(name, kVendor);
      // Every name is checked, also the absent ones, so a deleted variable that comes back after a
      // reboot is caught.
      ASSERT_EQ(got.has_value(), it != model.end()) << "cycle " << cycle;
      if (got) {
        ASSERT_EQ(*got, it->second) << "cycle " << cycle;
      }
    }
    // Counts down to zero inclusive, so a cycle makes one to four writes.
    for (int w = rng() % 4; w >= 0; --w) {
      const std::u16string& name = names[rng() % std::size(names)];
      if (rng() % 5 == 0) {
        // Setting an empty value deletes the variable; about one write in five does this.
        Status s = board.Set(name, kVendor, 0x07, {});
        ASSERT_EQ(s, model.count(name) ? EFI_SUCCESS : EFI_NOT_FOUND);
        model.erase(name);
      } else {
        // At least one byte, since an empty value would delete: 1 to 40 bytes, or 1 to 3000 for
        // "Long". Over 1,000 cycles "Long" is written about 250 times at some 1,500 bytes each,
        // roughly 375,000 bytes in a 64 KB area, so the store has to reclaim space many times.
        Bytes value(1 + rng() % (name == u"Long" ? 3000 : 40));
        for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
        ASSERT_EQ(board.Set(name, kVendor, 0x07, value), EFI_SUCCESS);
        // Recorded only after the write succeeded; the asserts end the test at the first mismatch,
        // before the model and the store can drift further apart.
        model[name] = value;
      }
    }
    // The writes of this cycle are checked after the next boot, when only the flash can still
    // supply them.
    board.Reboot();
  }
}

}  // namespace
