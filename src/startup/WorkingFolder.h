#pragma once

#include <string>

#include "common/Outcome.h"

// The folder a run works in: VOXANE.ini and the daily logs are named relative to the current
// folder. Started from a terminal, that is the folder the player is in. Started from the desktop
// menu (the desktop entry passes --from-desktop), it would be the home folder; such a run works in
// the player's state folder instead, so that the home folder's top level stays the player's own.

// $XDG_STATE_HOME/voxane-downloader when that is absolute, else ~/.local/state/voxane-downloader;
// empty when neither is known.
std::string userStateFolder(const std::string& xdgStateHome, const std::string& home);

// The state folder of this process's environment.
std::string userStateFolder();

// Makes the folder when it is missing and makes it the current folder. A VOXANE.ini in the current
// folder, left by a desktop run of an earlier version, is moved into it when it has none of its
// own, so that install resumes. Fails with a message when the folder cannot be made or entered, or
// that VOXANE.ini cannot be moved; the current folder is then the one it was. Called by the main
// thread before any other thread exists.
Outcome enterWorkingFolder(const std::string& folder);
