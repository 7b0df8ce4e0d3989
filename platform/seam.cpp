// The failure-injection seam (seamed platform library only).
#include "platform/seam.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace Os::Seam {
namespace {

struct RuleState {
  Rule rule;
  std::thread::id owner;
  unsigned calls = 0;
  unsigned injections = 0;
};

std::atomic<int> g_ruleCount{0};

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RuleState*>& Rules() {  // newest last
  static std::vector<RuleState*> rules;
  return rules;
}

}  // namespace

const Injection* Intercept(const char* call) noexcept {
  if (g_ruleCount.load(std::memory_order_acquire) == 0) return nullptr;
  thread_local Injection result;
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(Mutex());
  auto& rules = Rules();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    RuleState& state = **it;
    if (std::strcmp(state.rule.call, call) != 0) continue;
    if (state.rule.thisThreadOnly && state.owner != self) continue;
    ++state.calls;
    if (!state.rule.inject || state.calls <= state.rule.skip) continue;
    if (state.rule.times >= 0 && state.injections >= static_cast<unsigned>(state.rule.times)) continue;
    ++state.injections;
    result = state.rule.injection;
    return &result;
  }
  return nullptr;
}

ScopedRule::ScopedRule(const Rule& rule) : m_rule(new RuleState{rule, std::this_thread::get_id()}) {
  std::lock_guard<std::mutex> lock(Mutex());
  Rules().push_back(static_cast<RuleState*>(m_rule));
  g_ruleCount.fetch_add(1, std::memory_order_release);
}

ScopedRule::~ScopedRule() {
  {
    std::lock_guard<std::mutex> lock(Mutex());
    auto& rules = Rules();
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (*it == m_rule) {
        rules.erase(it);
        g_ruleCount.fetch_sub(1, std::memory_order_release);
        break;
      }
    }
  }
  delete static_cast<RuleState*>(m_rule);
}

unsigned ScopedRule::Calls() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<RuleState*>(m_rule)->calls;
}

unsigned ScopedRule::Injections() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<RuleState*>(m_rule)->injections;
}

Rule FailCall(const char* call, DWORD error, std::intptr_t result, unsigned skip, int times) {
  Rule rule;
  rule.call = call;
  rule.skip = skip;
  rule.times = times;
  rule.injection.error = error;
  rule.injection.result = result;
  return rule;
}

Rule CountCalls(const char* call) {
  Rule rule;
  rule.call = call;
  rule.inject = false;
  return rule;
}

Rule FaultCall(const char* call, unsigned skip, int times) {
  Rule rule = FailCall(call, 0, 0, skip, times);
  rule.injection.fault = true;
  return rule;
}

void ResetAll() {
  // Rules stay owned by their ScopedRule objects; they merely stop matching.
  std::lock_guard<std::mutex> lock(Mutex());
  for (RuleState* state : Rules()) state->rule.call = "";
}

}  // namespace Os::Seam
