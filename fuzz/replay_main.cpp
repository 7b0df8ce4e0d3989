// The committed corpus as an ordinary test: feeds every file of the folders
// (or the files) given to the target's LLVMFuzzerTestOneInput once, in name
// order, without libFuzzer. The target's checks are the fuzzers' own: a
// mismatch stops the process, and the input that caused it is named.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

char g_current[512] = "";

extern "C" void NameTheInput(int) {
  std::fprintf(stderr, "replay: the input that failed: %s\n", g_current);
  std::fflush(stderr);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

bool Collect(const char* argument, std::vector<fs::path>* inputs) {
  std::error_code error;
  const fs::path path(argument);
  if (!fs::is_directory(path, error)) {
    if (!fs::is_regular_file(path, error)) return false;
    inputs->push_back(path);
    return true;
  }
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (entry.is_regular_file(error)) inputs->push_back(entry.path());
  }
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!Collect(argv[i], &inputs)) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s FOLDER-OR-FILE... (no input found)\n", argc > 0 ? argv[0] : "replay");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  std::signal(SIGABRT, NameTheInput);
  for (const fs::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", input.string().c_str());
      return 2;
    }
    const std::string name = input.string();
    std::snprintf(g_current, sizeof g_current, "%s", name.c_str());
    static const std::uint8_t kNothing = 0;
    const auto* data = bytes.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(bytes.data());
    LLVMFuzzerTestOneInput(data, bytes.size());
  }
  std::printf("replay: %zu inputs, no mismatch\n", inputs.size());
  return 0;
}
