#pragma once

#include <cstddef>
#include <string>

// The version of a file that a partial download holds, kept beside the partial file so that a
// resumed download, after a kill too, asks for the rest of that version only (If-Range) and never
// appends another version's bytes to it.
//
// The validator file of "<folder>/<name>" is "<folder>/.voxane-extract-<name>.validator" (a name
// that already starts with ".voxane-extract-" keeps it once): the prefix that extraction refuses
// for entries, so no game file can take its place. It holds the validator as If-Range sends it
// (an entity tag in quotes, or an HTTP date) and a line end. A partial file without one resumes
// without If-Range.

// The validator file of the partial file at partialPath.
std::string resumeValidatorPath(const std::string& partialPath);

// The validator kept for the partial file at partialPath; empty when none is kept, or when what is
// kept is not one (damaged, too long, a folder).
std::string readResumeValidator(const std::string& partialPath);

// Keeps validator for the partial file at partialPath, replacing the one kept (atomically, on disk
// when this returns true); an empty one removes the validator file. False when it could not be
// written or removed.
bool keepResumeValidator(const std::string& partialPath, const std::string& validator);

// Removes the partial file at partialPath and its validator file.
void removePartialDownload(const std::string& partialPath);

// Removes the validator files at the top of folder whose partial file is gone (a kill between the
// two removals, a partial file cleared by the sweep of extraction leftovers); returns how many.
// Validator files of partial files that remain stay with them.
size_t removeResumeLeftovers(const std::string& folder);
