// The retransmission schedule as the public texts quote it (header, README,
// manual page, the C example, the Python package's README and docstrings):
// every quote is what CStunSocket::kAttemptWaits says, so a change of the
// schedule fails here until the texts follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stun/stun_socket.h"

namespace {

using NQelClient::CStunSocket;

std::string Word(std::uint32_t n) {
  static const char* const kWords[] = {"no", "one", "two", "three", "four", "five", "six",
                                       "seven", "eight", "nine", "ten", "eleven", "twelve"};
  return n < sizeof kWords / sizeof kWords[0] ? kWords[n] : std::to_string(n);
}

// "100, 200, 400, 800" and the wait that the last sends repeat.
struct CSchedule {
  std::string distinct;
  std::uint32_t repeated = 0;
  std::uint32_t repeats = 0;
  std::string seconds;  // the whole schedule, one decimal
};

CSchedule Schedule() {
  CSchedule s;
  const std::uint32_t last = CStunSocket::kAttemptWaits[CStunSocket::kAttempts - 1];
  std::uint32_t total = 0;
  for (const std::uint32_t wait : CStunSocket::kAttemptWaits) {
    total += wait;
    if (wait == last) {
      ++s.repeats;
    } else {
      s.distinct += (s.distinct.empty() ? "" : ", ") + std::to_string(wait);
    }
  }
  s.repeated = last;
  s.seconds = std::to_string(total / 1000) + "." + std::to_string(total % 1000 / 100);
  return s;
}

// The file with every run of white space (line breaks, a comment's "*")
// made one space, so that a quote may wrap.
std::string ReadFlat(const std::string& relative) {
  const char* root = std::getenv("QELC_SOURCE_DIR");
  std::ifstream file(std::string(root != nullptr ? root : ".") + "/" + relative, std::ios::binary);
  std::stringstream raw;
  raw << file.rdbuf();
  const std::string text = std::regex_replace(raw.str(), std::regex(R"(\s*\n\s*(\* )?)"), " ");
  return std::regex_replace(text, std::regex(R"([ \t]+)"), " ");
}

struct CQuotingFile {
  const char* path;
  std::vector<std::string> quotes;  // each must occur, with the figures filled in
};

std::vector<CQuotingFile> QuotingFiles(const CSchedule& s) {
  // A resend follows every wait but the last.
  const std::string lists = s.distinct + " and " + Word(s.repeats - 1) + " times " + std::to_string(s.repeated) + " ms";
  const std::string then = s.distinct + " and then " + std::to_string(s.repeated) + " ms";
  const std::string sends = Word(CStunSocket::kAttempts) + " sends";
  return {
      {"include/qelclient.h",
       {sends + " in " + s.seconds + " s", "up to " + s.seconds + " s: the request is sent up to " +
                                               Word(CStunSocket::kAttempts) + " times, waiting " + then}},
      {"README.md",
       {"resends it after " + lists, "up to " + s.seconds + " s: " + sends + ", waiting " + then,
        sends + " in " + s.seconds + " s", "the library's " + s.seconds + " s", "N × " + s.seconds + " s",
        "after the full " + s.seconds + " s"}},
      {"tools/probe/qelc-probe.1",
       {"at most " + s.seconds + " s per server", "the library's schedule of " + s.seconds + " s"}},
      {"python/README.md", {"up to " + s.seconds + " s of retransmissions"}},
      {"python/src/qelclient/_client.py",
       {"up to " + s.seconds + " seconds of retransmissions", "the whole " + s.seconds + " s"}},
      {"python/src/qelclient/_errors.py", {"after about " + s.seconds + " seconds"}},
      {"examples/c/main.c", {"up to " + s.seconds + " s of retransmissions"}},
  };
}

TEST(ScheduleQuotes, EachTextQuotesTheSchedule) {
  const CSchedule s = Schedule();
  for (const CQuotingFile& f : QuotingFiles(s)) {
    const std::string text = ReadFlat(f.path);
    ASSERT_FALSE(text.empty()) << "cannot read " << f.path << " (QELC_SOURCE_DIR names the source tree)";
    for (const std::string& quote : f.quotes) {
      EXPECT_NE(text.find(quote), std::string::npos) << f.path << " does not say \"" << quote << "\"";
    }
  }
}

// Any list of waits in any of the texts, wherever it stands, is the schedule.
TEST(ScheduleQuotes, EveryListOfWaitsIsTheSchedule) {
  const CSchedule s = Schedule();
  // A resend follows every wait but the last.
  const std::string lists = s.distinct + " and " + Word(s.repeats - 1) + " times " + std::to_string(s.repeated) + " ms";
  const std::string then = s.distinct + " and then " + std::to_string(s.repeated) + " ms";
  const std::regex list(R"(\d+(, \d+)+,? and (then|\w+ times) \d+ ms)");
  int seen = 0;
  for (const CQuotingFile& f : QuotingFiles(s)) {
    const std::string text = ReadFlat(f.path);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), list); it != std::sregex_iterator(); ++it) {
      ++seen;
      EXPECT_TRUE(it->str() == lists || it->str() == then) << f.path << " quotes \"" << it->str() << "\"";
    }
  }
  EXPECT_GE(seen, 3);
}

}  // namespace
