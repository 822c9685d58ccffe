#include <gtest/gtest.h>

#include <filesystem>

#include "common/Utils.h"
#include "console/ConsoleHost.h"
#include "console/ConsoleOutput.h"
#include "support/Sandbox.h"

namespace {

using ConsoleHostTest = Sandbox;
using Question = Host::Question;

// The console answers a question by its kind: the captions and texts are for display only, so a
// changed text changes nothing, and a text that happens to look like a folder question is not one.
TEST_F(ConsoleHostTest, AnswersByTheKindOfQuestionNotByItsCaption)
{
    const struct {
        const char* name;
        bool installDir;  // --install-dir given
        bool yes;         // --yes given
        std::vector<Question> questions;
        std::wstring caption;
        std::vector<Host::Answer> answers;
    } cases[] = {
        {"folder question under another caption",
         true,
         false,
         {Question::InstallFolder},
         L"Pick a folder",
         {Host::Answer::Yes}},
        {"the folder is offered once",
         true,
         false,
         {Question::InstallFolder, Question::InstallFolder},
         L"?",
         {Host::Answer::Yes, Host::Answer::No}},
        {"no folder to offer", false, true, {Question::InstallFolder}, L"安裝路徑選擇", {Host::Answer::No}},
        {"too little space under another caption",
         false,
         true,
         {Question::TooLittleSpace},
         L"Warning",
         {Host::Answer::No}},
        {"another question with the folder question's caption",
         true,
         false,
         {Question::RequestFailed},
         L"安裝路徑選擇",
         {Host::Answer::No}},
        {"another question with --yes", true, true, {Question::RequestFailed}, L"安裝路徑選擇", {Host::Answer::Yes}},
        // The player named the folder: it may hold files of their own.
        {"the --install-dir folder holds other files",
         true,
         false,
         {Question::InstallFolder, Question::FolderHoldsOtherFiles},
         L"安裝路徑確認",
         {Host::Answer::Yes, Host::Answer::Yes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleOptions options;
        if (c.installDir) {
            options.installDir = (dir() / "game").string();
        }
        options.yes = c.yes;
        ConsoleOutput output(false);
        ConsoleHost host(options, output);
        std::vector<Host::Answer> answers;
        testing::internal::CaptureStdout();
        for (const Question question : c.questions) {
            answers.push_back(
                host.showMessage(question, L"text", c.caption, Host::Buttons::YesNo, Host::Icon::Information));
            if (question == Question::InstallFolder && answers.back() == Host::Answer::Yes)
                host.chooseFolder(L"", L"", L"");  // as the startup sequence does after Yes
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answers, c.answers);
        // Whatever the answer, the box is printed under its own caption.
        EXPECT_NE(printed.find("[" + wideToUtf8(c.caption) + "]\n  text\n  -> "), std::string::npos) << printed;
        // Only the folder questions can end the run with a reason of their own.
        const bool folderDeclined = c.answers.back() == Host::Answer::No &&
                                    c.questions.back() != Question::RequestFailed &&
                                    c.questions.back() != Question::FolderHoldsOtherFiles;
        EXPECT_EQ(!host.declineReason().empty(), folderDeclined) << printed;
    }
}

}  // namespace
