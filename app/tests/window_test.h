#pragma once

#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_bridge.h"
#include "files.h"
#include "main_window.h"
#include "rule_table.h"
#include "temp_dir.h"
#include "test_server.h"

namespace veltrox::testing {

// The real window over the rules of a p.ini in a fresh folder, with the
// network clock a loopback server of the test's.
class WindowTest : public ::testing::Test {
 protected:
  // Writes `ini` as p.ini, opens the window over it driving `engine`, and
  // waits until its `rows` rules are listed.
  void Open(const std::string& ini, EngineBridge& engine, int rows) {
    ASSERT_TRUE(WriteFileAtomically(iniPath_, ini));
    rules_ = std::make_unique<RuleTable>(iniPath_);
    SetNetworkClockAddress(clock_.Url("/"));
    window_ = std::make_unique<MainWindow>(*rules_, engine);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    QTRY_COMPARE(rules_->RowCount(), rows);
  }
  void TearDown() override {
    window_.reset();
    rules_.reset();
  }

  // A child of the window by its object name; a missing one fails the test.
  template <typename Widget>
  Widget* Find(const char* name) {
    auto* widget = window_->findChild<Widget*>(QString::fromUtf8(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  std::string Ini() { return ReadWholeFile(iniPath_).value_or(""); }

  TestServer clock_;
  TempDir dir_{"window"};
  std::string iniPath_ = dir_ / "p.ini";
  std::unique_ptr<RuleTable> rules_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace veltrox::testing
