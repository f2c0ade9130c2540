#include "authoring/unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/format.h"

namespace tarvex::authoring {
namespace {

constexpr std::ptrdiff_t kContext = 3;

// Lines with their line breaks, so a last line without one differs from the same line with one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

enum class Op { kKeep, kRemove, kAdd };

// Past this many changed lines the search stops and the differing middle is shown as removed and
// added whole: still a correct diff, and the search's memory stays bounded (it grows with the
// square of the changed lines).
constexpr std::ptrdiff_t kMaxEdits = 4000;

// The edit script from `a` to `b`: the common head and tail kept, and between them Myers' greedy
// search for the shortest script, walked back from the end.
std::vector<Op> Script(const std::vector<std::string_view>& a,
                       const std::vector<std::string_view>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size() - head - tail);
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(b.size() - head - tail);
  auto A = [&](std::ptrdiff_t i) { return a[head + static_cast<std::size_t>(i)]; };
  auto B = [&](std::ptrdiff_t i) { return b[head + static_cast<std::size_t>(i)]; };

  std::vector<Op> middle;
  const std::ptrdiff_t max = std::min(n + m, kMaxEdits);
  const std::ptrdiff_t offset = max + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  // trace[d]: v[k] for k in -(d+1)..d+1 as round d found it, all that walking back reads.
  std::vector<std::vector<std::ptrdiff_t>> trace;
  bool found = false;
  for (std::ptrdiff_t d = 0; d <= max && !found; ++d) {
    trace.emplace_back(v.begin() + (offset - d - 1), v.begin() + (offset + d + 2));
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                             ? v[offset + k + 1]
                             : v[offset + k - 1] + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && A(x) == B(y)) {
        ++x;
        ++y;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = true;
        break;
      }
    }
  }
  if (found) {
    std::ptrdiff_t x = n;
    std::ptrdiff_t y = m;
    for (std::ptrdiff_t d = static_cast<std::ptrdiff_t>(trace.size()) - 1; d >= 0; --d) {
      auto before = [&](std::ptrdiff_t k) { return trace[d][k + d + 1]; };
      std::ptrdiff_t k = x - y;
      std::ptrdiff_t prevK = (k == -d || (k != d && before(k - 1) < before(k + 1))) ? k + 1 : k - 1;
      std::ptrdiff_t prevX = d == 0 ? 0 : before(prevK);
      std::ptrdiff_t prevY = d == 0 ? 0 : prevX - prevK;
      while (x > prevX && y > prevY) {
        middle.push_back(Op::kKeep);
        --x;
        --y;
      }
      if (d > 0) {
        middle.push_back(x == prevX ? Op::kAdd : Op::kRemove);
        x = prevX;
        y = prevY;
      }
    }
    std::reverse(middle.begin(), middle.end());
  } else {
    middle.assign(static_cast<std::size_t>(n), Op::kRemove);
    middle.insert(middle.end(), static_cast<std::size_t>(m), Op::kAdd);
  }
  std::vector<Op> script(head, Op::kKeep);
  script.insert(script.end(), middle.begin(), middle.end());
  script.insert(script.end(), tail, Op::kKeep);
  return script;
}

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// "l,n" as the unified form writes a range: an empty range names the line before it.
std::string Range(std::ptrdiff_t start, std::ptrdiff_t count) {
  if (count == 1) return Format("%d", start + 1);
  return Format("%d,%d", count == 0 ? start : start + 1, count);
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeLabel, std::string_view afterLabel) {
  if (before == after) return "";
  const std::vector<std::string_view> a = Lines(before);
  const std::vector<std::string_view> b = Lines(after);
  const std::vector<Op> script = Script(a, b);

  // Positions in both texts where each script entry starts.
  struct At {
    std::ptrdiff_t a = 0;
    std::ptrdiff_t b = 0;
  };
  std::vector<At> at(script.size() + 1);
  for (std::size_t i = 0; i < script.size(); ++i) {
    at[i + 1] = at[i];
    if (script[i] != Op::kAdd) ++at[i + 1].a;
    if (script[i] != Op::kRemove) ++at[i + 1].b;
  }

  std::string out = Format("--- %s\n+++ %s\n", beforeLabel, afterLabel);
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(script.size());
  std::ptrdiff_t i = 0;
  while (i < size) {
    while (i < size && script[i] == Op::kKeep) ++i;
    if (i == size) break;
    // A hunk: the changes from here on, joined while fewer than twice the context lies between.
    std::ptrdiff_t begin = std::max<std::ptrdiff_t>(0, i - kContext);
    std::ptrdiff_t end = i;
    for (;;) {
      while (end < size && script[end] != Op::kKeep) ++end;
      std::ptrdiff_t keep = end;
      while (keep < size && script[keep] == Op::kKeep) ++keep;
      if (keep < size && keep - end <= 2 * kContext) {
        end = keep;
        continue;
      }
      end = std::min(size, end + kContext);
      break;
    }
    out += Format("@@ -%s +%s @@\n", Range(at[begin].a, at[end].a - at[begin].a),
                  Range(at[begin].b, at[end].b - at[begin].b));
    for (std::ptrdiff_t j = begin; j < end; ++j) {
      switch (script[j]) {
        case Op::kKeep:
          AppendLine(out, ' ', a[at[j].a]);
          break;
        case Op::kRemove:
          AppendLine(out, '-', a[at[j].a]);
          break;
        case Op::kAdd:
          AppendLine(out, '+', b[at[j].b]);
          break;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace tarvex::authoring
