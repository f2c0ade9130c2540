#pragma once

// What a tool needs to know about where its output goes: a terminal (so it can size a table to
// it and colour it) or a file or pipe (plain text, no width to keep to).

namespace tarvex::platform {

enum class StandardStream { kOutput, kError };

// True when the stream is a terminal (a console on Windows), not a file, pipe or the null device.
bool IsTerminal(StandardStream stream);

// The width in columns of the terminal the stream writes to; 0 when it is not a terminal or the
// width cannot be learnt.
int TerminalColumns(StandardStream stream);

// Prepares the terminal behind the stream for the escape sequences of colours and says whether
// they will show: false for anything that is not a terminal, for a terminal that declares it takes
// none (TERM=dumb), and when NO_COLOR is set. On Windows the console's processing of escape
// sequences is switched on for the rest of the process.
bool EnableColours(StandardStream stream);

}  // namespace tarvex::platform
