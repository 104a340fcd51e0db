// The agent's entry point.
#include "program/modes.h"

int main(int argc, char** argv) { return program::Main(argc, argv); }
