// Shared by the tests that read numbers while the process has a locale whose
// decimal point is a comma, as a host program may set one.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace vivividodor_test {

// Sets a comma-decimal locale for the life of the object and restores the
// previous one after. The test command generates one and names it in
// VIVIVIDODOR_COMMA_LOCALE: then it must be there, and a missing one fails
// the test instead of skipping it.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    const char* required = std::getenv("VIVIVIDODOR_COMMA_LOCALE");
    if (required != nullptr && *required != '\0') {
      active_ = Try(required);
      if (!active_) ADD_FAILURE() << "VIVIVIDODOR_COMMA_LOCALE=" << required << " cannot be set";
      return;
    }
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                             "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
      if (Try(name)) {
        active_ = true;
        return;
      }
    }
  }
  ~CommaDecimalLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }

 private:
  static bool Try(const char* name) {
    return std::setlocale(LC_ALL, name) != nullptr &&
           std::string(std::localeconv()->decimal_point) == ",";
  }

  std::string saved_;
  bool active_ = false;
};

}  // namespace vivividodor_test

// Skips the test when no comma-decimal locale is installed (and the test
// command did not ask for one).
#define SKIP_WITHOUT_COMMA_LOCALE(locale) \
  if (!(locale).active()) GTEST_SKIP() << "no comma-decimal locale installed"
