// A 200 MiB workdir goes through the real `nimbrel run` to the local control
// plane and arrives whole: the emulator's scratch copy, where the job ran,
// matches the workdir file for file (content, modes, links, empty entries).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One slice is 1 MiB, the unit for both writers below and for the size check in the test.
constexpr uint64_t kMiB = 1 << 20;

// Incompressible bytes from a fixed seed (xorshift64*), written in slices.
void writeNoise(const fs::path& file, uint64_t size, uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::vector<uint64_t> buf(kMiB / sizeof(uint64_t));
  // The state must not start at zero, because xorshift never leaves zero; the + 1 prevents that
  // even for seed 0. Seeds 1 to 4, used below, start four different sequences.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t written = 0; written < size;) {
    for (auto& w : buf) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    // The last slice is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    uint64_t n = std::min<uint64_t>(kMiB, size - written);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// A compressible table of about `size` bytes, as a data set would be.
void writeTable(const fs::path& file, uint64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  uint64_t written = 0;
  // Row 3 reads 3,sensor-3,21.003,ok. Only flushed bytes count towards the size, so the loop ends
  // right after a flush, no rows are left behind in chunk, and the file is at least the size asked
  // for.
  for (uint64_t row = 0; written < size; ++row) {
    chunk += fmt::format("{},sensor-{},{}.{:03},{}\n", row, row % 17, row * 7 % 1000, row % 1000,
                         row % 3 == 0 ? "ok" : "retry");
    if (chunk.size() >= kMiB) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
    }
  }
}

TEST_F(WorkflowTest, TwoHundredMebibyteWorkdirRoundTripsThroughRun) {
  // The scratch directory is compared after the job has ended, so the emulator has to keep it.
  StartEmulator({"--keep-scratch"});
  ASSERT_EQ(Login().exitCode, 0) << emu->Log();

  fs::path wd = sb.root() / "project";
  for (uint64_t i = 0; i < 4; ++i) writeNoise(wd / "arrays" / fmt::format("part{}.bin", i), 40 * kMiB, i + 1);
  writeTable(wd / "data" / "table.csv", 40 * kMiB);
  for (int p = 0; p < 10; ++p) {
    for (int m = 0; m < 30; ++m) {
      fs::create_directories(wd / "src" / fmt::format("pkg{}", p));
      std::ofstream(wd / "src" / fmt::format("pkg{}", p) / fmt::format("mod{}.py", m))
          << fmt::format("VALUE = {}\n", p * 100 + m);
    }
  }
  std::ofstream(wd / "run.sh") << "#!/bin/sh\necho \"job sees $(find . -type f | wc -l) files\"\n";
  // The job starts the script by its path, so the execute bit has to survive the upload too.
  fs::permissions(wd / "run.sh", fs::perms(0755));
  fs::create_directories(wd / "notes");
  std::ofstream(wd / "notes" / "café menu.txt") << "names with spaces and accents\n";
  std::ofstream(wd / "notes" / "empty");
  fs::create_directories(wd / "checkpoints");
  // The relative target resolves inside whichever copy of the tree holds the link.
  fs::create_symlink("arrays/part0.bin", wd / "latest");
  uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(wd)) {
    // is_regular_file() follows links, so without the second test the link would count part0.bin
    // twice.
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  ASSERT_GE(total, 200 * kMiB);

  RunOptions o = sb.Options({"run", "--workdir", wd.string(), "./run.sh"});
  o.timeout = std::chrono::seconds(240);
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  // 4 arrays, 1 table, 300 modules, run.sh and 2 notes make 308; find's -type f leaves out the
  // link.
  EXPECT_THAT(r.out, HasSubstr("job sees 308 files"));
  EXPECT_THAT(r.out, HasSubstr("Job completed successfully\n"));
  EXPECT_THAT(TmpEntries(), IsEmpty());

  std::string job = FirstMatch(r.out, R"(nimbrel job download (\d+))");
  ASSERT_FALSE(job.empty()) << r;
  nlohmann::json details = JobDetails(job);
  ASSERT_TRUE(details["scratch_dir"].is_string()) << details;
  EXPECT_EQ(DescribeTree(details["scratch_dir"].get<std::string>()), DescribeTree(wd));
}

}  // namespace
}  // namespace nimbrel::testing
