// Runs a fuzz target's entry function over every file in the folders and files named on the
// command line, so that a corpus replays as an ordinary test in builds without libFuzzer. A
// crash, an abort or a sanitizer report on any input fails the run; each input's name is
// printed before it runs, so the last name printed is the culprit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& where, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(where, error)) {
    inputs.push_back(where);
    return true;
  }
  if (!fs::is_directory(where, error)) {
    std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", where.c_str());
    return false;
  }
  for (fs::recursive_directory_iterator it(where, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) inputs.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", where.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  // A corpus that went missing or empty must not pass as a corpus that replays cleanly.
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs; name corpus folders or files\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());

  for (const fs::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
      std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
      return 1;
    }
    std::printf("replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    // An exact-size heap copy, as libFuzzer hands over, so a read past the end is caught.
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
