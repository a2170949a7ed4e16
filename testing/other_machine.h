#pragma once

#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace veltrox::testing {

// Two machines on a wire of their own, both inside this one: "here" and
// "there" are network namespaces made for the test, each with its loopback up,
// joined by a veth pair on a private /30 (HereAddress() and ThereAddress()).
// The test's own namespace and the host's interfaces and routes are never
// touched; both namespaces, and the pair with them, go when the object and
// every socket made inside them are gone, however the test ends.
//
// Code runs on one of the machines through RunHere or RunThere. A socket
// belongs for its whole life to the namespace of the thread that made it, and
// a thread starts in the namespace of the thread that starts it: a server or a
// proxy started inside RunHere listens and connects onward from "here" on
// every thread of its own, and a client connected inside RunThere is on the
// other machine wherever it is then used.
//
// Making namespaces needs root (CAP_SYS_ADMIN); a process without it cannot
// enter a user namespace of its own either once it runs threads, as a test
// process does. Supported() tells the two apart from a failed set-up:
//
//   OtherMachine machine;
//   if (!machine.Supported()) GTEST_SKIP() << machine.Problem();
//   ASSERT_TRUE(machine.Ready()) << machine.Problem();
class OtherMachine {
 public:
  OtherMachine();
  ~OtherMachine();
  OtherMachine(const OtherMachine&) = delete;
  OtherMachine& operator=(const OtherMachine&) = delete;

  bool Ready() const { return problem_.empty(); }
  // False when this process may not make network namespaces at all.
  bool Supported() const { return supported_; }
  // Why the machines are not ready; empty when they are.
  const std::string& Problem() const { return problem_; }

  // The two ends of the wire, each an address of its own machine only.
  static std::string HereAddress() { return "10.213.71.1"; }
  static std::string ThereAddress() { return "10.213.71.2"; }
  // A further address of "there", from the range kept for documentation:
  // a server on the public internet as "here" sees it, for code that treats
  // the local network apart.
  static std::string TherePublicAddress() { return "203.0.113.7"; }

  // Gives "here" an /etc/hosts of its own with `text` (a mount namespace that
  // every later RunHere enters), so that names lead to "there", and with a
  // `resolvConf`, an /etc/resolv.conf of its own too (a NameServer of the
  // test's, say). False, and Problem() says why, when it cannot be made.
  bool SetHostsHere(const std::string& text, const std::string& resolvConf = {});

  // In a new process before it starts its program (ToolFolder::Start's
  // `inChild`): enters "here", its hosts included.
  bool EnterHereInChild() const;

  // Runs `fn` on a new thread inside that machine's namespace and waits for
  // it to return; an exception it throws comes out here. False, without
  // running `fn`, when the machines are not ready.
  bool RunHere(const std::function<void()>& fn) const { return Ready() && RunIn(here_, fn); }
  bool RunThere(const std::function<void()>& fn) const { return Ready() && RunIn(there_, fn); }

 private:
  bool RunIn(int ns, const std::function<void()>& fn) const;
  // `ip` with `args`, in namespace `ns`, its output to `out`; false (and
  // Problem() says why) when it fails.
  bool Ip(int ns, const std::vector<std::string>& args, std::string* out = nullptr);
  // Waits until the kernel has the device `name` of namespace `ns` running.
  bool WaitUntilUp(int ns, const std::string& name);

  int here_ = -1, there_ = -1;  // descriptors of the two namespaces
  int hereMounts_ = -1;           // "here"'s mount namespace, once it has hosts of its own
  TempDir files_{"machine"};
  bool supported_ = true;
  std::string problem_;
};

}  // namespace veltrox::testing
