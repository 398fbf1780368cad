// Leaf report elements shared by many containers: the log-file slice, the
// cross-reference, the pause entry, the checkpoint, the error entry and the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

// The slice of a log file that an element wrote while it ran.
//
// Class based on the following schema definition:
//   <xs:complexType name="LogFileType">
//     <xs:simpleContent>
//       <xs:extension base="xs:string">
//         <xs:attribute name="begin" type="xs:integer" use="required"/>
//         <xs:attribute name="size" type="xs:integer" use="required"/>
//       </xs:extension>
//     </xs:simpleContent>
//   </xs:complexType>
//
// Written as <logfile begin="200" size="300">run.log</logfile>: the file name
// of the path as text. `begin` and `size` are integers, or decimal-integer
// texts kept as given (clients send "55").
class LogFile : public DocNode {
 public:
  // Named values: begin, size (integer or decimal text), filepath (text);
  // checked before anything is set. The tag ("logfile" by default) is given
  // by position or as the named value `tag` (text), not both.
  explicit LogFile(const Mapping& args = {});
  LogFile(std::string tag, const Mapping& args);

  ArgsDef args_def() const override;
  void set_args(const Mapping& args) override;
  // The file name of the path.
  std::optional<std::string> leaf_text() const override;
  std::string module_path() const override { return "oxbench.relvo.infra"; }

  std::string filepath() const;
  const Value& begin() const { return get_attrs()->at("begin"); }
  const Value& size() const { return get_attrs()->at("size"); }
  // Integer values of begin and size; nothing when not an integer.
  std::optional<std::int64_t> begin_offset() const { return slice_offset(begin()); }
  std::optional<std::int64_t> size_offset() const { return slice_offset(size()); }

 private:
  void check(const Mapping& args) const;
};

// A cross-reference to a line of a file.
//
// Class based on this schema definition:
//   <xs:complexType name="xrefType">
//     <xs:sequence>
//       <xs:element name="file" type="xs:string"/>
//       <xs:element name="line" type="xs:integer"/>
//     </xs:sequence>
//   </xs:complexType>
class XRef : public DocNode {
 public:
  // Named values file and line, stored unchecked when given. The tag ("xref"
  // by default) is given by position or as the named value `tag` (text), not both.
  explicit XRef(const Mapping& args = {});
  XRef(std::string tag, const Mapping& args);

  ArgsDef args_def() const override;
  // Stores a non-empty file and a non-zero line; other values leave the fields.
  void set_args(const Mapping& args) override;
  std::string module_path() const override { return "oxbench.relvo.infra"; }
};

// One pause entry with its condition and pause file.
//
// Class based on this schema definition:
//   <xs:complexType name="pauseType">
//     <xs:sequence>
//       <xs:element name="starttime" type="xs:dateTime"/>
//       <xs:element name="condition" type="xs:string"/>
//       <xs:element name="pausefile" type="xs:string"/>
//       <xs:element name="stoptime" type="xs:dateTime"/>
//       <xs:element name="runtime" type="xs:string"/>
//     </xs:sequence>
//   </xs:complexType>
class Pause : public DocNode {
 public:
  // Named values condition and pausefile, stored unchecked when given. Start
  // and stop time are two clock readings; the pause is not started.
  explicit Pause(const Mapping& args = {});

  ArgsDef args_def() const override;
  // Stores the given values, then starts the pause when it is not started yet.
  void set_args(const Mapping& args) override;
  std::string module_path() const override { return "oxbench.relvo.infra"; }
};

// XML results for checkpoints in harnex sections.
//
// Class based on this schema definition:
//   <xs:complexType name="CheckpointType">
//     <xs:sequence>
//       <xs:element name="name" type="xs:string"/>
//       <xs:element name="result" type="xs:string"/>
//     </xs:sequence>
//   </xs:complexType>
class Checkpoint : public DocNode {
 public:
  // Named values name and result, stored unchecked; others are ignored.
  explicit Checkpoint(const Mapping& args = {});

  ArgsDef args_def() const override;
  std::string module_path() const override { return "oxbench.relvo.infra"; }
};

// An error entry: its cause ("script", "device" or "info") and the slice of the
// log that holds it. Written as <error> holding the slice, tagged "info":
//   <error>
//     <info begin="0" size="-1"/>
//   </error>
class ErrorType : public DocNode {
 public:
  // Reads only `cause` (unchecked); "info" when not given.
  explicit ErrorType(const Mapping& args = {});

  ArgsDef args_def() const override;  // cause (mandatory, one of the options), directory
  void generate_dom(pugi::xml_node parent) const override;
  bool has_own_form() const override { return true; }
  std::string module_path() const override { return "oxbench.relvo.infra"; }
};

// An image file and its directory.
//
// Class based on this schema definition:
//   <xs:complexType name="imageType">
//     <xs:sequence>
//       <xs:element name="name" type="xs:string"/>
//       <xs:element name="directory" type="xs:string"/>
//     </xs:sequence>
//   </xs:complexType>
class Image : public DocNode {
 public:
  explicit Image(const Mapping& args = {});

  ArgsDef args_def() const override;  // name (mandatory), directory
  std::string module_path() const override { return "oxbench.relvo.infra"; }
};

}  // namespace relvo
