// The field dictionary: one build and tear-down (an index node per table row
// allocated, then freed), a descriptor lookup, and two formatters, in process
// from the core. Shown, not judged: nothing on the request path uses it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dictionary/field_dictionary.h"
#include "dictionary/field_table.h"
#include "dictionary/text_line_list.h"
#include "dictionary/value_formatters.h"
#include "runtime/strings.h"
#include "suite_main.h"

namespace Suite {
namespace {

using KivRT::CFieldDictionary;

// The library's own static references hold the dictionary; the build figure
// needs it released first, and gets it back afterwards.
class CReleasedDictionary {
 public:
  CReleasedDictionary() noexcept : m_held(CFieldDictionary::GetReferenceCount()) {
    for (std::int32_t i = 0; i < m_held; ++i) CFieldDictionary::Release();
  }
  ~CReleasedDictionary() {
    for (std::int32_t i = 0; i < m_held; ++i) CFieldDictionary::AddRef();
  }

 private:
  std::int32_t m_held;
};

void BuildAndTearDown(benchmark::State& state) {
  CReleasedDictionary released;
  for (auto _ : state) {
    CFieldDictionary::AddRef();
    benchmark::DoNotOptimize(CFieldDictionary::GetDescriptorIndexCount());
    CFieldDictionary::Release();
  }
  state.counters["nodes"] = KivRT::kFieldTableRowCount;
}

std::vector<std::uint32_t> RegisteredIdentifiers() {
  std::vector<std::uint32_t> ids;
  for (auto* n = CFieldDictionary::GetFirst(); n != nullptr; n = n->GetNext()) {
    ids.push_back(n->GetDescriptor().GetIdentifier());
  }
  return ids;
}

void FindDescriptor(benchmark::State& state) {
  KivRT::CFieldDictionaryRef ref;
  const std::vector<std::uint32_t> ids = RegisteredIdentifiers();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CFieldDictionary::FindDescriptor(ids[i]));
    if (++i == ids.size()) i = 0;
  }
}

void FormatUInt32Detailed(benchmark::State& state) {
  const std::uint8_t value[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    KivRT::CUnicodeString text;
    benchmark::DoNotOptimize(KivRT::FormatUInt32Text(value, 4, KivRT::kRenderDetailed, &text));
  }
}

void HexDumpOf64Bytes(benchmark::State& state) {
  std::uint8_t value[64];
  for (int i = 0; i < 64; ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    KivRT::CTextLineList lines;
    benchmark::DoNotOptimize(KivRT::FormatByteStringLines(value, 64, &lines));
  }
}

}  // namespace

void Register(const Options& options) {
  const double minTime = options.smoke ? 0.01 : 0.2;
  benchmark::RegisterBenchmark("Dictionary/BuildAndTearDown", BuildAndTearDown)->MinTime(minTime);
  benchmark::RegisterBenchmark("Dictionary/FindDescriptor", FindDescriptor)->MinTime(minTime);
  benchmark::RegisterBenchmark("Dictionary/FormatUInt32Detailed", FormatUInt32Detailed)->MinTime(minTime);
  benchmark::RegisterBenchmark("Dictionary/HexDumpOf64Bytes", HexDumpOf64Bytes)->MinTime(minTime);
}

}  // namespace Suite
