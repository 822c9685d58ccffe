#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The download worker thread's body: runs the delivery that downloadMode names. Returns 0.
int downloadWorker();
void runHttpDelivery();

// Shared operations of both deliveries.
bool isAcceptedUrl(std::string_view url);
std::string fileNameFromUrl(std::string_view url);
void recordCompletedFile(const std::string& name);
void openInstallFolder();
// Sleeps up to `limit`, waking within 100 ms of a stop request. True when a stop was requested.
bool waitUnlessStopped(std::chrono::milliseconds limit);
