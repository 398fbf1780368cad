/*
 * Builds the infrastructure elements of a report from mappings of named values. LogFile and XRef
 * take their tag either by position or as the named value tag. Their mapping constructor pulls tag
 * out and delegates to the positional one, which refuses a second tag. Only LogFile validates in
 * its constructor; the others set fields straight from the mapping with fixed fallbacks. The
 * set_args methods validate through ParamGuard before storing anything.
 */
#include "infra.hpp"

#include <stdexcept>

#include "core/pkgutils.hpp"
#include "core/xml_printer.hpp"
#include "toplevel/named_args.hpp"

namespace relvo {

namespace {

// The given value, or `fallback` when the name is not among the named values.
Value given_or(const Mapping& args, std::string_view name, Value fallback) {
  // Absent and present are kept apart: a name given as none stays none and is not replaced by the
  // fallback.
  const Value* v = args.find(name);
  return v ? *v : std::move(fallback);
}

// The tag of an element whose constructor takes it by position or by name:
// the text given as the named value `tag`, else `fallback`.
std::string tag_by_name(const Mapping& args, const char* fallback) {
  const Value* tag = args.find("tag");
  if (!tag) return fallback;
  // A non-text tag is reported against Text under the name "tag". For example, tag=5 names the Int
  // type as what was got.
  if (!tag->is_text()) throw TypeMismatchError(TypeRef::of(Kind::Text), TypeRef::of_value(*tag), "tag");
  return tag->as_text();
}

// A tag given by position may not be given by name as well.
void refuse_second_tag(const Mapping& args, const char* cls) {
  if (args.contains("tag"))
    throw std::invalid_argument(std::string(cls) + "() got multiple values for argument 'tag'");
}

}  // namespace

// ---------------------------------------------------------------- LogFile

LogFile::LogFile(const Mapping& args) : LogFile(tag_by_name(args, "logfile"), without(args, {"tag"})) {}

LogFile::LogFile(std::string tag, const Mapping& args) {
  // Through the mapping constructor, tag has already been removed. A direct caller that gives both
  // a positional and a named tag fails here.
  refuse_second_tag(args, "LogFile");
  // Validation runs before any field or attribute is set.
  check(args);
  set_tag(std::move(tag));
  // The declared defaults come first, so the slice has begin 0 and size -1 when the caller gives
  // neither. Given values, text or integer, then replace them unchanged.
  declare_attr("begin", 0);
  declare_attr("size", -1);
  if (const Value* b = args.find("begin")) attrs().set("begin", *b);
  if (const Value* s = args.find("size")) attrs().set("size", *s);
  declare_field("filepath", "");
  if (const Value* p = args.find("filepath")) set_field("filepath", *p);
}

ArgsDef LogFile::args_def() const {
  return {{"begin", 0, {Kind::Int, Kind::Text}},
          {"size", 0, {Kind::Int, Kind::Text}},
          {"filepath", 0, Kind::Text}};
}

// A text offset must read as a decimal integer, so that closing the slice can
// always measure it; it is kept as the text it was given.
void LogFile::check(const Mapping& args) const {
  ParamGuard::validate(args_def(), args);
  for (const char* name : {"begin", "size"}) {
    const Value* v = args.find(name);
    // A text that slice_offset rejects is reported as a mismatch against Int, naming the text's
    // own type.
    if (v && v->is_text() && !slice_offset(*v))
      throw TypeMismatchError(TypeRef::of(Kind::Int), TypeRef::of_value(*v), name);
  }
}

// Unlike the constructor, only the names present change. Attributes left out keep their current
// values rather than being reset.
void LogFile::set_args(const Mapping& args) {
  check(args);
  for (const char* name : {"begin", "size"})
    if (const Value* v = args.find(name)) attrs().set(name, *v);
  if (const Value* p = args.find("filepath")) set_field("filepath", *p);
}

std::string LogFile::filepath() const {
  const Value& p = field("filepath");
  // A filepath that is not text, for example none stored through set_args, reads as empty text.
  return p.is_text() ? p.as_text() : "";
}

std::optional<std::string> LogFile::leaf_text() const { return get_file_name(filepath()); }

// ---------------------------------------------------------------- XRef

XRef::XRef(const Mapping& args) : XRef(tag_by_name(args, "xref"), without(args, {"tag"})) {}

XRef::XRef(std::string tag, const Mapping& args) {
  refuse_second_tag(args, "XRef");
  set_tag(std::move(tag));
  declare_field("file", "");
  declare_field("line", "");
  if (const Value* f = args.find("file")) set_field("file", *f);
  if (const Value* l = args.find("line")) set_field("line", *l);
}

ArgsDef XRef::args_def() const { return {{"file", 0, Kind::Text}, {"line", 0, Kind::Int}}; }

void XRef::set_args(const Mapping& args) {
  ParamGuard::validate(args_def(), args);
  for (const char* name : {"file", "line"}) {
    const Value* v = args.find(name);
    if (v && v->truthy()) set_field(name, *v);
  }
}

// ---------------------------------------------------------------- Pause

Pause::Pause(const Mapping& args) {
  set_tag("pause");
  // Pause uses the same starttime, fields, stoptime, runtime pattern, so runtime measures only
  // this construction.
  DateTime starttime = get_time();
  set_field("starttime", starttime);
  set_field("condition", given_or(args, "condition", ""));
  set_field("pausefile", given_or(args, "pausefile", ""));
  DateTime stoptime = get_time();
  set_field("stoptime", stoptime);
  set_field("runtime", TimeSpan(stoptime - starttime));
}

ArgsDef Pause::args_def() const { return {{"condition", 0, Kind::Text}, {"pausefile", 0, Kind::Text}}; }

void Pause::set_args(const Mapping& args) {
  ParamGuard::validate(args_def(), args);
  store_given_keep_none(*this, args, {"condition", "pausefile"});
  // The new values are stored first. The start call happens only when the element is not yet
  // started.
  if (!isstarted()) start();
}

// ---------------------------------------------------------------- Checkpoint

Checkpoint::Checkpoint(const Mapping& args) {
  set_tag("checkpoint");
  set_field("name", given_or(args, "name", ""));
  set_field("result", given_or(args, "result", ""));
}

ArgsDef Checkpoint::args_def() const { return {{"name", 0, Kind::Text}, {"result", 0, Kind::Text}}; }

// ---------------------------------------------------------------- ErrorType

ErrorType::ErrorType(const Mapping& args) {
  set_tag("error");
  set_field("cause", given_or(args, "cause", "info"));
  // The error's logfile is a LogFile tagged "info" with all its defaults: begin 0, size -1, empty
  // filepath.
  set_field("logfile", make_element<LogFile>("info", Mapping{}));
  set_children({"cause", "logfile"});
  // args_def reads the accepted causes back from this field.
  set_field("_cause_options", List{"script", "device", "info"});
  set_field("directory", Value());
}

ArgsDef ErrorType::args_def() const {
  Keys options;
  for (const Value& o : field("_cause_options").as_list()) options.push_back(o.as_text());
  // cause carries the flag 1 where directory carries 0, and cause is limited to the stored
  // options. For example, "device" is listed and "other" is not.
  return {{"cause", 1, Kind::Text, options}, {"directory", 0, Kind::Text}};
}

void ErrorType::generate_dom(pugi::xml_node parent) const {
  pugi::xml_node e = append_xml_element(parent, get_tag());
  // Only the tag element and the logfile child are written. cause, directory and the options are
  // not emitted.
  if (auto lf = child_as<DocNode>("logfile")) lf->generate_dom(e);
}

// ---------------------------------------------------------------- Image

Image::Image(const Mapping& args) {
  set_tag("image");
  set_field("name", given_or(args, "name", ""));
  set_field("directory", given_or(args, "directory", ""));
}

ArgsDef Image::args_def() const { return {{"name", 1, Kind::Text}, {"directory", 0, Kind::Text}}; }

}  // namespace relvo
