#pragma once

// The lines one installation left in the program's log, gathered from the log file and the
// rotated backups beside it (plain or gzip-compressed), oldest first.
//
// A line belongs to the installation when its transaction field is the installation's
// transaction ID. The lines a process start writes before it knows the transaction ("single-ton
// instance", "main" and the status store's own names) belong to it too when no other transaction
// comes between them and its first line; start-up names that follow its lines in the same process
// (a final "main" error) are kept as well. A process start is where a "single-ton instance" line
// follows a line of any other transaction. Lines that do not begin with a time stamp continue the
// entry before them. Nothing is written anywhere.

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::support {

// The rotated backups of `logPath` in time order (the stamp in their names), then `logPath`
// itself when it exists. A backup present both plain and compressed (a crash between the two
// steps of compression) is listed once, plain.
std::vector<std::string> LogFilesInTimeOrder(const std::string& logPath);

// The lines of `transaction` (without line ends). Fails when neither the log nor any backup
// exists, when a file cannot be read or a compressed one is damaged.
Result<std::vector<std::string>> TransactionLogLines(const std::string& logPath,
                                                     const std::string& transaction);

}  // namespace tarvex::support
