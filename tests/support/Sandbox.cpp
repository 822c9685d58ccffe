/*
 * Moves each test into a fresh temporary folder and undoes that afterwards. The current directory
 * and launcherState are shared by the whole process, so two such tests cannot run side by side in
 * one process.
 */
#include "support/Sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launch/LauncherState.h"

void Sandbox::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "voxane-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp has replaced the X's in place, so pattern now holds the real path.
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    launcherState.resetForTesting();
}

void Sandbox::TearDown()
{
    launcherState.resetForTesting();
    // The process leaves the folder before it is deleted.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    // A test may have taken away its own rights to the folder, which would stop remove_all from
    // emptying it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
}

std::string Sandbox::readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void Sandbox::writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
