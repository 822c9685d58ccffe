#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// Base fixture: each test gets its own temporary folder as the current directory (the settings
// file and the log files resolve against it) and a freshly reset LauncherState.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& dir() const { return dir_; }
    static std::string readFile(const std::filesystem::path& path);
    static void writeFile(const std::filesystem::path& path, const std::string& content);

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};
