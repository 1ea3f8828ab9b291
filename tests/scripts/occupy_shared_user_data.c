/* Preloaded into Wine by the runner's test: takes the address where Wine maps the shared user
 * data, as a program break that address-space randomisation placed there would. */
#include <sys/mman.h>

__attribute__((constructor)) static void occupy_shared_user_data(void) {
  mmap((void*)0x7ffe0000, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
