// The communication-buffer cases of comm_cases.h against the driver started
// through its entry point: every size boundary of every command, buffers
// around SMRAM, the write filter and the pool copies.
#include "tests/interfaces/booted_comm_world.h"
#include "tests/interfaces/comm_cases.h"

namespace comm_test {
namespace {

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
