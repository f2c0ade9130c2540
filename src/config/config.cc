/*
 * Loads the program configuration from a JSON file into one process-wide slot and serves it from
 * there, next to the JSON and print functions of the types that need their own. InitConfig stores
 * what ConfigDalImpl returns even when the read failed, then wraps the error for its caller;
 * GetConfig hands out a reference into the slot. The slot has no lock, so loading must finish
 * before other threads read it.
 */
#include "config/config.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "config/service_init.h"
#include "errors/exception.h"
#include "json/deserializer.h"

namespace tarvex::config {

namespace {

std::optional<Config>& loaded() {
  static std::optional<Config> slot;
  return slot;
}

class ConfigDalImpl final : public ConfigDal {
 public:
  std::pair<Config, tarvex::Error> GetConfig(const std::string& transactionID) override {
    const std::string& path = GetServiceInit().GetConfigPath();
    Config config;
    tarvex::Error err = json::ReadFile(&config, path);
    if (err) {
      log::Get().Error(transactionID, err.message(),
                       "Tarvex: Error Deserialize json using Default Config, filepath: %s, "
                       "Error : %+v",
                       path, err);
      // Whatever the failed read left in the record is dropped, so a file with a good
      // MaxLogFileSize of 50 and a bad later key yields 10, not 50.
      config = Config();
    }
    return {std::move(config), err};
  }
};

class ConfigServiceImpl final : public ConfigService {
 public:
  tarvex::Error InitConfig(const std::string& transactionID) override {
    if (loaded()) return tarvex::Error();
    ConfigDalImpl dal;
    auto [config, err] = dal.GetConfig(transactionID);
    // Filled before the error is looked at: after a failed load the next call stops at the check
    // above and does not read the file again.
    loaded() = std::move(config);
    if (!err) return tarvex::Error();
    tarvex::Error exception = errors::New("TXConfigInitializeError", err);
    return tarvex::Error(
        Format("%s : Error while fetching configuration: %v", "TXConfigInitializeError", exception),
        exception);
  }
  const Config& GetConfig() override {
    static const Config kDefaults;
    return loaded() ? *loaded() : kDefaults;
  }
};

}  // namespace

tarvex::Error TarvexFromJson(const nlohmann::json& j, MergeModeSlot&) {
  if (j.is_null()) return tarvex::Error();
  return tarvex::Error(Format("json: cannot unmarshal %s into field Mode of type IMergeMode",
                              std::string(j.type_name())));
}

// Null is the one value the reader above takes back.
nlohmann::json TarvexToJson(const MergeModeSlot&) { return nullptr; }

void TarvexFormat(std::string& out, const MergeModeSlot&, Verb) { out += "<nil>"; }

tarvex::Error TarvexFromJson(const nlohmann::json& j, Secret& secret) {
  // Null leaves the bytes as they were, as an absent key would.
  if (j.is_null()) return tarvex::Error();
  if (!j.is_string()) {
    return tarvex::Error(
        Format("json: cannot unmarshal %s into value of type []uint8", std::string(j.type_name())));
  }
  auto bytes = Base64Decode(j.get_ref<const std::string&>());
  if (!bytes.ok()) return bytes.error();
  secret.bytes = std::move(*bytes);
  return tarvex::Error();
}

nlohmann::json TarvexToJson(const Secret& secret) { return Base64Encode(secret.bytes); }

void TarvexFormat(std::string& out, const Secret& secret, Verb) {
  if (!secret.bytes.empty()) out += "******";
}

void TarvexFormat(std::string& out, const ProxySetting& p, Verb verb) {
  // Masks a copy, since the caller's record is const and must keep its real password. An empty
  // password stays empty, so the output still shows whether one is set.
  ProxySetting shown = p;
  if (!shown.Password.empty()) shown.Password = "******";
  fmtdetail::FormatRecord(out, shown, verb);
}

ClientConfig Config::DefaultDownload() {
  ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 15;
  c.TimeoutMillisecond = 0;
  c.DialTimeoutSecond = 30;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.UseIEProxy = false;
  c.ValidateSSLCertificate = true;
  return c;
}

ConfigService& GetConfigService() {
  static ConfigServiceImpl service;
  return service;
}

const Config& Current() { return GetConfigService().GetConfig(); }

void ResetForTesting() { loaded().reset(); }

void SetForTesting(const Config& config) { loaded() = config; }

}  // namespace tarvex::config
