#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FakePublisher.h"
#include "support/Sandbox.h"

class Host;

// The download worker's delivery inside the test process, set up as the startup sequence hands it
// over: a FakePublisher as the deployment (the worker's events go to it) and retries after short
// pauses. TearDown asks a running worker to stop (a fixture that owns the worker's thread joins it
// before calling TearDown here) and puts back every setting a test may change: retry pauses,
// time-outs, connections, the deployment.
class DeliveryFixture : public Sandbox {
protected:
    void SetUp() override;
    void TearDown() override;

    // What the startup sequence leaves for the worker: a CDN delivery into installDir, reported to
    // host, with no URLs yet. Resets the launcher state first.
    static void prepareCdnRun(Host& host, const std::filesystem::path& installDir);
    // The configuration's archive URLs, in order.
    static void configure(const std::vector<std::string>& urls);

    // The texts the front-end would show now.
    static std::wstring status();
    static std::wstring detail();

    std::unique_ptr<FakePublisher> publisher;
};
