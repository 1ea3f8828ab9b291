// Transcript: the demo's console output, one prefixed line per event, and its tally of checks.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// Every line goes through one lock: the library, the device's engine and the guest all write.
class Transcript {
 public:
  // What the host process (this program) does.
  void Host(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // What the guest driver, played by the simulator, does and sees.
  void Guest(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // A line that the sample device reported.
  void Device(const std::string& line);
  // One HDV call as the simulator journalled it.
  void Hdv(const std::string& line);
  // Records one check and prints it; answers whether it held. Checks and the verdict come from
  // one thread.
  bool Check(bool held, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  // Prints the one-line verdict; answers the process's exit status.
  int Verdict() const;

  // The library's log callback: it prints each line with the "lib" prefix.
  static void OnLibraryLine(uint32_t level, const wchar_t* message);

 private:
  int checks_ = 0;
  int failures_ = 0;
  std::string first_failure_;
};

}  // namespace demo
