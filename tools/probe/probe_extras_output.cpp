#include "tools/probe/probe_extras_output.h"

#include <cstdio>
#include <vector>

namespace Probe {
namespace {

using StunKit::EndpointText;

// Seconds with one decimal; rounded toward the side the test proved, so
// that the lower end never claims more than survived and the upper end never
// less than was gone.
std::string Seconds(std::uint64_t ms, bool up) {
  const std::uint64_t tenths = up ? (ms + 99) / 100 : ms / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string LifetimeDetailJson(const LifetimeResult& r) {
  CJsonObject o;
  if (r.method) o.Str("method", RedirectName(*r.method)).Str("form", Name(r.form));
  o.Num("max_s", r.maxS);
  std::vector<std::string> tests;
  for (const auto& t : r.tests)
    // Rounded as the bracket is, so that its upper end is the first test listed as dead.
    tests.push_back(CJsonObject().Raw("idle_s", Seconds(t.idleMs, !t.alive)).Bool("alive", t.alive).Text());
  o.Raw("tests", JsonArray(tests));
  if (!r.note.empty()) o.Str("note", r.note);
  return o.Text();
}

void AddLifetimeJson(CJsonObject& nat, const LifetimeResult& r) {
  if (r.measured && r.highMs) {
    nat.Raw("binding_lifetime_s", Seconds(r.lowMs, false));
    nat.Raw("binding_lifetime_bracket", "[" + Seconds(r.lowMs, false) + "," + Seconds(*r.highMs, true) + "]");
  } else if (r.measured) {
    // Every mapping outlived the longest idle time tried.
    nat.Null("binding_lifetime_s");
    nat.Raw("binding_lifetime_bracket", "[" + Seconds(r.lowMs, false) + ",null]");
  } else {
    nat.Null("binding_lifetime_s").Null("binding_lifetime_bracket");
  }
  nat.Raw("binding_lifetime", LifetimeDetailJson(r));
}

void AddHairpinJson(CJsonObject& nat, const HairpinResult& r) {
  if (r.tested) nat.Bool("hairpinning", r.hairpins);
  else nat.Null("hairpinning");
  CJsonObject detail;
  if (r.tested) detail.Str("mapped_a", EndpointText(r.mappedA)).Str("mapped_b", EndpointText(r.mappedB));
  if (r.from) detail.Str("from", EndpointText(*r.from));
  if (!r.note.empty()) detail.Str("note", r.note);
  nat.Raw("hairpin", detail.Text());
}

void PrintLifetimeText(const LifetimeResult& r) {
  const std::string how = std::to_string(r.tests.size()) + " mappings tested through " +
                          (r.method ? RedirectName(*r.method) : "no redirection");
  if (r.measured && r.highMs) {
    std::printf("binding lifetime: %s s (a mapping idle %s s lived, one idle %s s was gone; %s)\n",
                Seconds(r.lowMs, false).c_str(), Seconds(r.lowMs, false).c_str(), Seconds(*r.highMs, true).c_str(),
                how.c_str());
  } else if (r.measured) {
    std::printf("binding lifetime: longer than %s s, the longest idle time tried (--lifetime-max; %s)\n",
                Seconds(r.lowMs, false).c_str(), how.c_str());
  } else {
    std::printf("binding lifetime: unknown\n");
  }
  if (!r.note.empty()) std::printf("note: %s\n", r.note.c_str());
}

void PrintHairpinText(const HairpinResult& r) {
  if (!r.tested) {
    std::printf("hairpinning: unknown (%s)\n", r.note.c_str());
  } else if (r.hairpins) {
    std::printf("hairpinning: yes (between the mappings %s and %s; the sender seen as %s)\n",
                EndpointText(r.mappedA).c_str(), EndpointText(r.mappedB).c_str(), EndpointText(r.from.value_or(StunKit::Endpoint{})).c_str());
  } else {
    std::printf("hairpinning: no (between the mappings %s and %s: %s)\n", EndpointText(r.mappedA).c_str(),
                EndpointText(r.mappedB).c_str(), r.note.c_str());
  }
}

}  // namespace

void AddExtrasJson(CJsonObject& nat, const NatExtras& e) {
  if (e.lifetimeRun) AddLifetimeJson(nat, e.lifetime);
  if (e.hairpinRun) AddHairpinJson(nat, e.hairpin);
}

void PrintExtrasText(const NatExtras& e) {
  if (e.hairpinRun) PrintHairpinText(e.hairpin);
  if (e.lifetimeRun) PrintLifetimeText(e.lifetime);
}

void PrintExtras(bool json, const Target& target, const NatExtras& e) {
  if (!json) {
    std::printf("server %s:%u\n", target.host.c_str(), target.port);
    PrintExtrasText(e);
    return;
  }
  CJsonObject nat;
  AddExtrasJson(nat, e);
  CJsonObject o;
  o.Bool("ok", ExtrasAnswered(e)).Str("server", target.host).Num("server_port", target.port).Raw("nat", nat.Text());
  std::printf("%s\n", o.Text().c_str());
}

}  // namespace Probe
