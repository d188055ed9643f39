// Placeholder entry: reads standard input to its end and exits cleanly.
#include <unistd.h>

int main() {
  char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
