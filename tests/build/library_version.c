/* Prints the interface version that the shared library reports, and the log line it writes for it. */
#include <libostrel/libostrel.h>

#include <stdio.h>

static void print_line(uint32_t level, const wchar_t* message) {
  printf("log(level %u): %ls\n", (unsigned)level, message);
}

int main(void) {
  LibOstrelVersion version = {0, 0};
  LibOstrelRegisterLogFn(print_line);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
  if (LibOstrelGetVersion(&version) != LibOstrelStatusSuccess) {
    fprintf(stderr, "LibOstrelGetVersion failed\n");
    return 1;
  }
  LibOstrelRegisterLogFn(NULL);
  printf("libostrel interface version %d.%d\n", (int)version.major, (int)version.minor);
  return 0;
}
