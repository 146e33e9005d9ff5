// The communication-buffer cases of comm_cases.h against the driver started
// through its entry point: ordinary paths through the phases, every size
// boundary of every command, buffers around SMRAM, the write filter and the
// pool copies.
#include "tests/interfaces/booted_comm_world.h"
#include "tests/interfaces/comm_cases.h"

namespace comm_test {
namespace {

// A world booted for one case; off: no SMRAM poisoning (compared whole).
class BootedCommTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.Boot()); }
  BootedCommWorld world_{false};
};

TEST_F(BootedCommTest, BufferFourBytesPastAlignment_CommandTakenFromAlignedStart) {
  BufferFourBytesPastAlignmentCommandTakenFromAlignedStart(world_);
}

TEST_F(BootedCommTest, Phases_RuntimeDropsIndexAndFilterRepeatsRefused) {
  PhasesRuntimeDropsIndexAndFilterRepeatsRefused(world_);
}

TEST_F(BootedCommTest, LockAndProperties_BeforeAndAfterReadyToLock) {
  LockAndPropertiesBeforeAndAfterReadyToLock(world_);
}

TEST(BootedComm, EveryCommand_EveryBoundary) { EveryCommandEveryBoundary<BootedCommWorld>(); }

TEST(BootedComm, BuffersTouchingSmram_RefusedWithNothingWritten) {
  BuffersTouchingSmramRefusedWithNothingWritten<BootedCommWorld>();
}

TEST(BootedComm, WriteFilter_OnlyCounterSuccessorsAndUnprotectedNamesPassWhileOn) {
  OnlyCounterSuccessorsAndUnprotectedNamesPassWhileOn<BootedCommWorld>();
}

TEST(BootedComm, EveryCommand_ReleasesItsPoolCopies) { EveryCommandReleasesItsPoolCopies<BootedCommWorld>(); }

}  // namespace
}  // namespace comm_test
