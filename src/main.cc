// The agent's entry point.
#include <malloc.h>

#include "program/modes.h"

int main(int argc, char** argv) {
  // glibc gives threads that allocate at once arenas of their own (up to
  // eight per processor), and each keeps the memory its threads freed: a
  // burst handled by many threads leaves that much resident for good. Two
  // arenas bound it; the agent's threads rarely allocate at the same time.
  mallopt(M_ARENA_MAX, 2);
  return program::Main(argc, argv);
}
