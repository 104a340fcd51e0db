#!/usr/bin/python3
"""The lock annotations are checked: snippets that misuse a runtime::Mutex
fail to compile under clang's -Wthread-safety -Werror, correct ones compile.

Usage: mutex_annotations_test.py <clang++> <src dir>
"""
import os
import subprocess
import sys
import tempfile

PRELUDE = """
#include "kit/runtime/mutex.h"
class A {
 public:
  void Locked() REQUIRES(mu_) { v_++; }
  void Body();
 private:
  runtime::Mutex mu_;
  runtime::SharedMutex smu_;
  std::condition_variable_any cv_;
  int v_ GUARDED_BY(mu_) = 0;
  int w_ GUARDED_BY(smu_) = 0;
};
void A::Body() {
"""

# (name, body of A::Body, None when it compiles, else a text of the warning)
CASES = [
    ("read under the lock", "runtime::MutexLock l(mu_); int x = v_; (void)x;", None),
    ("write under the lock", "runtime::MutexLock l(mu_); v_ = 1;", None),
    ("call under the lock", "runtime::MutexLock l(mu_); Locked();", None),
    ("wait with an annotated predicate",
     "runtime::MutexLock l(mu_); l.Wait(cv_, [&]() REQUIRES(mu_) { return v_ > 0; });", None),
    ("reader reads", "runtime::ReaderLock l(smu_); int x = w_; (void)x;", None),
    ("writer writes", "runtime::WriterLock l(smu_); w_ = 1;", None),
    ("read without the lock", "int x = v_; (void)x;", "reading variable 'v_' requires holding mutex 'mu_'"),
    ("write without the lock", "v_ = 1;", "writing variable 'v_' requires holding mutex 'mu_'"),
    ("call without the lock", "Locked();", "calling function 'Locked' requires holding mutex 'mu_'"),
    ("write after the scope", "{ runtime::MutexLock l(mu_); } v_ = 1;", "writing variable 'v_' requires holding"),
    ("predicate not annotated", "runtime::MutexLock l(mu_); l.Wait(cv_, [&] { return v_ > 0; });",
     "reading variable 'v_' requires holding mutex 'mu_'"),
    ("reader writes", "runtime::ReaderLock l(smu_); w_ = 1;", "writing variable 'w_' requires holding mutex 'smu_' exclusively"),
    ("lock taken twice", "mu_.Lock(); mu_.Lock(); mu_.Unlock(); mu_.Unlock();", "acquiring mutex 'mu_' that is already held"),
    ("lock not released", "mu_.Lock();", "mutex 'mu_' is still held at the end of function"),
]


def main():
    cxx, src = sys.argv[1], sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for name, body, want in CASES:
            path = os.path.join(d, "case.cc")
            with open(path, "w") as f:
                f.write(PRELUDE + body + "\n}\n")
            r = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror", "-I", src, path],
                               capture_output=True, text=True)
            if want is None and r.returncode != 0:
                print(f"FAIL {name}: expected to compile:\n{r.stderr}")
                failures += 1
            elif want is not None and (r.returncode == 0 or want not in r.stderr):
                print(f"FAIL {name}: expected the error {want!r}, got:\n{r.stderr or '(compiled)'}")
                failures += 1
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
