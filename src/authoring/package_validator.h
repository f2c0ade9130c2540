#pragma once

// The package authors' check: everything the installer would find wrong with a package, found
// with the installer's own code (its extraction rules, manifest reader, path confinement,
// digests, templates, system and agent-version matching) but without stopping at the first
// problem and without touching an agent tree. See findings.h for what a finding says.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/findings.h"
#include "base/error.h"
#include "store/records.h"

namespace tarvex::authoring {

// Facts about the endpoint the package is meant for, when the author knows them. Without them
// the checks that depend on the endpoint (excluded systems, the minimum agent version) only look
// at the form of the manifest's entries.
struct EndpointFacts {
  std::optional<store::OS> OS;
  std::string AgentVersion;
};

// Extracts the package at `packagePath` into a temporary folder that is always removed, reads
// its "manifest.json" and checks the archive's entries, the manifest's JSON and its known keys
// (unknown keys are warnings), operation types and actions, every path the installer confines,
// every package file an operation takes (present, with its stated digest, patches and deltas
// readable), templates, system entries, the minimum agent version, the vendor installer log
// attributes and the backup entries. Findings come in three groups, each in its own order: the
// archive's entries, what reading the manifest found (values of the wrong kind, unknown keys),
// then the manifest's meaning.
std::vector<Finding> ValidatePackage(const std::string& packagePath, const EndpointFacts& facts);

// No error when the installer can read `version` as an agent version (the form the manifest's
// minimum is compared in); otherwise why not.
Error CheckVersionText(std::string_view version);

}  // namespace tarvex::authoring
