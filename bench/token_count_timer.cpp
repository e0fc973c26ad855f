// Times the cl100k_base token counter on the files named on the command line, for
// bench/tokenizer_peers.py, which runs the peers on the same files. For each file prints one
// line: the path, the token count and the median of the timed runs in seconds.
//
//   token_count_timer [--runs N] FILE...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tensor_cache/tokenizer.hpp"

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(arg);
    }
  }
  const auto* tokenizer = quorvel::tensor_cache::shared_tokenizer();
  if (!tokenizer) {
    std::fprintf(stderr, "no usable cl100k_base vocabulary\n");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::vector<double> seconds;
    std::size_t tokens = 0;
    for (int r = 0; r < runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      tokens = tokenizer->count(text);
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s %zu %.6f\n", file.c_str(), tokens, seconds[seconds.size() / 2]);
  }
  return 0;
}
