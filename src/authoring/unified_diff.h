#pragma once

// The change between two texts in the unified form every reviewer reads: "--- a", "+++ b", then
// hunks "@@ -l,n +l,n @@" of removed ("-"), added ("+") and unchanged (" ") lines with three
// lines of context. A last line without a line break is followed by
// "\ No newline at end of file", so a change of the final line break shows too.

#include <string>
#include <string_view>

namespace tarvex::authoring {

// Empty when the texts are equal. The smallest set of changed lines is found (Myers' algorithm),
// so the work grows with the texts' length times the number of changed lines.
std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeLabel, std::string_view afterLabel);

}  // namespace tarvex::authoring
