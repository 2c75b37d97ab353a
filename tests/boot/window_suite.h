// A test fixture whose suite shares one presenter with a window (Xvfb,
// lavapipe) and host input, as the program keeps them for every launcher;
// each test gets its own data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "boot/paths.h"
#include "gfx/vk/presenter.h"
#include "input/host_input.h"
#include "input/pointer_window.h"
#include "tests/boot/boot_test_util.h"

namespace zorv::boot::testing {

class WindowSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no DISPLAY: window tests run under xvfb-run";
    presenter_ = new gfx::Presenter();
    ASSERT_TRUE(presenter_->init("Zib-Zib", 1280, 720, false)) << presenter_->error;
    input_dir_ = new TempDir();
    input::init(input_dir_->path(), false);
    // With a window, text entry waits for the typist.
    input::set_window(presenter_->window_handle());
  }
  static void TearDownTestSuite() {
    input::set_window(nullptr);
    delete presenter_;
    presenter_ = nullptr;
    delete input_dir_;
    input_dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(presenter_, nullptr);
    paths_.data = dir_.path() / "data";
    paths_.exe_dir = dir_.path();
    std::filesystem::create_directories(paths_.data);
  }

  static inline gfx::Presenter* presenter_ = nullptr;
  static inline TempDir* input_dir_ = nullptr;
  TempDir dir_;
  AppPaths paths_;
};

}  // namespace zorv::boot::testing
