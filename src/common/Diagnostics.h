#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

// The core's diagnostic output: every line the core prints for whoever watches standard output
// (a failed request, a skipped archive entry, the configured URLs) goes through diagnostic(), so
// that a front-end can take the lines instead: the console prints them above its progress line.
//
// By default the text goes to standard output exactly as printf would put it there: the same
// bytes, in order with everything else written to stdout, buffered as stdout is. flushDiagnostics
// flushes it there. The console sends it to standard error instead (setDiagnosticStream): its
// standard output is the player's.
//
// Threading: every function may be called from any thread. Calls are serialised: the text of one
// call never mixes with another's.

// printf-style. The text need not end a line: a line may be written in pieces.
void diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the text goes while no sink is installed: stdout unless changed.
void setDiagnosticStream(std::FILE* stream);

// Makes what was written so far visible now where it would otherwise wait in a buffer: by
// default fflush(stdout). Nothing with a sink installed (a sink takes the text at once).
void flushDiagnostics();

// Receives the text of each diagnostic() call, in order and one call at a time, on the caller's
// thread. It must not call diagnostic() itself.
using DiagnosticSink = std::function<void(std::string_view text)>;

// Installs the sink; an empty one puts the stream back. Returns when no call to the
// previous sink is under way any more, so that its owner may then go.
void setDiagnosticSink(DiagnosticSink sink);
