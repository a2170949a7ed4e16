#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace veltrox::testing {

struct ProgramResult {
  int exitCode = -1;      // -1 when it did not exit on its own (killed, or never started)
  bool timedOut = false;  // it was still running at the limit and was killed
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv (looked up on PATH) with `environment` on top of ours ("NAME=value"
// sets, a bare "NAME" removes), in `directory` when given. The program and all
// it starts form a process group of their own, which is killed when it has not
// finished within `limit`: a client that stalls fails its test instead of
// hanging it. The limit only says when to give up, never how fast is fast.
// Applies "NAME=value" (sets) and bare "NAME" (removes) entries to this
// process's environment; for a child about to start its program.
void ApplyEnvironment(const std::vector<std::string>& environment);

ProgramResult RunWithin(std::chrono::seconds limit, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {}, const std::string& directory = {});

}  // namespace veltrox::testing
