// The Memory Overwrite Request lock through the public SetVariable: the
// ready-to-lock handler, then every lock state against every kind of
// request, with the stored lock value and the flash checked after each.
#include <functional>

#include "tests/support/booted_stores.h"

namespace {

using booted::Bytes;
using nvram::gMorLock;
using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_SUCCESS;
using uefi::EFI_WRITE_PROTECTED;
using uefi::Guid;
using uefi::Status;

const std::u16string kLock = nvram::kMorLockName;
const std::u16string kControl = nvram::kMorControlName;
constexpr Guid kLockGuid = nvram::kMorLockGuid;
constexpr Guid kControlGuid = nvram::kMorControlGuid;
constexpr Guid kOther = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};

const Bytes kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kWrongKey = {1, 2, 3, 4, 5, 6, 7, 9};
const Bytes kZeroKey(8, 0);

class MorLockTest : public booted::BootedStoresTest {
 protected:
  Status Lock(const Bytes& value, uint32_t attributes = 0x07) { return Set(kLock, kLockGuid, attributes, value); }
  Status Control(const Bytes& value, uint32_t attributes = 0x07) {
    return Set(kControl, kControlGuid, attributes, value);
  }
  std::optional<Bytes> LockValue() { return Get(kLock, kLockGuid); }
};

TEST_F(MorLockTest, ReadyToLockResetsTheLockCreatesTheControlAndLocksTheTables) {
  // A lock value left from an earlier boot; no control variable yet.
  ASSERT_EQ(Lock({1}), EFI_SUCCESS);
  EXPECT_EQ(gMorLock.MorLockState, 0);  // before ready-to-lock both are ordinary variables
  ASSERT_EQ(Get(kControl, kControlGuid), std::nullopt);

  EXPECT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{0});
  uint32_t attributes = 0;
  EXPECT_EQ(Get(kControl, kControlGuid, &attributes), Bytes{0});
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(nvram::gDriverFlags.ReadyToLockReached, 1);
  EXPECT_EQ(nvram::gDriverFlags.PoliciesLocked, 1);
  EXPECT_EQ(nvram::gDriverFlags.CheckListLocked, 1);
  EXPECT_EQ(gMorLock.MorLockActive, 1);
  EXPECT_EQ(nvram::AddSetVariableCheck(nvram::ExitBootServicesReadOnlyCheck), EFI_ACCESS_DENIED);

  // An existing control value is kept, across a reboot too.
  ASSERT_EQ(Control({1}), EFI_SUCCESS);
  Boot();
  EXPECT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(Get(kControl, kControlGuid), Bytes{1});
}

// The start-up registers the handler as an SMM protocol notification.
TEST_F(MorLockTest, NotificationRunsTheHandlerAndASecondOneKeepsTheLock) {
  void* registration = nullptr;
  ASSERT_EQ(machine_->smst()->SmmRegisterProtocolNotify(&nvram::kSmmReadyToLockProtocolGuid,
                                                        nvram::SmmReadyToLockNotify, &registration),
            EFI_SUCCESS);
  static int marker = 0;
  ASSERT_EQ(machine_->InstallSmmProtocol(nvram::kSmmReadyToLockProtocolGuid, &marker), EFI_SUCCESS);
  ASSERT_EQ(gMorLock.MorLockActive, 1);
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  ASSERT_EQ(LockValue(), Bytes{2});
  // Installed again: the stored lock must not fall back to 0 under a lock
  // that is set.
  ASSERT_EQ(machine_->InstallSmmProtocol(nvram::kSmmReadyToLockProtocolGuid, &marker), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{2});
  EXPECT_EQ(gMorLock.MorLockState, 1);
  EXPECT_EQ(Lock(kKey), EFI_SUCCESS);  // and the key still opens it
  EXPECT_EQ(LockValue(), Bytes{0});
}

enum class State { kInactive, kUnlocked, kLockedNoKey, kLockedKey, kKeyDiscarded };

const char* Name(State s) {
  switch (s) {
    case State::kInactive: return "inactive";
    case State::kUnlocked: return "unlocked";
    case State::kLockedNoKey: return "locked without key";
    case State::kLockedKey: return "locked with key";
    case State::kKeyDiscarded: return "locked, key discarded";
  }
  return "?";
}

// Every lock state against every request. Expected: the SetVariable status,
// the stored lock value after (nullopt: the flash is byte-identical), and
// whether the lock is set after.
TEST_F(MorLockTest, EveryRequestInEveryLockState_GivesItsStatusAndLockValue) {
  struct Request {
    const char* what;
    std::function<Status()> call;
  };
  const Request requests[] = {
      {"lock delete", [this] { return Lock({}, 0); }},
      {"lock delete with attributes", [this] { return Lock({}, 0x07); }},
      {"lock size 1 no data",
       [] { return nvram::SetVariable(kLock.c_str(), &kLockGuid, 0x07, 1, nullptr); }},
      {"lock attributes 0x03", [this] { return Lock({1}, 0x03); }},
      {"lock attributes 0x47", [this] { return Lock({1}, 0x47); }},
      {"lock size 2", [this] { return Lock({1, 0}); }},
      {"lock short key", [this] { return Lock({1, 2, 3, 4}); }},
      {"lock value 0", [this] { return Lock({0}); }},
      {"lock value 1", [this] { return Lock({1}); }},
      {"lock value 2", [this] { return Lock({2}); }},
      {"right key", [this] { return Lock(kKey); }},
      {"wrong key", [this] { return Lock(kWrongKey); }},
      {"control 1", [this] { return Control({1}); }},
      {"control 0x11", [this] { return Control({0x11}); }},
      {"control 0x10", [this] { return Control({0x10}); }},
      {"control 0x02", [this] { return Control({0x02}); }},
      {"control attributes 0x03", [this] { return Control({1}, 0x03); }},
      {"control size 2", [this] { return Control({1, 0}); }},
      {"control size 1 no data",
       [] { return nvram::SetVariable(kControl.c_str(), &kControlGuid, 0x07, 1, nullptr); }},
      {"control delete", [this] { return Control({}, 0); }},
      {"other variable", [] { return Set(u"Other", kOther, 0x07, {1}); }},
      {"lock name under another GUID", [] { return Set(kLock, kOther, 0x07, {9}); }},
  };
  // Lock state codes: 0 unlocked, 1 locked and kKey opens it, 2 locked for
  // good (no key, or a key other than kKey).
  struct Outcome {
    Status status;
    int stored = -1;  // lock value after; -1: not checked (a refusal: flash unchanged)
    int after = -1;   // lock state after; -1: as before
  };
  const Outcome S = {EFI_SUCCESS}, D = {EFI_ACCESS_DENIED}, I = {EFI_INVALID_PARAMETER},
                W = {EFI_WRITE_PROTECTED};
  // Columns: unlocked, locked without key, locked with kKey, key discarded.
  const std::vector<std::vector<Outcome>> table = {
      /* lock delete          */ {W, W, W, W},
      /* delete with attrs    */ {W, W, W, W},
      /* size 1 no data       */ {I, I, I, I},
      /* attributes 0x03      */ {I, I, I, I},
      /* attributes 0x47      */ {I, I, I, I},
      /* size 2               */ {I, I, I, I},
      /* short key            */ {I, I, I, I},
      /* value 0              */ {{EFI_SUCCESS, 0, 0}, D, D, D},
      /* value 1              */ {{EFI_SUCCESS, 1, 2}, D, D, D},
      /* value 2              */ {I, D, D, D},
      /* right key            */ {{EFI_SUCCESS, 2, 1}, D, {EFI_SUCCESS, 0, 0}, D},
      /* wrong key            */ {{EFI_SUCCESS, 2, 2}, D, {EFI_ACCESS_DENIED, -1, 2}, D},
      /* control 1            */ {S, D, D, D},
      /* control 0x11         */ {S, D, D, D},
      /* control 0x10         */ {I, I, I, I},
      /* control 0x02         */ {I, I, I, I},
      /* control attrs 0x03   */ {I, I, I, I},
      /* control size 2       */ {I, I, I, I},
      /* control no data      */ {I, I, I, I},
      /* control delete       */ {I, I, I, I},
      /* other variable       */ {S, S, S, S},
      /* lock name, other GUID*/ {S, S, S, S},
  };
  ASSERT_EQ(table.size(), std::size(requests));
  const State states[] = {State::kUnlocked, State::kLockedNoKey, State::kLockedKey, State::kKeyDiscarded};
  const int stateBefore[] = {0, 2, 1, 2};
  for (size_t r = 0; r < std::size(requests); ++r) {
    for (size_t c = 0; c < std::size(states); ++c) {
      State state = states[c];
      SCOPED_TRACE(testing::Message() << requests[r].what << " / " << Name(state));
      EraseFlash();
      Boot();
      ASSERT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
      if (state == State::kLockedNoKey) {
        ASSERT_EQ(Lock({1}), EFI_SUCCESS);
      }
      if (state == State::kLockedKey || state == State::kKeyDiscarded) {
        ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
      }
      if (state == State::kKeyDiscarded) {
        ASSERT_EQ(Lock(kWrongKey), EFI_ACCESS_DENIED);
      }
      const Bytes before = Flash();

      const Outcome& expected = table[r][c];
      EXPECT_EQ(requests[r].call(), expected.status);
      if (expected.stored >= 0) {
        EXPECT_EQ(LockValue(), Bytes{static_cast<uint8_t>(expected.stored)});
      } else if (expected.status != EFI_SUCCESS) {
        EXPECT_EQ(Flash(), before);  // a refusal programs nothing
      }
      const int after = expected.after >= 0 ? expected.after : stateBefore[c];
      EXPECT_EQ(gMorLock.MorLockState, after == 0 ? 0 : 1);
      // The probe: kKey opens the lock exactly when the state says so.
      if (after != 0) {
        EXPECT_EQ(Lock(kKey), after == 1 ? EFI_SUCCESS : EFI_ACCESS_DENIED);
        if (after == 1) {
          EXPECT_EQ(LockValue(), Bytes{0});
        }
        EXPECT_EQ(Lock(kKey), after == 1 ? EFI_SUCCESS : EFI_ACCESS_DENIED);  // unlocked: locks again
      }
    }
  }
}

// Before ready-to-lock the filter stays out of the way: the lock variable
// takes any value the ordinary write rules allow, and nothing is locked.
TEST_F(MorLockTest, InactiveBeforeReadyToLock) {
  EXPECT_EQ(Lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), kKey);
  EXPECT_EQ(Lock({7}), EFI_SUCCESS);
  EXPECT_EQ(Control({0x02}), EFI_SUCCESS);
  EXPECT_EQ(Lock({}, 0), EFI_SUCCESS);  // deleted
  EXPECT_EQ(gMorLock.MorLockState, 0);
  EXPECT_EQ(gMorLock.MorLockKey, 0u);
  EXPECT_EQ(nvram::MorLockFilter(kLock.c_str(), &kLockGuid, 0x07, 8, kKey.data()), uefi::EFI_UNSUPPORTED);
}

TEST_F(MorLockTest, AllZeroKeyLocksForGood) {
  ASSERT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(Lock(kZeroKey), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{2});
  EXPECT_EQ(Lock(kZeroKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Control({1}), EFI_ACCESS_DENIED);
}

// The filter answers for its two variables without reading a null name or
// GUID, and start-up's key clearing leaves the lock state alone.
TEST_F(MorLockTest, Filter_NullOrPrefixNamesAreNotItsOwn_KeyClearingKeepsTheLock) {
  ASSERT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(nvram::MorLockFilter(nullptr, &kLockGuid, 0x07, 1, "\1"), uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(nvram::MorLockFilter(kLock.c_str(), nullptr, 0x07, 1, "\1"), uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(nvram::SetVariable(nullptr, &kLockGuid, 0x07, 1, "\1"), EFI_INVALID_PARAMETER);
  // Names that share a prefix with the two are not theirs.
  EXPECT_EQ(nvram::MorLockFilter(u"MemoryOverwriteRequestControlLockX", &kLockGuid, 0x07, 2, "ab"),
            uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(nvram::MorLockFilter(u"MemoryOverwriteRequestContro", &kControlGuid, 0x07, 2, "ab"),
            uefi::EFI_UNSUPPORTED);
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  nvram::ClearMorLockKey();
  EXPECT_EQ(gMorLock.MorLockState, 1);
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED);
}

}  // namespace
