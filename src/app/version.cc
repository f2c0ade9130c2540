/*
 * Builds the program's version metadata from the build-time inputs and writes it as one JSON line.
 * WriteVersion gets its record from CreateVersion, which maps it from GetMetadata; the metadata is
 * kept in one process-wide State, so later calls see the values of the first.
 */
#include "app/version.h"

#include <iostream>
#include <mutex>
#include <optional>

#include "app/build_info.h"
#include "base/format.h"
#include "json/bind.h"
#include "json/writer.h"
#include "platform/clock.h"

namespace tarvex::app {

namespace {

struct State {
  BuildInputs inputs{build::kVersionInfoJson, build::kCompiledOn, build::kBuildSha};
  std::optional<Metadata> metadata;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::string SymanticVersion::String() const {
  return Format("%v.%v.%v.%v", Major, Minor, Patch, Build);
}

std::pair<Metadata, tarvex::Error> GetMetadata() {
  State& s = state();
  if (s.metadata) return {*s.metadata, tarvex::Error()};
  auto compiled = Time::ParseRfc1123Z(s.inputs.compiledOn);
  Time now = platform::Now();
  if (!compiled.ok()) std::cout << compiled.error().message() << std::endl;
  Metadata m;
  m.RunningSince = now;
  m.BuildSHA = s.inputs.buildSha;
  // The fallback uses the same clock reading as RunningSince, so the two are equal when the
  // compile time does not parse.
  m.CompiledOn = compiled.ok() ? *compiled : now;
  tarvex::Error err;
  auto j = json::ParseFirstValue(s.inputs.versionInfoJson);
  if (!j.ok()) {
    err = j.error();
  } else {
    err = json::Decode(*j, m);
  }
  s.metadata = m;
  return {m, err};
}

Result<Version> CreateVersion() {
  auto [m, err] = GetMetadata();
  if (err) return err;
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

tarvex::Error WriteVersion(std::ostream& out) {
  auto v = CreateVersion();
  if (!v.ok()) return v.error();
  // Written by hand to keep the record's field order, which readers of this line may rely on.
  std::string line = "{";
  auto member = [&](std::string_view key, std::string_view value) {
    // A line of one character holds just the opening brace, so the first member gets no comma
    // before it.
    if (line.size() > 1) line += ',';
    json::AppendString(line, key);
    line += ':';
    json::AppendString(line, value);
  };
  member("name", v->Name);
  member("file_version", v->FileVersion);
  member("product_version", v->ProductVersion);
  member("lastModifiedOn", v->LastModifiedOn.Rfc3339());
  member("build_sha", v->BuildSHA);
  member("compiled_on", v->CompiledOn.Rfc3339());
  member("running_since", v->RunningSince.Rfc3339());
  line += '}';
  out << line;
  out.flush();
  // Tested after the flush, so that a failure to pass on buffered output shows in the stream's
  // state too.
  if (!out) return tarvex::Error("write version: output stream failed");
  return tarvex::Error();
}

void SetBuildInputsForTesting(const BuildInputs& inputs) {
  state().inputs = inputs;
  // Without this, GetMetadata would go on returning the record built from the earlier inputs.
  state().metadata.reset();
}

}  // namespace tarvex::app
