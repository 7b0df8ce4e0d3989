/* The result codes of qelclient.h as a host sees them through the header's
 * own helpers. Without arguments it checks the helpers and prints the name
 * of QELC_ERROR_NO_ANSWER; with --table it prints the header's list, one
 * code a line (kind, value, name, meaning, tab-separated), for the checks
 * that compare the README's and the Python package's tables with it. Built
 * as C89, C99 and C++, so that the header stays usable from each. */
#include <qelclient.h>

#include <stdio.h>
#include <string.h>

#define ENTRY_(name, value, meaning) {#name, (uint32_t)(value), meaning},
static const struct {
  const char* name;
  uint32_t value;
  const char* meaning;
} kCodes[] = {QELC_RESULT_CODES(ENTRY_)};
#undef ENTRY_

static const size_t kCount = sizeof kCodes / sizeof kCodes[0];

static void print_value(uint32_t value) {
  if (value >= 0x20000000u)
    printf("0x%08lX", (unsigned long)value);
  else
    printf("%lu", (unsigned long)value);
}

static int print_table(void) {
  size_t i;
  printf("none\t0\t%s\t%s\n", QELC_ErrorName(0), QELC_ErrorMeaning(0));
  for (i = 0; i < kCount; ++i) {
    printf("code\t");
    print_value(kCodes[i].value);
    printf("\t%s\t%s\n", QELC_ErrorName(kCodes[i].value), QELC_ErrorMeaning(kCodes[i].value));
  }
  printf("range\t0x%08lX 0x%08lX 0x%08lX\t%s\t%s\n", (unsigned long)QELC_ERROR_SERVER_BASE,
         (unsigned long)QELC_ERROR_SERVER_FIRST, (unsigned long)QELC_ERROR_SERVER_LAST,
         QELC_ErrorName(QELC_ERROR_SERVER_FIRST), QELC_ErrorMeaning(QELC_ERROR_SERVER_FIRST));
  return 0;
}

static int failures = 0;

static void expect_text(const char* what, uint32_t code, const char* got, const char* want) {
  if (got != NULL && strcmp(got, want) == 0) return;
  printf("FAILED: %s(0x%08lX) is \"%s\", expected \"%s\"\n", what, (unsigned long)code, got ? got : "(null)", want);
  ++failures;
}

static int check(void) {
  static const uint32_t kOthers[] = {1, 3, 10059, 0x20010001, 0x20010004, 0x20020063, 0x200202BC, 0xFFFFFFFFu};
  size_t i, j;
  printf("QELC_ErrorName(0x20010003) = %s\n", QELC_ErrorName(0x20010003));
  expect_text("QELC_ErrorName", 0x20010003, QELC_ErrorName(0x20010003), "QELC_ERROR_NO_ANSWER");
  for (i = 0; i < kCount; ++i) {
    const char* meaning = QELC_ErrorMeaning(kCodes[i].value);
    expect_text("QELC_ErrorName", kCodes[i].value, QELC_ErrorName(kCodes[i].value), kCodes[i].name);
    expect_text("QELC_ErrorMeaning", kCodes[i].value, meaning, kCodes[i].meaning);
    /* One line without a final stop: it is printed after a name and a colon. */
    if (meaning[0] == '\0' || strchr(meaning, '\n') != NULL || meaning[strlen(meaning) - 1] == '.') {
      printf("FAILED: the meaning of %s is not one line without a final stop\n", kCodes[i].name);
      ++failures;
    }
    if ((kCodes[i].value >= QELC_ERROR_SERVER_FIRST && kCodes[i].value <= QELC_ERROR_SERVER_LAST) ||
        kCodes[i].value == 0) {
      printf("FAILED: %s lies in the server range or is 0\n", kCodes[i].name);
      ++failures;
    }
    for (j = 0; j < i; ++j) {
      if (strcmp(kCodes[i].name, kCodes[j].name) == 0) {
        printf("FAILED: %s is listed twice\n", kCodes[i].name);
        ++failures;
      }
    }
  }
  expect_text("QELC_ErrorName", 0, QELC_ErrorName(0), "(none)");
  for (i = QELC_ERROR_SERVER_FIRST; i <= QELC_ERROR_SERVER_LAST; i += 0x97)
    expect_text("QELC_ErrorName", (uint32_t)i, QELC_ErrorName((uint32_t)i), "QELC_ERROR_SERVER_BASE+code");
  expect_text("QELC_ErrorName", QELC_ERROR_SERVER_LAST, QELC_ErrorName(QELC_ERROR_SERVER_LAST),
              "QELC_ERROR_SERVER_BASE+code");
  for (i = 0; i < sizeof kOthers / sizeof kOthers[0]; ++i) {
    expect_text("QELC_ErrorName", kOthers[i], QELC_ErrorName(kOthers[i]), "(unknown)");
    expect_text("QELC_ErrorMeaning", kOthers[i], QELC_ErrorMeaning(kOthers[i]),
                "an error of the operating system, passed on unchanged");
  }
  if (failures == 0) printf("%lu codes checked\n", (unsigned long)kCount);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--table") == 0) return print_table();
  return check();
}
