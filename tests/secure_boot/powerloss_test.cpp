// Power loss across a PK enrollment: every flash operation of the write cut
// in turn, with each way a program or an erase can be left. After the
// reboot the platform is in setup mode without a PK or in user mode with
// the new one, never in between.
#include "tests/secure_boot/modes_table.h"
#include "tests/secure_boot/secure_boot_board.h"

namespace sb_test {
namespace {

TEST(SecureBootPowerLoss, PkEnrollmentCutAtEveryFlashOperation) {
  const std::pair<platform::TornProgram, platform::TornErase> modes[] = {
      {platform::TornProgram::kNone, platform::TornErase::kUntouched},
      {platform::TornProgram::kHalf, platform::TornErase::kPrefixErased},
      {platform::TornProgram::kAllButOne, platform::TornErase::kRandomBytes},
      {platform::TornProgram::kRandomBits, platform::TornErase::kPrefixErased},
  };
  // The flash after the factory boot, and the enrollment's operations.
  Bytes start;
  uint64_t k = 0;
  {
    SecureBootBoard reference;
    reference.Factory();
    start = reference.flash().Snapshot();
    const uint64_t before = reference.flash().mutations();
    ASSERT_EQ(reference.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_SUCCESS);
    k = reference.flash().mutations() - before;
  }
  ASSERT_GT(k, 1u);

  int setup = 0, user = 0;
  for (const auto& [program, erase] : modes) {
    for (uint64_t n = 1; n <= k; ++n) {
      SCOPED_TRACE(::testing::Message() << "cut at " << n << " of " << k << ", program mode "
                                        << platform::TornProgramName(program) << ", erase mode "
                                        << platform::TornEraseName(erase));
      SecureBootBoard b;
      b.flash().Restore(start);
      b.Reboot();
      ASSERT_EQ(ReadModes(), (Modes{1, 0, 0, 0, 1, 1, -1, 0, 1}));
      b.flash().CutPowerAt(n, program, erase, n);
      (void)b.SetAuth(u"PK", kGlobal, "PK_create.auth");
      ASSERT_TRUE(b.flash().last_cut().happened);
      b.Reboot();
      const Modes m = ReadModes();
      if (m.Pk == 1) {
        EXPECT_EQ(m, (Modes{0, 1, 0, 0, 1, 0, -1, 1, 0}));
        EXPECT_EQ(b.Get(u"PK", kGlobal), vectors::ReadAuth("PK_create.auth").payload);
        ++user;
      } else {
        EXPECT_EQ(m, (Modes{1, 0, 0, 0, 1, 1, -1, 0, 1}));
        ++setup;
      }
      // Either way the platform goes on: the enrollment can be made now.
      if (m.Pk == 0) {
        EXPECT_EQ(b.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_SUCCESS);
      }
    }
  }
  // Both outcomes occur: some cuts lose the PK, some keep it.
  EXPECT_GT(setup, 0);
  EXPECT_GT(user, 0);
}

}  // namespace
}  // namespace sb_test
