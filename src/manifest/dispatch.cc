// The loops over a manifest's operations: templating, system checks, bookkeeping for a restore,
// the operator call and the decision whether a failure stops the package.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

#include "base/format.h"
#include "config/config.h"
#include "log/log.h"
#include "errors/fault.h"
#include "manifest/service.h"
#include "manifest/template.h"
#include "manifest/validator.h"
#include "operators/operator.h"
#include "platform/env.h"
#include "restore_lists/restore_lists.h"
#include "store/status_store.h"

namespace tarvex::manifest {
namespace {

constexpr char kRestoreCode[] = "TXManifestRestoreError";
constexpr char kOperatorCode[] = "TXManifestProcessOperatorError";
constexpr char kCoreFileCode[] = "TXManifestCoreFileUpdateError";

// The data of a template: the JSON object held by the environment variable.
Result<nlohmann::json> TemplateSource(const std::string& variable) {
  // Unset and empty give the same error, ahead of the parser, so the message names the real cause.
  std::optional<std::string> value = platform::GetEnv(variable);
  if (!value || value->empty()) {
    return Error(Format("environment variable %q is unset or empty", variable));
  }
  // The whole value is the object: text after it means the value is malformed, and taking the
  // first part would fill fields from data nobody meant.
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*value);
  } catch (const nlohmann::json::exception& e) {
    return Error(
        Format("environment variable %q does not hold valid JSON: %s", variable, e.what()));
  }
  // Valid JSON such as [1] or "x" gets past the parser, but a template looks its values up by key.
  if (!parsed.is_object()) {
    return Error(Format("environment variable %q does not hold a JSON object", variable));
  }
  return parsed;
}

// Renders one field in place: finds the member by name, parses its present text as the template,
// and runs it on the object from the variable. The member is assigned only after every step has
// succeeded, so a failure here leaves it as it was.
Error templateField(store::Operation& operation, const std::string& field,
                    const std::string& variable) {
  bool found = false;
  std::string* text = nullptr;
  // The visitor is called with members of different types, so the address is taken only where the
  // member is a std::string. A field that exists with another type ends with found set and text
  // null, which keeps it apart from an unknown name.
  store::Operation::Fields(operation, [&](std::string_view name, std::string_view, auto& member) {
    if (name != field) return;
    found = true;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
      text = &member;
    }
  });
  if (!found) return Error(Format("ErrTemplateNotSupported %s", field));

  // A field that holds no text has nothing to parse; it fails when the result is stored.
  auto tmpl = Template::Parse(field, text ? *text : std::string());
  if (!tmpl.ok()) return Error(Format("ErrTemplateInvalid %v", tmpl.error()), tmpl.error());
  auto data = TemplateSource(variable);
  if (!data.ok()) return Error(Format("ErrTemplateInvalidSource %v", data.error()), data.error());
  auto rendered = tmpl->Execute(*data);
  if (!rendered.ok()) {
    return Error(Format("ErrTemplateExecuteFailed %v", rendered.error()), rendered.error());
  }
  // Reached only when the variable and its JSON were good. The exception does not leave
  // templateOperation, which turns it into an ErrTemplatePanic error.
  if (text == nullptr) {
    throw std::logic_error(Format("field %s does not hold text and cannot take a template", field));
  }
  *text = std::move(rendered).value();
  return Error();
}

}  // namespace

// Fields are rendered in the key order of the map, so "InstallationPath" comes before "Name", and
// the first failure ends the walk. Fields rendered before it keep their new text, which is why
// callers pass a copy and not the manifest's own operation.
Error templateOperation(store::Operation& operation) {
  try {
    // Entries may add or rewrite fields, never TemplateFields itself, so a copy of the map is
    // walked to stay safe whatever a field name says.
    const std::map<std::string, std::string> fields = operation.TemplateFields;
    for (const auto& [field, variable] : fields) {
      if (Error err = templateField(operation, field, variable); err) return err;
    }
    return Error();
  } catch (...) {
    // Must be called inside the handler, while the exception is still the current one.
    return Error(Format("ErrTemplatePanic %v", errors::CurrentFaultValue()));
  }
}

// Bookkeeping that has to come before the operator runs, so that a service action or core file
// update is on record even if the operator fails half way. It works on rendered fields, as
// templating is already done. An error from the core file mark is written to the package status
// but not returned, so the operator still runs.
void DefaultTXService::processOperationInnerFunc(const store::Operation& operation,
                                                 const std::string& transactionID) {
  if (operation.Type == "Service") {
    recovery::Lists().ServiceActionList.push_back({operation.Name, operation.Action});
  }
  if (operation.Type == "File" || operation.Type == "Configuration") {
    if (Error err = store::MarkInProgressIfCoreFile(transactionID, operation); err) {
      std::string text =
          Format("%s : Unable to check core file update, Error - %v", kCoreFileCode, err);
      updatePackageStatus(transactionID, kCoreFileCode, text, store::kStatusFailure);
    }
  }
}

// Takes one operation through templating, the system checks, the bookkeeping and the operator, in
// that order. It changes the operation it is given, and callers go on to log that rendered form.
// Recording an operator's failure and deciding whether to stop are left to the caller.
DefaultTXService::OperationOutcome DefaultTXService::runOperation(
    const std::string& transactionID, const std::string& baseFolder,
    const store::PackageManifest& manifest, store::Operation& operation,
    bool restoreOnTemplateFailure) {
  auto& log = log::Get();
  log.Info(transactionID, "TXOperation: %s -> %s", operation.Name, operation.Action);

  if (Error err = templateOperation(operation); err) {
    log.Error(transactionID, kRestoreCode, "Template Operation Failed: %+v", err);
    // The caller decides what a template failure means: with the flag set the package is restored,
    // otherwise the failure is only logged and the operation is passed over.
    if (restoreOnTemplateFailure) {
      log.Error(transactionID, kRestoreCode, "Restoring Operation: %+v. err: %+v", operation, err);
      return {OperationOutcome::Kind::kTemplateRestore, true, err};
    }
    return {};
  }
  // True means that this system is on the unsupported list. Templates have been rendered by now,
  // so a bad one is reported even for an operation that would be passed over here.
  if (ValidateOperatingSystem(operation.UnsupportedOS)) {
    log.Info(transactionID, "Operation: %s -> %s not supported on %v", operation.Name,
             operation.Action, operation.UnsupportedOS);
    return {};
  }
  // True from this check means the opposite of a match: the system is not on the list. An empty
  // list sets no restriction, hence the test before the call.
  if (!operation.SupportedOnlyForOS.empty() && ValideOnlyOnOS(operation.SupportedOnlyForOS)) {
    log.Info(transactionID, "Operation: %s -> %s is supported only for %v", operation.Name,
             operation.Action, operation.SupportedOnlyForOS);
    return {};
  }

  processOperationInnerFunc(operation, transactionID);
  auto op = operators::NewOperator(manifest.ManifestVersion, operation.Type, operation,
                                   manifestPath_, status_);
  auto [restore, err] = op->Process(transactionID, baseFolder);
  return {OperationOutcome::Kind::kProcessed, restore, err};
}

void DefaultTXService::recordOperationFailure(const std::string& transactionID,
                                              const store::Operation& operation, const Error& err) {
  std::string text = Format("%s : Operation failed: %s -> %s . Details: %+v \n Error : %+v",
                            kOperatorCode, operation.Name, operation.Action, operation, err);
  updatePackageStatus(transactionID, kOperatorCode, text, store::kStatusFailure);
}

// Runs the operations of a package that is not a vendor one, and hands those of a vendor package
// on to processVendorOperation. An error without a restore is recorded in the status and the loop
// continues, so such a failure does not show in the returned pair.
std::pair<bool, Error> DefaultTXService::processOperation(const std::string& transactionID,
                                                          const std::string& baseFolder,
                                                          const store::PackageManifest& manifest) {
  auto& log = log::Get();
  const std::vector<store::Operation>& list =
      isUninstall() ? manifest.UninstallOperations : manifest.Operations;
  log.Info(transactionID, "TXOperationsCount : %d for package %s", list.size(), manifest.Name);

  std::vector<store::Operation> deferred;
  for (const store::Operation& original : list) {
    // The manifest is const and templating writes into the operation, so each round works on its
    // own copy.
    store::Operation operation = original;
    if (isVendor()) {
      deferred.push_back(std::move(operation));
      continue;
    }
    OperationOutcome outcome =
        runOperation(transactionID, baseFolder, manifest, operation, operation.RestoreOnFailure);
    if (outcome.kind == OperationOutcome::Kind::kSkipped) continue;
    if (outcome.kind == OperationOutcome::Kind::kTemplateRestore) return {true, outcome.err};
    const auto& [kind, restore, err] = outcome;
    if (err) recordOperationFailure(transactionID, operation, err);
    if (restore) {
      log.Error(transactionID, kRestoreCode, "Restoring Operation : %s -> %s. Details: %+v",
                operation.Name, operation.Action, operation);
      return {true, err};
    }
  }
  // For a package that is not a vendor one the list is empty, and the call returns no restore and
  // no error.
  return processVendorOperation(transactionID, baseFolder, manifest, deferred);
}

// Unlike the loop in processOperation, this one stops at the first operator error, even when no
// restore is wanted: the pair is then {false, err} and later operations do not run.
std::pair<bool, Error> DefaultTXService::processVendorOperation(
    const std::string& transactionID, const std::string& baseFolder,
    const store::PackageManifest& manifest, const std::vector<store::Operation>& operations) {
  auto& log = log::Get();
  log.Info(transactionID, "TXOperationsCount : %d for package %s", operations.size(),
           manifest.Name);

  for (const store::Operation& original : operations) {
    store::Operation operation = original;
    // The wish to restore after a template failure is worked out from the operation and the
    // package type, where the other loop reads RestoreOnFailure directly.
    OperationOutcome outcome = runOperation(transactionID, baseFolder, manifest, operation,
                                            operators::RestoreWanted(operation, status_.Type));
    if (outcome.kind == OperationOutcome::Kind::kSkipped) continue;
    if (outcome.kind == OperationOutcome::Kind::kTemplateRestore) return {true, outcome.err};
    const auto& [kind, restore, err] = outcome;
    // Comes before the error checks, since both of them can return: the installer's logs are
    // wanted most when it failed.
    PopulateVendorInstallerLogs(transactionID, manifestPath_, manifestFileName_, operation,
                                status_);
    if (err) {
      log.Error(transactionID, kOperatorCode,
                "Operation error : %s -> %s. Details: %+v \n Error : %+v", operation.Name,
                operation.Action, operation, err);
      recordOperationFailure(transactionID, operation, err);
    }
    if (restore) {
      log.Error(transactionID, kRestoreCode, "Restoring Operation : %s -> %s. Details: %+v",
                operation.Name, operation.Action, operation);
      return {true, err};
    }
    if (err) return {false, err};
  }
  return {false, Error()};
}

}  // namespace tarvex::manifest
