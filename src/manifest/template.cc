/*
 * Turns text with {{...}} actions into a list of pieces once, then fills those pieces from JSON
 * data as often as needed. Parse splits the text into literal runs and member paths, rejecting
 * malformed actions up front. Execute walks the pieces in order, copies literals and follows each
 * path through the data, handing the value it reaches to Render. Each piece keeps the line it
 * starts on, so errors at either stage can point into the template.
 */
#include "manifest/template.h"

#include <algorithm>

#include "base/format.h"

namespace tarvex::manifest {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kNoValue = "<no value>";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int CountLines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// ".", or ".name" repeated. Returns false for anything else.
bool ParseChain(std::string_view action, std::vector<std::string>& path) {
  if (action == ".") return true;
  size_t i = 0;
  while (i < action.size()) {
    if (action[i] != '.' || i + 1 >= action.size() || !IsNameStart(action[i + 1])) return false;
    size_t start = ++i;
    while (i < action.size() && IsNameChar(action[i])) ++i;
    path.emplace_back(action.substr(start, i - start));
  }
  return !path.empty();
}

// Numbers are taken as doubles whatever their JSON spelling, as the data's producers expect.
void Render(std::string& out, const nlohmann::json& v, bool top) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += top ? kNoValue : "<nil>";
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 may be rounded by this conversion.
      out += FormatShortestG(v.get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        Render(out, item, false);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // keys come sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        Render(out, item, false);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "<binary>";
      return;
  }
}

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  int line = 1;
  while (!text.empty()) {
    size_t open = text.find(kOpen);
    if (open == std::string_view::npos) {
      t.pieces_.push_back(Piece{false, std::string(text), {}, line});
      break;
    }
    if (open > 0) {
      t.pieces_.push_back(Piece{false, std::string(text.substr(0, open)), {}, line});
      line += CountLines(text.substr(0, open));
    }
    text.remove_prefix(open + kOpen.size());
    size_t close = text.find(kClose);
    if (close == std::string_view::npos) {
      return Error(Format("template: %s:%d: unclosed action", t.name_, line));
    }
    std::string_view inner = text.substr(0, close);
    Piece piece{true, Format("{{%s}}", inner), {}, line};
    std::string_view chain = Trim(inner);
    if (chain.empty()) {
      return Error(Format("template: %s:%d: empty action", t.name_, line));
    }
    if (!ParseChain(chain, piece.path)) {
      return Error(Format("template: %s:%d: unsupported action %q", t.name_, line, piece.text));
    }
    // An action may span lines; its own errors cite the line where it opens, and later pieces
    // count the breaks inside it.
    line += CountLines(inner);
    t.pieces_.push_back(std::move(piece));
    text.remove_prefix(close + kClose.size());
  }
  return t;
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!piece.action) {
      out += piece.text;
      continue;
    }
    // Borrows from data and moves down one member per step, without copying. An empty path skips
    // the loop and renders data itself.
    const nlohmann::json* v = &data;
    bool missing = false;
    for (size_t i = 0; i < piece.path.size(); ++i) {
      // Also catches a null parent: with {"a": null}, ".a.b" fails here, whereas ".a" renders <no
      // value>.
      if (!v->is_object()) {
        std::string_view what = i == 0 ? std::string_view("the data") : piece.path[i - 1];
        return Error(Format("template: %s:%d: executing %q: %s is not an object", name_, piece.line,
                            piece.text, what));
      }
      auto it = v->find(piece.path[i]);
      if (it == v->end()) {
        // Only the last member may be absent; an absent parent has nothing to descend into.
        if (i + 1 < piece.path.size()) {
          return Error(Format("template: %s:%d: executing %q: member %s is missing", name_,
                              piece.line, piece.text, piece.path[i]));
        }
        missing = true;
        break;
      }
      v = &*it;
    }
    if (missing) {
      out += kNoValue;
    } else {
      Render(out, *v, true);
    }
  }
  return out;
}

}  // namespace tarvex::manifest
