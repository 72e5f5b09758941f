// Replays every file of the fuzz corpora through the fuzz entry points, so
// that the ordinary test run catches a reader that regressed on an input
// the fuzzer once found or started from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_entry_points.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

using EntryPoint = bool (*)(const uint8_t*, size_t);

struct Target {
  const char* corpus;
  EntryPoint entry;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const Target& c, std::ostream* os) { *os << c.corpus; }

// Reads one corpus file whole.
std::vector<uint8_t> contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FuzzCorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusReplay, EveryCorpusFileKeepsThePromises) {
  const fs::path directory = fs::path(QL_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().corpus;
  ASSERT_TRUE(fs::is_directory(directory)) << directory;
  size_t replayed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = contentOf(entry.path());
    EXPECT_TRUE(GetParam().entry(bytes.data(), bytes.size())) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "empty corpus " << directory;
}

INSTANTIATE_TEST_SUITE_P(
    FuzzCorpora, FuzzCorpusReplay,
    ::testing::Values(Target{"container", fuzzing::fuzzContainerReader},
                      Target{"delta", fuzzing::fuzzDeltaDecoder},
                      Target{"payload", fuzzing::fuzzPayload},
                      Target{"reference_view", fuzzing::fuzzReferenceView}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.corpus); });

}  // namespace
}  // namespace ql
