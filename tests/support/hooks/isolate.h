// Running a piece of a hook test in a process of its own: the hooks'
// registrations and environment variables are process-wide, so every
// configuration gets a fresh forked copy of the test process.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::bench {

struct ChildRun {
  int status = -1;     // exit code; 128 + signal number when a signal ended it
  std::string output;  // standard output and error together
};

// Sets the environment (a null value unsets the variable), runs body in a
// forked child and waits for it. The child ends with code 0 when body
// returned and the test has no failure, 1 after a failure (the messages are
// in the output), 2 after an exception from body.
ChildRun isolated(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body);
inline ChildRun isolated(const std::function<void()>& body) { return isolated({}, body); }

// Captures what the process writes on standard output from now until take().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  // The text written since construction (or the last take()).
  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
  long long read_ = 0;
};

}  // namespace zorv::bench
