/*
 * Turns request descriptions into plain-text help. A Writer merges a request's argument rows,
 * unchecked keys and documented keys into aligned, indented key lines, and context_and_answers
 * places them between the summary, details, context and answers paragraphs. A key's type and
 * mandatory flag come from its row when it has one, refined by the doc, which must agree with the
 * row or a std::logic_error names the request and key. The help namespace holds key descriptions
 * that many requests share.
 */
#include "conductor/request_help.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace relvo {

namespace {

using Need = KeyHelp::Need;

// A key line ready to be written: its depth and its resolved description.
struct Line {
  // Nesting level: each level indents the name two more blanks.
  std::size_t depth;
  std::string name;
  std::string type;
  bool mandatory;
  std::string note;
};

// A paragraph broken at blanks into lines of at most kWidth characters where
// it can be; the lines after the first are indented by `hang` blanks.
constexpr std::size_t kWidth = 96;

// Greedy wrapping: words are split at single blanks, and a word starts a new line when it would
// pass column kWidth. A word longer than the width still goes on a line by itself, and the result
// always ends in a newline.
std::string wrapped(const std::string& text, std::size_t first_column = 0, std::size_t hang = 2) {
  std::string out, line;
  std::size_t column = first_column;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    // The test counts from the column where the line starts: with first_column 90, a 3-letter line
    // plus a 4-letter word gives 90+3+1+4 = 98, so it breaks.
    if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line.clear();
      column = hang;
      // Continuation lines begin with `hang` blanks, and `column` counts them, so the width check
      // stays measured from the left margin.
      out.append(hang, ' ');
    } else if (!line.empty()) {
      line += ' ';
    }
    line += word;
  }
  return out + line + "\n";
}

// Every disagreement between rows and doc ends here, with the summary and the key named in the
// exception text.
[[noreturn]] void defect(const std::string& summary, const std::string& key, const std::string& what) {
  throw std::logic_error("help of \"" + summary + "\": key '" + key + "' " + what);
}

const KeyHelp* find_key(const std::vector<KeyHelp>& keys, const std::string& name) {
  for (const KeyHelp& k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

// The caller's identity, which nearly every request reads under these names.
const KeyHelp& identity_key(const std::string& name) {
  // These are static so the returned reference outlives the call. `none`, with its empty name,
  // tells callers the key is not an identity key.
  static const KeyHelp host{"clienthost", "text", Need::Mandatory,
                            "the caller's host, as given to register_client"};
  static const KeyHelp pid{"pid", "text", Need::Mandatory,
                           "the caller's process id, as given to register_client"};
  static const KeyHelp none{};
  return name == "clienthost" ? host : name == "pid" ? pid : none;
}

class Writer {
 public:
  explicit Writer(const std::string& summary) : summary_(summary) {}

  // A key of a row: the row fixes mandatory and type; the doc may refine the
  // type ("list" to "list of mappings") and add a note and nested keys.
  void row(const ArgRow& r, const std::vector<KeyHelp>& doc) {
    // Used when neither the doc nor the identity keys describe the row, so the row alone supplies
    // the type and the mandatory flag.
    const KeyHelp plain{r.name};
    const KeyHelp* k = find_key(doc, r.name);
    const KeyHelp& shared = identity_key(r.name);
    if (!k) k = shared.name.empty() ? &plain : &shared;
    const bool mandatory = ParamGuard::is_mandatory(r.mand);
    const std::string row_type = r.types.words();
    // A doc entry whose need is Row defers to the row. Any other need must match the row's flag,
    // or it throws.
    if (k->need != Need::Row && (k->need == Need::Mandatory) != mandatory)
      defect(summary_, r.name, "is " + std::string(mandatory ? "mandatory" : "optional") + " in its row");
    // The doc type must begin with the row's type words, so a row of list accepts "list of
    // mappings", but a type with another start throws.
    if (!k->type.empty() && k->type.rfind(row_type, 0) != 0)
      defect(summary_, r.name, "is " + row_type + " in its row, not " + k->type);
    add(0, *k, k->type.empty() ? row_type : k->type, mandatory);
  }

  // A key without a row: the doc, or the shared identity keys, must say what it is.
  void free_key(const KeyHelp& given, std::optional<bool> mandatory = std::nullopt) {
    const KeyHelp& shared = identity_key(given.name);
    // A clienthost or pid given without a type borrows the shared identity description. A key with
    // its own type keeps its own.
    const KeyHelp& k = given.type.empty() && !shared.name.empty() ? shared : given;
    if (k.type.empty()) defect(summary_, k.name, "has no row and no type");
    // Without an explicit flag the key's need decides, and Need::Row cannot decide it here because
    // there is no row.
    if (!mandatory) {
      if (k.need == Need::Row) defect(summary_, k.name, "has no row to say whether it is mandatory");
      mandatory = k.need == Need::Mandatory;
    }
    add(0, k, k.type, *mandatory);
  }

  // The lines [first, last), the keys of one block aligned: a note too long
  // for the line goes on below, indented under the type.
  std::string text(std::size_t first, std::size_t last) const {
    // The width is the longest indented name of this block only, so each block aligns its types
    // separately. Example: pid at depth 0 and file at depth 1 give width max(3, 2+4) = 6, so types
    // start at column 10.
    std::size_t width = 0;
    for (std::size_t i = first; i < last; ++i) width = std::max(width, 2 * lines_[i].depth + lines_[i].name.size());
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
      const Line& l = lines_[i];
      std::string lead(2 + 2 * l.depth, ' ');
      lead += l.name;
      // Pads to two blanks past the widest name. Nothing is cut, since no lead is longer than 2 +
      // width.
      lead.resize(2 + width + 2, ' ');
      std::string line = lead + l.type + (l.mandatory ? ", mandatory" : ", optional");
      if (l.note.empty()) {
        out += line + '\n';
      } else {
        line += ": ";
        // The note continues from the end of the line, and its later lines are indented two blanks
        // past the type column.
        out += line + wrapped(l.note, line.size(), lead.size() + 2);
      }
    }
    return out;
  }

  std::size_t size() const { return lines_.size(); }

 private:
  // Depth first: a key's line is followed by all of its nested lines, each one level deeper, so
  // the line counts include nested lines.
  void add(std::size_t depth, const KeyHelp& k, std::string type, bool mandatory) {
    lines_.push_back({depth, k.name, std::move(type), mandatory, k.note});
    for (const KeyHelp& nested : k.keys) {
      // Nested keys have no row of their own, so each must give its need and its type itself.
      if (nested.need == Need::Row) defect(summary_, nested.name, "is nested and has no row");
      if (nested.type.empty()) defect(summary_, nested.name, "has no type");
      add(depth + 1, nested, nested.type, nested.need == Need::Mandatory);
    }
  }

  // Held by reference, so the summary string must outlive the writer.
  const std::string& summary_;
  std::vector<Line> lines_;
};

// The paragraphs are wrapped, but the body is appended as it is, since its key lines are already
// laid out. Trailing newlines are then stripped.
std::string context_and_answers(const std::string& head, const RequestHelp& doc, const std::string& body) {
  std::string out = wrapped(head);
  if (!doc.details.empty()) out += wrapped(doc.details);
  if (!doc.context.empty()) out += wrapped("Context: " + doc.context + ".");
  out += body;
  if (!doc.answers.empty()) out += wrapped("Answers: " + doc.answers + ".");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool names_key(const ArgsDef& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(), [&](const ArgRow& r) { return r.name == name; });
}

}  // namespace

std::string mapping_request_help(const std::string& summary, const ArgsDef& rows, const Keys& unchecked,
                                 const ArgsDef& late, const RequestHelp& doc, bool may_be_left_out) {
  Writer w(summary);
  // Order of the lines: checked rows, unchecked keys (always mandatory), late rows, doc keys named
  // nowhere else, then the groups.
  for (const ArgRow& r : rows) w.row(r, doc.keys);
  for (const std::string& name : unchecked) {
    const KeyHelp* k = find_key(doc.keys, name);
    w.free_key(k ? *k : KeyHelp{name}, true);
  }
  for (const ArgRow& r : late) w.row(r, doc.keys);
  // Doc keys already written through a row or the unchecked list are skipped, so no key appears
  // twice.
  for (const KeyHelp& k : doc.keys) {
    const bool listed = names_key(rows, k.name) || names_key(late, k.name) ||
                        std::find(unchecked.begin(), unchecked.end(), k.name) != unchecked.end();
    if (!listed) w.free_key(k);
  }
  // The lines written so far form the main block. Each entry of `ends` marks where one group's
  // lines stop, so group g runs from the previous end to ends[g].
  const std::size_t main = w.size();
  std::vector<std::size_t> ends;
  for (const KeyGroup& g : doc.groups) {
    for (const KeyHelp& k : g.keys) w.free_key(k);
    ends.push_back(w.size());
  }

  std::string body;
  // Only when no key was written and there are no groups does the help say it reads nothing. With
  // groups but an empty main block, the header is followed directly by the groups.
  if (main == 0 && doc.groups.empty()) {
    body = std::string("Takes one mapping of named values") + (may_be_left_out ? ", which may be left out" : "") +
           "; it reads none of them.\n";
  } else {
    body = std::string("Takes one mapping of named values") + (may_be_left_out ? " (it may be left out)" : "") +
           ":\n" + w.text(0, main);
    std::size_t from = main;
    for (std::size_t g = 0; g < doc.groups.size(); ++g) {
      body += doc.groups[g].when + ", also:\n" + w.text(from, ends[g]);
      from = ends[g];
    }
  }
  return context_and_answers(summary, doc, body);
}

std::string values_request_help(const std::string& summary, const std::vector<std::string>& names,
                                const RequestHelp& doc) {
  const std::size_t n = names.size();
  // When every name is empty, the values are described as unread. One non-empty name is enough to
  // list every value.
  const bool named = std::any_of(names.begin(), names.end(), [](const std::string& s) { return !s.empty(); });
  const std::string values = std::to_string(n) + (n == 1 ? " plain value" : " plain values");
  std::string body;
  if (!named) {
    body = "Takes " + values + ", which it does not read (any value, nil included).\n";
  } else {
    Writer w(summary);
    // A value that the doc does not describe may be of any type.
    for (const std::string& name : names) {
      const KeyHelp* k = find_key(doc.keys, name);
      // Every value is written as mandatory, in the order of `names`.
      w.free_key(k ? *k : KeyHelp{name, "any"}, true);
    }
    // Example: names {"a", "b"} give "Takes 2 plain values, in this order:" followed by their two
    // key lines.
    body = "Takes " + values + (n == 1 ? ":\n" : ", in this order:\n") + w.text(0, w.size());
  }
  return context_and_answers(summary, doc, body);
}

std::string plain_request_help(const std::string& summary, const RequestHelp& doc) {
  return context_and_answers(summary, doc, "Takes no values.\n");
}

// ---- shared descriptions ----------------------------------------------------------

namespace help {

// Built once and returned by reference, so every description quotes the same list.
const std::string& result_words() {
  static const std::string words = "passed, passx, failed, errored, aborted, blocked, skipped, unknown, never_ran";
  return words;
}

// `as_given` picks the note for requests that keep the value text unchanged. Otherwise the note
// explains the lower-casing and which words are counted.
KeyHelp result(Need need, std::string note, bool as_given) {
  // No word is refused: the result words are the ones that the summaries count.
  return {"result", "mapping", need, std::move(note),
          {{"value", "text", Need::Mandatory,
            as_given ? "any text, kept as given (the result words are " + result_words() + ")"
                     : "counted when one of: " + result_words() +
                           " (any case; kept in lower case); any other text is not refused: it is stored, "
                           "in lower case too, and counted in no summary"},
           {"mode", "text", Need::Optional, "auto or override; auto until one is given"}}};
}

// Each builder takes the need, so a request can make the same mapping mandatory or optional.
KeyHelp xref(Need need) {
  return {"xref", "mapping", need, "where it is defined",
          {{"file", "text", Need::Optional}, {"line", "integer", Need::Optional}}};
}

KeyHelp logfile(Need need) {
  return {"logfile", "mapping", need, "a slice of a log file",
          {{"begin", "integer or text", Need::Optional, "offset in bytes; a text must read as an integer"},
           {"size", "integer or text", Need::Optional, "length in bytes; a text must read as an integer"},
           {"filepath", "text", Need::Optional}}};
}

KeyHelp id(Need need) {
  return {"id", "mapping", need, "its ids",
          {{"variance", "text", Need::Optional},
           {"tcr", "text", Need::Optional},
           {"testplan", "text", Need::Optional},
           {"md5", "text", Need::Optional},
           {"vrek", "mapping", Need::Optional, "tracking-service ids",
            {{"case", "text", Need::Optional}, {"config", "text", Need::Optional}}}}};
}

KeyHelp extra() { return {"extra", "mapping", Need::Optional, "more values, kept as given"}; }

KeyHelp runinfo() { return {"runinfo", "mapping", Need::Optional, "run information", runinfo_keys()}; }

std::vector<KeyHelp> initinfo_keys() {
  std::vector<KeyHelp> keys{{"name", "text", Need::Optional},
                            {"description", "text", Need::Optional},
                            xref(Need::Optional),
                            {"path", "text", Need::Optional, "the file of xref, when that has none"},
                            logfile(Need::Optional),
                            id(Need::Optional)};
  // These plain optional text keys come after id, and the help lists them in this order.
  for (const char* k : {"variance", "pargs", "swversion", "hwversion", "fwversion", "tstversion", "interface",
                        "platform"})
    keys.push_back({k, "text", Need::Optional});
  keys.push_back({"tgx", "text", Need::Optional, "the unit under test"});
  return keys;
}

std::vector<KeyHelp> runinfo_keys() {
  return {{"comment", "text", Need::Optional, "adds a comment"},
          {"diag", "text", Need::Optional, "adds a diagnostic"},
          {"abort", "mapping", Need::Optional, "adds an abort",
           {{"condition", "text", Need::Optional}, {"abortfile", "text", Need::Optional}}},
          {"error", "mapping", Need::Optional, "adds an error",
           {{"cause", "text", Need::Mandatory, "one of: script, device, info"},
            {"directory", "text", Need::Optional}}},
          {"customtag", "mapping", Need::Optional, "adds a custom tag",
           {{"name", "text", Need::Optional}, {"value", "text", Need::Optional}}},
          {"pause", "mapping", Need::Optional, "starts a pause",
           {{"condition", "text", Need::Optional}, {"pausefile", "text", Need::Optional}}},
          {"unpause", "integer or text", Need::Optional, "ends the latest running pause"}};
}

}  // namespace help

}  // namespace relvo
