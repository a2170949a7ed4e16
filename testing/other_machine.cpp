#include "other_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "file_bytes.h"
#include "run_within.h"

namespace veltrox::testing {
namespace {

// Names inside the new namespaces, where nothing else lives.
constexpr const char* kHereDevice = "veth-here";
constexpr const char* kThereDevice = "veth-there";
constexpr std::chrono::seconds kLimit(60);  // only when to give up on `ip`, never how fast it is

// A new network namespace held by a descriptor, or -errno. It is made on a
// thread of its own, which alone enters it and then ends.
int NewNamespace() {
  int result = -EINVAL;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      result = -errno;
      return;
    }
    const int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    result = fd >= 0 ? fd : -errno;
  }).join();
  return result;
}

}  // namespace

OtherMachine::OtherMachine() {
  here_ = NewNamespace();
  if (here_ >= 0) there_ = NewNamespace();
  if (here_ < 0 || there_ < 0) {
    const int error = -(here_ < 0 ? here_ : there_);
    supported_ = error != EPERM;
    problem_ = "cannot make a network namespace (" + std::string(std::strerror(error)) +
               (supported_ ? ")" : "): that takes root, and a process that runs threads cannot enter a user namespace");
    return;
  }
  // The other end is created right inside "there", named by the descriptor
  // this process holds.
  const std::string thereByPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(there_);
  const bool made = Ip(here_, {"link", "set", "lo", "up"}) &&
                    Ip(here_, {"link", "add", kHereDevice, "type", "veth", "peer", "name", kThereDevice, "netns",
                               thereByPath}) &&
                    Ip(here_, {"address", "add", HereAddress() + "/30", "dev", kHereDevice}) &&
                    Ip(there_, {"link", "set", "lo", "up"}) &&
                    Ip(there_, {"address", "add", ThereAddress() + "/30", "dev", kThereDevice}) &&
                    Ip(there_, {"link", "set", kThereDevice, "up"}) && Ip(here_, {"link", "set", kHereDevice, "up"}) &&
                    WaitUntilUp(here_, kHereDevice) && WaitUntilUp(there_, kThereDevice) &&
                    Ip(there_, {"address", "add", TherePublicAddress() + "/32", "dev", kThereDevice}) &&
                    Ip(here_, {"route", "add", TherePublicAddress() + "/32", "dev", kHereDevice});
  if (!made && problem_.empty()) problem_ = "could not set up the two machines";
}

OtherMachine::~OtherMachine() {
  // The last reference to a namespace takes its devices with it; a veth
  // device takes its peer.
  for (int fd : {here_, there_, hereMounts_}) {
    if (fd >= 0) close(fd);
  }
}

bool OtherMachine::RunIn(int ns, const std::function<void()>& fn) const {
  if (ns < 0) return false;
  bool entered = false;
  std::exception_ptr thrown;
  std::thread([&] {
    if (setns(ns, CLONE_NEWNET) != 0) return;
    // A thread may change its mount namespace once it has its own file
    // system attributes.
    if (ns == here_ && hereMounts_ >= 0 && (unshare(CLONE_FS) != 0 || setns(hereMounts_, CLONE_NEWNS) != 0)) return;
    entered = true;
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return entered;
}

bool OtherMachine::SetHostsHere(const std::string& text, const std::string& resolvConf) {
  if (!Ready()) return false;
  const std::string hosts = files_.path() + "/hosts";
  WriteFileBytes(hosts, text);
  const std::string resolv = files_.path() + "/resolv.conf";
  if (!resolvConf.empty()) WriteFileBytes(resolv, resolvConf);
  std::string failed;
  std::thread([&] {
    // The thread's own mount namespace, private so that nothing leaks back to
    // the machine's; /etc/hosts in it is the file above.
    if (unshare(CLONE_NEWNS) != 0) {
      failed = "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      failed = "cannot put hosts over /etc/hosts: " + std::string(std::strerror(errno));
    } else if (!resolvConf.empty() && mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      failed = "cannot put a file over /etc/resolv.conf: " + std::string(std::strerror(errno));
    } else {
      const int held = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
      if (held < 0) {
        failed = "cannot hold the mount namespace: " + std::string(std::strerror(errno));
      } else {
        if (hereMounts_ >= 0) close(hereMounts_);
        hereMounts_ = held;
      }
    }
  }).join();
  if (!failed.empty()) problem_ = failed;
  return failed.empty();
}

bool OtherMachine::EnterHereInChild() const {
  return Ready() && setns(here_, CLONE_NEWNET) == 0 && (hereMounts_ < 0 || setns(hereMounts_, CLONE_NEWNS) == 0);
}

bool OtherMachine::Ip(int ns, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult result;
  // The child process starts in the namespace of the thread that forks it.
  if (!RunIn(ns, [&] { result = RunWithin(kLimit, argv); })) {
    problem_ = "cannot enter a namespace just made";
    return false;
  }
  if (result.exitCode != 0) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    problem_ = command + ": " + (result.exitCode == 127 ? "not found (scripts/setup.sh --tests installs iproute2)"
                                                        : "failed: " + result.err);
    return false;
  }
  if (out != nullptr) *out = std::move(result.out);
  return true;
}

bool OtherMachine::WaitUntilUp(int ns, const std::string& name) {
  // Until the kernel has seen the carrier and given the device its queue, it
  // drops what is sent; the operational state turns UP with that.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string state;
  while (Ip(ns, {"-o", "link", "show", "dev", name}, &state)) {
    if (state.find(" state UP ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      problem_ = name + " did not come up: " + state;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace veltrox::testing
