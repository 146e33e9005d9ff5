// The PE32+ loader: a well-formed image is mapped with each section's
// protection, relocated and started; a table of broken images, each one
// field away from the good one, is refused with the reason.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/pe/pe_loader.h"
#include "tests/pe/pe_builder.h"

namespace pe_test {
namespace {

using platform::pe::LoadedImage;

TEST(PeLoaderTest, GoodImage_MappedProtectedRelocatedAndStarted) {
  std::string error;
  auto image = LoadedImage::Load(BuildImage(), &error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_EQ(image->sections().size(), 3u);
  EXPECT_EQ(image->sections()[0].name, ".text");
  EXPECT_EQ(image->sections()[0].protection, PROT_READ | PROT_EXEC);
  EXPECT_EQ(image->sections()[1].protection, PROT_READ | PROT_WRITE);
  EXPECT_EQ(image->sections()[2].protection, PROT_READ);
  // The .reloc block has two entries, the DIR64 and a padding entry of type 0, and only the first
  // may be counted.
  EXPECT_EQ(image->relocations_applied(), 1u);
  uint64_t slot;
  std::memcpy(&slot, image->At(kDataRva), 8);
  // The file is linked at image base 0 and its slot holds 0x2008, so the relocation delta is the
  // load address itself: a load at 0x7F0000000000 leaves 0x7F0000002008 in the slot.
  const uint64_t expected = reinterpret_cast<uint64_t>(image->base()) + kEntryResultRva;
  EXPECT_EQ(slot, expected) << "the DIR64 slot holds the address at the load base";
  platform::Machine machine;
  EXPECT_EQ(image->Start(machine), expected) << "the entry ran from the mapped .text";
  // The size is the first offset past the image, so this pins the upper bound of At as exclusive.
  EXPECT_EQ(image->At(image->size()), nullptr);
}

// Writes into the data section are undone, the relocated slot included,
// and the mapping stays where it was.
TEST(PeLoaderTest, RestoreWritableSections_BackToTheBytesAfterTheLoad) {
  std::string error;
  auto image = LoadedImage::Load(BuildImage(), &error);
  ASSERT_NE(image, nullptr) << error;
  auto* data = static_cast<uint8_t*>(image->At(kDataRva));
  // The copy is taken after the load, so it holds the relocated slot and not the 0x2008 of the
  // file. It covers the whole page although .data is only 16 bytes long, so the zeros behind the
  // data must come back too.
  const std::vector<uint8_t> loaded(data, data + 0x1000);
  std::memset(data, 0xA5, 0x1000);
  uint8_t* base = image->base();
  image->RestoreWritableSections();
  EXPECT_EQ(image->base(), base);
  // This reads through the pointer taken before the restore, which works only while the mapping
  // keeps its address.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 0x1000), loaded);
  platform::Machine machine;
  // If the slot had kept the fill, the entry would return 0xA5A5A5A5A5A5A5A5. A slot restored from
  // the file without relocating it would give 0x2008.
  EXPECT_EQ(image->Start(machine), reinterpret_cast<uint64_t>(base) + kEntryResultRva);
}

// A data symbol's RVA and size come from the input section that holds it;
// a name that is absent, at two addresses, or behind no sized section is
// refused.
TEST(PeLoaderTest, FindLldmapDataSymbol_SizeFromItsSection) {
  const std::string path = ::testing::TempDir() + "pe_loader_test.lldmap";
  // Each call truncates the same file, so a case sees only its own map. A failed ASSERT_NE returns
  // from the lambda alone and not from the test; the loop would still go on to the lookup.
  auto write = [&](const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const std::string header = "Address  Size     Align Out     In      Symbol\n"
                             "0001c000 00000b00  4096 .data\n";
  // The symbol rows carry size 0, so the size has to come from a section row at the same address.
  // The first such row is empty too; the second gives 0x3e8, which is the size the found case
  // expects.
  const std::string store = "0001c188 00000000     4         /x/var_store.obj:(.bss)\n"
                            "0001c188 000003e8     8         /x/var_store.obj:(.bss)\n"
                            "0001c188 00000000     0                 struct ns::State ns::gStore\n"
                            "0001c188 00000000     0                 struct ns::State ns::gStore\n";
  struct Case {
    const char* what;
    std::string text;
    const char* name;
    bool found;
  } cases[] = {
      {"listed twice at one address", header + store, "ns::gStore", true},
      {"absent", header + store, "ns::gFlash", false},
      {"a longer name ending the same is another symbol", header + store, "gStore", false},
      {"at two addresses", header + store + "0001c900 00000010     8         /x/b.obj:(.bss)\n"
                                            "0001c900 00000000     0                 int ns::gStore\n",
       "ns::gStore", false},
      {"behind no sized section", header + "0001c188 00000000     0                 int ns::gStore\n", "ns::gStore",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    uint64_t rva = 0, size = 0;
    EXPECT_EQ(platform::pe::FindLldmapDataSymbol(path, c.name, &rva, &size), c.found);
    // The outputs are checked only for a symbol that is found; a refused lookup is judged by its
    // return value alone.
    if (c.found) {
      EXPECT_EQ(rva, 0x1c188u);
      EXPECT_EQ(size, 0x3e8u);
    }
  }
  std::remove(path.c_str());
}

TEST(PeLoaderTest, MissingFile_IsAnErrorNotACrash) {
  std::string error;
  EXPECT_EQ(LoadedImage::LoadFile("/nonexistent/image.efi", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// One refusal case. The text in `what` also becomes the gtest case name, so it must be unique and
// made of letters and digits only. `reason` is a part of the expected error, not the whole
// message.
struct Broken {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> edit;
  const char* reason;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Broken. Without it a failure would print the raw bytes of the struct.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.what; }

// File offset of a field in the header of section i. Section(1, kRva) is 0x148 + 40 + 12 = 0x17C,
// the RVA of .data.
uint32_t Section(int i, uint32_t field) { return kSections + kSectionHeader * i + field; }
constexpr uint32_t kVirtualSize = 8, kRva = 12, kRawSize = 16, kRawOffset = 20, kFlags = 36;
// Start of the data directories. Entry i lies at kDir + 8 * i, a 4-byte RVA followed by a 4-byte
// size; base relocations are entry 5, at 0xC8 + 40 = 0xF0.
constexpr uint32_t kDir = kOptional + 112;

class PeLoaderRefusalTest : public ::testing::TestWithParam<Broken> {};

// Each case edits its own fresh image, so no defect carries over to the next. Matching the reason
// matters as much as the null result: an edit that trips a different check would otherwise pass
// without testing the one it names.
TEST_P(PeLoaderRefusalTest, RefusedWithItsReason) {
  std::vector<uint8_t> bytes = BuildImage();
  GetParam().edit(bytes);
  std::string error;
  EXPECT_EQ(LoadedImage::Load(bytes, &error), nullptr);
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << "refused for: " << error;
}

// The values sit just past a limit of the good image. The section table ends at 0x148 + 3 * 40 =
// 0x1C0, so a file cut at 0x170 loses part of it. A DIR64 at 0x200C needs bytes up to 0x2014, but
// .data ends at 0x2010. A block size of 6 is less than the 8-byte block header. Some defects take
// two edits: EmptySection clears both sizes, because either one alone would leave the section with
// some extent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeLoaderRefusalTest,
    ::testing::Values(
        // Truncated or foreign headers.
        Broken{"Empty", [](auto& b) { b.clear(); }, "no DOS header"},
        Broken{"TruncatedDosHeader", [](auto& b) { b.resize(0x30); }, "no DOS header"},
        Broken{"PeOffsetPastTheEnd", [](auto& b) { Put(b, 0x3C, 0xFFFFFFF0, 4); }, "no PE signature"},
        Broken{"TruncatedOptionalHeader", [](auto& b) { b.resize(0x100); }, "optional header truncated"},
        Broken{"TruncatedSectionTable", [](auto& b) { b.resize(0x170); }, "section table past the end"},
        Broken{"Machine386", [](auto& b) { Put(b, kCoff, 0x14C, 2); }, "not x86-64"},
        Broken{"Pe32Magic", [](auto& b) { Put(b, kOptional, 0x10B, 2); }, "not PE32+"},
        Broken{"NoSections", [](auto& b) { Put(b, kCoff + 2, 0, 2); }, "section count"},
        Broken{"TooManySections", [](auto& b) { Put(b, kCoff + 2, 0xFFFF, 2); }, "section count"},
        Broken{"OptionalHeaderShort", [](auto& b) { Put(b, kCoff + 16, 100, 2); }, "optional header truncated"},
        Broken{"SeventeenDirectories", [](auto& b) { Put(b, kOptional + 108, 17, 4); }, "data directories"},
        Broken{"HeaderSizePastTheFile", [](auto& b) { Put(b, kOptional + 60, 0x10000, 4); }, "header size"},
        Broken{"HeaderSizeShort", [](auto& b) { Put(b, kOptional + 60, 0x100, 4); }, "header size"},
        Broken{"NotAnExecutable", [](auto& b) { Put(b, kCoff + 18, 0x20, 2); }, "not an executable"},
        Broken{"Application", [](auto& b) { Put(b, kOptional + 68, 0xA, 2); }, "subsystem"},
        Broken{"SectionAlignmentBelowAPage", [](auto& b) { Put(b, kOptional + 32, 0x200, 4); }, "section alignment"},
        Broken{"FileAlignmentNotAPowerOfTwo", [](auto& b) { Put(b, kOptional + 36, 0x300, 4); }, "file alignment"},
        Broken{"ImageSizeZero", [](auto& b) { Put(b, kOptional + 56, 0, 4); }, "image size"},
        Broken{"ImageSizeUnaligned", [](auto& b) { Put(b, kOptional + 56, 0x4010, 4); }, "image size"},
        // Section sizes and places.
        Broken{"VirtualSizeOverflows", [](auto& b) { Put(b, Section(0, kVirtualSize), 0xFFFFFFFF, 4); }, "ends past the image"},
        Broken{"RawSizeOverflows", [](auto& b) { Put(b, Section(1, kRawSize), 0xFFFFFFFF, 4); }, "past the end of the file"},
        Broken{"RawOffsetNearTheTop", [](auto& b) { Put(b, Section(1, kRawOffset), 0xFFFFFF00, 4); }, "past the end of the file"},
        Broken{"SectionDataPastTheFile", [](auto& b) { b.resize(0x700); }, "past the end of the file"},
        Broken{"SectionsOverlap", [](auto& b) { Put(b, Section(1, kRva), 0x1000, 4); }, "overlaps"},
        Broken{"SectionOverHeaders", [](auto& b) { Put(b, Section(0, kRva), 0, 4); }, "overlaps"},
        Broken{"SectionUnaligned", [](auto& b) { Put(b, Section(1, kRva), 0x2100, 4); }, "not aligned"},
        Broken{"EmptySection", [](auto& b) { Put(b, Section(1, kVirtualSize), 0, 4); Put(b, Section(1, kRawSize), 0, 4); }, "empty"},
        Broken{"WritableCode", [](auto& b) { Put(b, Section(0, kFlags), 0xE0000020, 4); }, "writable and executable"},
        // Entry point.
        Broken{"EntryInData", [](auto& b) { Put(b, kOptional + 16, 0x2000, 4); }, "entry point outside executable code"},
        Broken{"EntryPastTheImage", [](auto& b) { Put(b, kOptional + 16, 0x9000, 4); }, "entry point outside executable code"},
        Broken{"EntryInTheGapAfterText", [](auto& b) { Put(b, kOptional + 16, 0x1800, 4); }, "entry point outside executable code"},
        Broken{"NoEntry", [](auto& b) { Put(b, kOptional + 16, 0, 4); }, "entry point outside executable code"},
        Broken{"EntryInExecutableDataNotCode", [](auto& b) { Put(b, Section(0, kFlags), 0x60000040, 4); }, "entry point outside executable code"},
        // Directories and relocations.
        Broken{"ImportTable", [](auto& b) { Put(b, kDir + 8, 0x2000, 4); Put(b, kDir + 12, 8, 4); }, "imports"},
        Broken{"TlsTable", [](auto& b) { Put(b, kDir + 8 * 9, 0x2000, 4); Put(b, kDir + 8 * 9 + 4, 8, 4); }, "thread storage"},
        Broken{"DirectoryPastTheImage", [](auto& b) { Put(b, kDir + 8 * 6, 0xFFFFFFF0, 4); Put(b, kDir + 8 * 6 + 4, 0x20, 4); }, "past the image"},
        Broken{"RelocTableInHeaders", [](auto& b) { Put(b, kDir + 8 * 5, 0x100, 4); }, "relocation table outside every section"},
        Broken{"RelocTablePastItsSection", [](auto& b) { Put(b, kDir + 8 * 5 + 4, 0x20, 4); }, "relocation table outside every section"},
        Broken{"RelocBlockTooLong", [](auto& b) { Put(b, kRelocRaw + 4, 0x10000, 4); }, "block size"},
        Broken{"RelocBlockTooShort", [](auto& b) { Put(b, kRelocRaw + 4, 6, 4); }, "block size"},
        Broken{"RelocPageOutsideTheImage", [](auto& b) { Put(b, kRelocRaw, 0x7FFFF000, 4); }, "relocation outside every section"},
        Broken{"RelocIntoTheHeaders", [](auto& b) { Put(b, kRelocRaw, 0, 4); }, "relocation outside every section"},
        Broken{"RelocCrossesTheSectionEnd", [](auto& b) { Put(b, kRelocRaw + 8, (10u << 12) | 0x00C, 2); }, "relocation outside every section"},
        Broken{"RelocHighLow", [](auto& b) { Put(b, kRelocRaw + 8, (3u << 12), 2); }, "not DIR64"},
        Broken{"RelocsStripped", [](auto& b) { Put(b, kDir + 8 * 5 + 4, 0, 4); Put(b, kCoff + 18, 0x23, 2); }, "relocations were stripped"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace pe_test
