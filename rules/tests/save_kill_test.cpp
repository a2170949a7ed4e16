/*
 * Runs a saving program in a child process, kills it with SIGKILL at a random moment once p.ini
 * exists, and checks that the user/data value read back is exactly one of the two tables built by
 * Stored. Its 25 rounds use a fixed seed, so each run of the test repeats the same kill delays.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "private_profile.h"
#include "rule_table.h"
#include "temp_dir.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

// Joins `count` pairs, each a loopback URL and an API URL with the prefix and index, split by
// "----" and ended by "|". For example, Stored("a", 2) gives
// "...5173/a0----...com/a0|...5173/a1----...com/a1|".
std::string Stored(const std::string& prefix, int count) {
  std::string value;
  for (int i = 0; i < count; ++i) {
    value += "http://127.0.0.1:5173/" + prefix + std::to_string(i) + "----https://api.example.com/" + prefix +
             std::to_string(i) + "|";
  }
  return value;
}

// After a kill at any moment of a save, p.ini holds one whole table or the
// other, never a mix, a cut value or nothing.
TEST(SaveUnderKill, TheFileIsAlwaysTheOldTableOrTheNew) {
  const testing::TempDir dir("kill");
  const std::string ini = dir / "p.ini";
  const std::string a = Stored("a", 200);
  const std::string b = Stored("b", 300);
  std::mt19937 random(12345);

  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(VELTROX_SAVE_LOOP, VELTROX_SAVE_LOOP, ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    while (!fs::exists(ini)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delay is 0 to 19999 microseconds after the file first appears.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own";
    const std::string value = GetPrivateProfileString("user", "data", "<none>", ini);
    EXPECT_TRUE(value == a || value == b) << "round " << round << ": " << value.size() << " bytes";
  }
}

}  // namespace
}  // namespace veltrox
