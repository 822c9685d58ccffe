#pragma once

#include <cstdint>
#include <string>

// Moving the install folder elsewhere. On the same file system the folder is renamed; onto another
// one every file is copied (with its mode and time), the copy flushed to the disk, read back and
// compared with the original (size and CRC-32), and only then put under its new name and the old
// folder deleted. The settings file names the new folder once the new place is complete, replaced
// atomically, and not before: a run killed at any moment leaves the old install whole and named by
// the settings file, or the new one whole and named by it.
//
// The steps are recorded in a journal beside the settings file ("VOXANE.move": the two folders and
// the copy's working name) from before the first change to after the last, so that the next run
// (finishInterruptedMove) completes a rename whose settings file was not yet rewritten, deletes a
// copy that was not finished, and deletes the old folder of a move that was.

// Why a move did not happen.
enum class MoveFailure {
    None,
    NoInstall,       // no install recorded here, or its folder is missing
    SameFolder,      // the new place is the install folder
    InsideOld,       // the new place lies inside the install folder
    NotEmpty,        // the new place holds something already (or the install folder lies inside it)
    NotAFolder,      // the new place is a file
    CannotMake,      // the new place (or the copy) cannot be made there
    TooLittleSpace,  // its volume fails the free-space rule, or has no room for the copy
    Busy,            // the install folder cannot be held against other copies of the program
    CopyFailed,      // reading the install or writing the copy failed (a special file, a full disk)
    CopyDamaged,     // a copied file read back differs from its original
    SettingsFailed,  // the settings file cannot be rewritten
    Stopped,         // a stop request ended it; nothing changed
};

struct MoveReport {
    std::string from;  // the install folder as recorded, UTF-8
    std::string to;    // the new place, absolute, UTF-8
    MoveFailure failure = MoveFailure::None;
    std::string detail;    // what failed, in the program's English words (empty when moved)
    bool renamed = false;  // on one file system: a rename, no copy
    int64_t filesCopied = 0;
    uint64_t bytesCopied = 0;
    double seconds = 0;
    bool moved() const { return failure == MoveFailure::None; }
};

// The journal's path: "VOXANE.move" in the current folder, beside the settings file.
const std::string& moveJournalPath();

// Completes or undoes a move that an earlier run left unfinished (see above); nothing when no
// journal is there. Called before the settings file is read by every run that uses it.
void finishInterruptedMove();

// Moves the install that the settings file in the current folder records to `to` (a folder that
// does not exist yet or is empty; its missing parents are made). Takes the install folder's lock
// (waiting as an install waits) and reports through progressPercent, statusText and detailText. On
// success launcherState.installDir is the new folder. A stop request during the copy ends it with
// the old install untouched. Returns report.moved().
//
// Threading: runs on a worker thread of its own, while no delivery runs in this process.
bool runMove(const std::wstring& to, MoveReport& report);
