#pragma once

#include <zip.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/archive/InstallRecord.h"
#include "support/FakePublisher.h"
#include "support/Nginx.h"
#include "support/ProgramProcess.h"
#include "support/Sandbox.h"

// The state letter of a process in /proc (R, S, T for stopped, ...); 0 when it cannot be read.
inline char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// The configuration of a delivery ("cdn" or "bt") from these URLs, in this order; `more` adds
// members after the list (",\"files\":{...}").
inline std::string deliveryConfig(const std::string& mode, const std::vector<std::string>& urls,
                                  const std::string& more = "")
{
    std::string json = "{\"mode\":\"" + mode + "\",\"url\":[";
    for (size_t i = 0; i < urls.size(); ++i)
        json += (i ? ",\"" : "\"") + urls[i] + "\"";
    return json + "]" + more + "}";
}

// Runs of the console program as a child process in <sandbox>/run, against a FakePublisher in the
// test process, with a deployment file that trusts the test CA.
class ConsoleFixture : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        std::filesystem::create_directories(runDir());
        writeDeployment(0);
    }

    std::filesystem::path runDir() const { return dir() / "run"; }
    std::filesystem::path gameDir() const { return runDir() / "game"; }

    void writeDeployment(std::optional<uint64_t> requiredFreeBytes)
    {
        writeFile(dir() / "deployment.json", publisher.deploymentFile({.requiredFreeBytes = requiredFreeBytes}));
    }

    // errorFile: standard error apart from the output (not with terminal). The child speaks the
    // default language (Traditional Chinese) whatever the locale of the person running the tests,
    // unless `env` names a locale of its own.
    std::unique_ptr<ProgramProcess> startConsole(std::vector<std::string> args, bool terminal = false,
                                                 const std::filesystem::path& errorFile = {},
                                                 std::map<std::string, std::string> env = {})
    {
        args.insert(args.begin(), "--console");
        env.emplace("VOXANE_DEPLOYMENT", (dir() / "deployment.json").string());
        env.emplace("TERM", "xterm");
        std::vector<std::string> unset;
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            if (!env.count(name))
                unset.push_back(name);
        return std::make_unique<ProgramProcess>(ProgramProcess::Options{ProgramProcess::binary("VoxaneDownloader"),
                                                                        args, runDir(), env, dir() / "output.txt",
                                                                        terminal, unset, errorFile});
    }

    // Demo content made by the publisher's generator: archive name -> archive bytes.
    std::map<std::string, std::string> generateDemo(const std::string& size, int archives, int seed)
    {
        const auto out = dir() / "content";
        ProgramProcess generate({ProgramProcess::binary("voxane-publisher"),
                                 {"generate-demo", "--out", out.string(), "--size", size, "--archives",
                                  std::to_string(archives), "--seed", std::to_string(seed)},
                                 dir(),
                                 {},
                                 dir() / "generate.txt"});
        EXPECT_TRUE(generate.wait(std::chrono::seconds(60)));
        EXPECT_EQ(generate.exitCode(), 0) << generate.output();
        std::map<std::string, std::string> archivesByName;
        for (const auto& item : std::filesystem::directory_iterator(out))
            archivesByName[item.path().filename().string()] = readFile(item.path());
        return archivesByName;
    }

    // The files an archive holds: entry name -> content (folders left out).
    static std::map<std::string, std::string> zipEntries(const std::string& archive)
    {
        std::map<std::string, std::string> entries;
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
        zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
        EXPECT_NE(zip, nullptr);
        if (!zip) {
            if (source)
                zip_source_free(source);
            return entries;
        }
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
            const std::string name = st.name;
            if (name.empty() || name.back() == '/')
                continue;
            std::string data(st.size, '\0');
            zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
            EXPECT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(file);
            entries[name] = std::move(data);
        }
        zip_close(zip);
        return entries;
    }

    // Every regular file under root: relative path -> content. The install record at the top, which
    // stays with an install, is left out.
    static std::map<std::string, std::string> treeFiles(const std::filesystem::path& root)
    {
        std::map<std::string, std::string> files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
            if (item.is_regular_file() && item.path() != root / installRecordName)
                files[std::filesystem::relative(item.path(), root).string()] = readFile(item.path());
        }
        return files;
    }
    // A file of ours that an interrupted extraction, download or repair left behind: a name with
    // the installer's prefix, other than the install record.
    static bool leftBehind(const std::filesystem::path& path)
    {
        const std::string name = path.filename().string();
        return name.rfind(".voxane-extract-", 0) == 0 && name != installRecordName;
    }

    FakePublisher publisher;
};

// Console runs against a real nginx as the CDN; skipped where nginx is not installed.
class ConsoleCdnFixture : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        if (!Nginx::available())
            GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
    }

    // nginx serving root over HTTP, its own files in <sandbox>/nginx; limitRate as Nginx::Options
    // has it. Null when it did not start (the test has failed then).
    std::unique_ptr<Nginx> startCdn(const std::filesystem::path& root, const std::string& limitRate = "")
    {
        auto cdn = std::make_unique<Nginx>(Nginx::Options{root, dir() / "nginx", false, "", "", limitRate});
        std::string error;
        if (cdn->start(&error))
            return cdn;
        ADD_FAILURE() << "nginx did not start: " << error;
        return nullptr;
    }

    // The configuration lists these files of cdn, in this order; `more` as deliveryConfig's.
    void configureCdn(const Nginx& cdn, const std::vector<std::string>& names, const std::string& more = "")
    {
        std::vector<std::string> urls;
        for (const std::string& name : names)
            urls.push_back(cdn.url("/" + name));
        publisher.setConfig(deliveryConfig("cdn", urls, more));
    }
};
