/*
 * Builds a headless Chromium command line and returns the DOM the browser prints. The binary is
 * looked for in two fixed places. The quiet flags come first, then a throwaway profile folder and
 * the virtual time budget, an optional proxy, the caller's extra flags, and last --dump-dom with
 * the URL. The browser runs under RunWithin with HOME and the caller's variables as its
 * environment.
 */
#include "chromium.h"
#include "run_within.h"
#include "temp_dir.h"

#include <unistd.h>

#include <chrono>

namespace veltrox::testing {

std::vector<std::string> QuietChromiumFlags() {
  return {
      "--headless",
      "--no-sandbox",  // tests run as root in CI
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--disable-search-engine-choice-screen",
      "--no-pings",
      "--metrics-recording-only",
      "--password-store=basic",
      "--disable-features=AutofillServerCommunication,OptimizationHints,Translate,MediaRouter,"
      "CertificateTransparencyComponentUpdater,PreconnectToSearch,NetworkTimeServiceQuerying",
  };
}

std::string ChromiumPath() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  // Empty when neither path is executable, which ChromiumDumpDom answers with an empty DOM.
  return {};
}

std::string ChromiumDumpDom(const ChromiumRun& run) {
  const std::string browser = ChromiumPath();
  if (browser.empty()) return {};
  // The folder lives only for this call, so each run starts from an empty profile.
  const TempDir profileFolder("chromium");
  const std::string& profile = profileFolder.path();

  std::vector<std::string> args = {browser};
  for (const std::string& flag : QuietChromiumFlags()) args.push_back(flag);
  args.insert(args.end(), {
      "--user-data-dir=" + profile,
      "--virtual-time-budget=" + std::to_string(run.virtualTimeBudgetMs),
  });
  if (!run.proxyServer.empty()) {
    args.push_back("--proxy-server=" + run.proxyServer);
    // Browsers send loopback addresses around a proxy unless told otherwise.
    args.push_back("--proxy-bypass-list=<-loopback>");
  }
  args.insert(args.end(), run.extraFlags.begin(), run.extraFlags.end());
  // These go last so that the URL ends the command line, after every flag.
  args.push_back("--dump-dom");
  args.push_back(run.url);

  std::vector<std::string> environment;
  if (!run.home.empty()) environment.push_back("HOME=" + run.home);
  environment.insert(environment.end(), run.environment.begin(), run.environment.end());
  // A page that never settles fails its test instead of hanging it.
  return RunWithin(std::chrono::minutes(5), args, environment).out;
}

}  // namespace veltrox::testing
