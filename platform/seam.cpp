// The failure-injection seam (seamed platform library only).
#include "platform/seam.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
  bool retired = false;  // removed from matching by ResetAll
};

std::atomic<int> g_ruleCount{0};
std::atomic<MissedRuleReport> g_report{nullptr};

constexpr const char* kHookNames[] = {
#define QELC_SEAM_HOOK_NAME(name) #name,
    QELC_SEAM_HOOKS(QELC_SEAM_HOOK_NAME)
#undef QELC_SEAM_HOOK_NAME
};

constexpr const char* kTallyNames[] = {
#define QELC_SEAM_TALLY_NAME(name) #name,
    QELC_SEAM_TALLIES(QELC_SEAM_TALLY_NAME)
#undef QELC_SEAM_TALLY_NAME
};

std::atomic<std::uint64_t> g_tallies[static_cast<std::size_t>(Tally::Count_)];

bool Fired(const RuleState& state) {
  return state.rule.inject ? state.injections > 0 : state.calls > 0;
}

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RuleState*>& Rules() {  // newest last
  static std::vector<RuleState*> rules;
  return rules;
}

}  // namespace

void Count(Tally tally) noexcept { g_tallies[static_cast<std::size_t>(tally)].fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Tallied(Tally tally) noexcept {
  return g_tallies[static_cast<std::size_t>(tally)].load(std::memory_order_relaxed);
}

const char* Name(Tally tally) noexcept {
  const auto index = static_cast<std::size_t>(tally);
  return index < sizeof kTallyNames / sizeof kTallyNames[0] ? kTallyNames[index] : "(unknown tally)";
}

const Injection* Intercept(Hook hook) noexcept {
  if (g_ruleCount.load(std::memory_order_acquire) == 0) return nullptr;
  thread_local Injection result;
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(Mutex());
  auto& rules = Rules();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    RuleState& state = **it;
    if (state.retired || state.rule.hook != hook) continue;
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
  auto* state = static_cast<RuleState*>(m_rule);
  bool missed = false;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    missed = !state->rule.mayNotFire && !Fired(*state);
    auto& rules = Rules();
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (*it == m_rule) {
        rules.erase(it);
        g_ruleCount.fetch_sub(1, std::memory_order_release);
        break;
      }
    }
  }
  if (missed) {
    if (MissedRuleReport report = g_report.load(std::memory_order_acquire)) {
      report(state->rule, state->calls);
    } else {
      std::fprintf(stderr, "seam: the rule on %s never fired (%u matching calls)\n", Name(state->rule.hook),
                   state->calls);
      std::abort();
    }
  }
  delete state;
}

unsigned ScopedRule::Calls() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<RuleState*>(m_rule)->calls;
}

unsigned ScopedRule::Injections() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<RuleState*>(m_rule)->injections;
}

Rule FailCall(Hook hook, DWORD error, std::intptr_t result, unsigned skip, int times) {
  Rule rule;
  rule.hook = hook;
  rule.skip = skip;
  rule.times = times;
  rule.injection.error = error;
  rule.injection.result = result;
  return rule;
}

Rule CountCalls(Hook hook) {
  Rule rule;
  rule.hook = hook;
  rule.inject = false;
  return rule;
}

Rule FaultCall(Hook hook, unsigned skip, int times) {
  Rule rule = FailCall(hook, 0, 0, skip, times);
  rule.injection.fault = true;
  return rule;
}

Rule OnThisThread(Rule rule) {
  rule.thisThreadOnly = true;
  return rule;
}

Rule MayNotFire(Rule rule) {
  rule.mayNotFire = true;
  return rule;
}

const char* Name(Hook hook) noexcept {
  const auto index = static_cast<std::size_t>(hook);
  return index < sizeof kHookNames / sizeof kHookNames[0] ? kHookNames[index] : "(unknown hook)";
}

void SetMissedRuleReport(MissedRuleReport report) noexcept { g_report.store(report, std::memory_order_release); }

void ResetAll() {
  // Rules stay owned by their ScopedRule objects; they merely stop matching.
  std::lock_guard<std::mutex> lock(Mutex());
  for (RuleState* state : Rules()) state->retired = true;
}

}  // namespace Os::Seam
