// Test program standing in for a Manager process that outlives the stop of
// its services: whatever its command line, it runs until its standard input
// closes.
#include <unistd.h>

int main() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
