// Carries the tests' shared precompiled header (see cmake/agent.cmake).
