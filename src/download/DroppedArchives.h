#pragma once

// Archives a new version of the game no longer ships. When the completed list (or the install
// record, archive/InstallRecord.h) names an archive that the configuration no longer lists, the
// files it put in place go: each file its record names that no listed archive names and that
// still has the recorded size and CRC-32 (a file the player changed stays, and the terminal says
// so), then the folders this empties (never the install folder, never a folder holding anything
// else). Then the archive leaves the install record, and last the completed list and the settings
// file.
//
// This runs once every listed archive is complete and recorded, so that what each of them put in
// place is known and no file a listed archive brings again is taken away. A kill at any step
// leaves what the next run finishes: removed files are simply missing to it; a record written
// without the archives while the completed list still names them leaves archives without a
// record, which are dropped from the list with nothing more to remove.
//
// An archive the record does not know (one that a version without the record installed) cannot be
// known any more once the publisher has taken it away: its files stay (the terminal says so), and
// it leaves the completed list. A listed archive the record does not know has its directory read
// from the server (listArchivedFiles), so that its files stay; when that cannot be read, nothing is
// removed this time. A configuration that lists no archive at all removes nothing: that is a
// publisher's slip, not a game without files.

class InstallFolder;

enum class DroppedRemoval {
    Done,     // nothing was dropped, or it is done, or it waits for a later run (the terminal says why)
    Stopped,  // a stop request ended it; the next run goes on
};

// HTTP modes, on the download worker while it holds the install folder, once every listed archive
// is complete. Shows its progress through detailText and progressPercent.
DroppedRemoval removeDroppedArchives(const InstallFolder& folder);
